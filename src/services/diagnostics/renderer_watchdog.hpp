// Watches the page's heartbeats: after a long silence it asks the page directly with a small script, and
// when that goes unanswered too it tears the sessions down and reloads the page. It stands back while the
// updater installs, after a system sleep, before the page has ever beaten, and for a while after a reload.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orv {

// What the page reports about itself with a beat.
struct RendererDiagnostics {
    std::string visibility;
    std::string ready_state;
    std::uint32_t root_children = 0;
    std::int32_t root_width = 0;
    std::int32_t root_height = 0;
    std::int32_t viewport_width = 0;
    std::int32_t viewport_height = 0;
};

// An object with the seven camelCase keys (others ignored), or an array of the seven values in order.
Result<RendererDiagnostics> renderer_diagnostics_from_json(const json::Value& v);

struct RendererWatchdogTiming {
    std::chrono::milliseconds heartbeat{10000};  // the page's own period; only announced
    std::chrono::milliseconds check{15000};
    std::chrono::milliseconds threshold{120000};
    std::chrono::milliseconds probe{10000};
    std::chrono::milliseconds poll{250};
    std::chrono::milliseconds storm{600000};
    std::chrono::milliseconds status{60000};
    std::chrono::milliseconds overrun{30000};

    // Every period divided by ORVANTIX_TERMINAL_RENDERER_WATCHDOG_TIME_DIVISOR (1 to 10), so that the
    // end-to-end tests see a silent page handled within seconds; the real periods otherwise.
    static RendererWatchdogTiming from_env();
};

// What a tick reaches outside the watchdog. A missing main window reads as nothing.
struct RendererWatchdogOps {
    std::function<bool()> updater_busy;
    // Hands a script to the main window's page.
    std::function<std::optional<Status>(const std::string& script)> eval;
    // Ends every session behind the page and waits for it; empty when the application state is missing.
    std::function<void()> teardown;
    // Drops the page's terminal output channel; empty when the terminal stream is missing.
    std::function<void()> clear_stream;
    std::function<std::optional<Status>()> reload_page;
    std::function<void(std::chrono::milliseconds)> sleep;
};

class RendererWatchdog {
public:
    static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit RendererWatchdog(RendererWatchdogTiming timing = {}, Clock clock = nullptr);

    // The command: records the beat unless it only answers the focus probe, then logs the diagnostics.
    void heartbeat(std::string_view source, const std::optional<RendererDiagnostics>& diagnostics);
    void record_beat(std::string_view source);
    // The page's web process ended (crashed, killed for memory, or ended on request): the next tick reloads
    // the page without probing it, unless the updater is busy or a reload was issued a short while ago.
    void mark_process_terminated(std::string_view reason);
    // When the main window gains the focus: hands the diagnostics script to its page.
    void focus_probe(const std::function<Status(const std::string&)>& eval);

    // The check loop's own marks between ticks.
    struct Marks {
        bool unarmed_logged = false;
        bool hold_logged = false;
        bool storm_logged = false;
        std::optional<std::chrono::steady_clock::time_point> last_status;
    };
    // One tick after a sleep that took `gap`.
    void tick(std::chrono::milliseconds gap, Marks& marks, RendererWatchdogOps& ops);
    void reload(RendererWatchdogOps& ops, std::uint64_t silent_secs, std::string_view reason);

    // Starts the thread "renderer-watchdog" unless ORVANTIX_TERMINAL_NO_RENDERER_WATCHDOG is set.
    static void start(std::shared_ptr<RendererWatchdog> self, RendererWatchdogOps ops);

    std::uint64_t now_ms() const;
    std::uint64_t last_beat_ms() const { return last_beat_ms_.load(); }
    std::uint64_t last_reload_ms() const { return last_reload_ms_.load(); }
    std::uint64_t timer_beats() const { return timer_beats_.load(); }
    std::uint64_t probe_beats() const { return probe_beats_.load(); }
    std::uint32_t reloads() const { return reloads_.load(); }
    bool awaiting_recovery() const { return awaiting_recovery_.load(); }
    bool process_terminated() const { return process_terminated_.load(); }
    const RendererWatchdogTiming& timing() const { return timing_; }

    static const std::string& eval_probe_script();
    static const std::string& focus_probe_script();

private:
    std::chrono::steady_clock::time_point now() const;
    void check_loop(RendererWatchdogOps ops);
    void probe(RendererWatchdogOps& ops, std::uint64_t silent_secs);
    // The two guards every reload passes; true when the tick must stop here.
    bool held(bool busy, Marks& marks, std::uint64_t silent_secs);
    bool storm_guarded(std::optional<std::uint64_t> since_reload, Marks& marks, std::uint64_t silent_secs);

    RendererWatchdogTiming timing_;
    Clock clock_;
    std::chrono::steady_clock::time_point started_at_;
    std::atomic<std::uint64_t> last_beat_ms_{kNever};
    std::atomic<std::uint64_t> timer_beats_{0};
    std::atomic<std::uint64_t> probe_beats_{0};
    std::atomic<std::uint64_t> last_reload_ms_{kNever};
    std::atomic<std::uint32_t> reloads_{0};
    std::atomic<bool> awaiting_recovery_{false};
    std::atomic<bool> process_terminated_{false};
};

}  // namespace orv
