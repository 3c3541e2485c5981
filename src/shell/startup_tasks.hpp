// The small tasks the setup hook starts and never awaits: the start-up re-push of pending hosts, the tray
// re-theme and the regional-access resume notice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "app_state/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/records/records.hpp"

namespace orv {

struct StartupSyncDeps {
    // Pushes one host (an upsert, or a delete when `is_delete`) with the account's token.
    std::function<rt::Task<Status>(Host host, bool is_delete)> push;
    // Clears the pending state when the row still equals what was pushed; the result is ignored.
    std::function<void(const Host&)> settle;
    std::chrono::milliseconds delay{5000};
};
StartupSyncDeps default_startup_sync_deps(const App& app);

// Five seconds after start, pushes every host row still waiting for the sync service, one at a time.
rt::Task<void> startup_sync_task(App app, StartupSyncDeps deps);

struct RethemeDeps {
    std::function<bool()> taskbar_is_dark;
    // True while a tray notice is displayed (the notice owns the image then).
    std::function<bool()> notification_displayed;
    // Sets the normal icon for the theme; nothing when there is no tray icon "main".
    std::function<std::optional<Status>(bool dark)> set_tray_icon;
    std::chrono::milliseconds period{3000};
};

// Follows the taskbar theme; `passes` bounds the loop for tests (forever when empty).
rt::Task<void> retheme_task(RethemeDeps deps, std::optional<std::uint64_t> passes = std::nullopt);

// What the region-resume task reads of the account service.
struct RegionProbes {
    std::function<bool()> api_context_available;
    std::function<std::uint64_t()> session_generation;
    // Under the state lock: a session is held and its generation is the given one.
    std::function<bool(std::uint64_t)> holds_generation;
    std::function<rt::Task<void>()> resolve_regional_origin;
    std::function<bool()> login_attempt_active;
    // Takes the async session lock; the returned guard releases it.
    std::function<rt::Task<std::shared_ptr<void>>()> lock_session;
    std::function<bool()> tracker_started;
    std::function<rt::Task<void>()> refresh_tracker_identity;
    std::function<void()> emit_resumed;
};
RegionProbes default_region_probes(const App& app);

// One pass after another of the resume check; the mark survives between passes.
class RegionResume {
public:
    explicit RegionResume(RegionProbes probes) : p_(std::move(probes)) {}
    // One pass (without the sleep). True when `auth:regionResumed` went out.
    rt::Task<bool> pass();
    std::optional<std::uint64_t> mark() const { return mark_; }

private:
    bool still_same_session() const;
    RegionProbes p_;
    std::optional<std::uint64_t> mark_;
    std::uint64_t latest_ = 0;
};

rt::Task<void> region_resume_task(RegionProbes probes, std::chrono::milliseconds period = std::chrono::seconds(30),
                                  std::optional<std::uint64_t> passes = std::nullopt);

}  // namespace orv
