/*
 * Decides from the age of the page's last heartbeat whether the page must be reloaded. Beats store
 * their time in atomics, and a detached thread sleeps, then has tick compare that time with the
 * clock. A silence past the threshold passes two guards before the page is probed, and an
 * unanswered probe leads to the reload; an ended web process skips the probe but not the guards.
 * The atomics are shared between the callers that report beats and the check thread, while the
 * marks stay with the check loop and keep a warning from repeating at each tick. Times are
 * milliseconds since construction, with kNever for what has not happened yet.
 */
#include "services/diagnostics/renderer_watchdog.hpp"

#include <pthread.h>

#include <cstdlib>
#include <thread>

#include "filelog/log.hpp"

namespace orv {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::renderer_watchdog";
constexpr const char* kDisableVar = "ORVANTIX_TERMINAL_NO_RENDERER_WATCHDOG";

// The message is formatted first and passed on as an argument, so braces inside an error text are
// not read as placeholders. That formatting happens whatever the log level is.
template <typename... Args>
void note(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, "[RendererWatchdog] {}", fmt::format(f, std::forward<Args>(args)...));
}

// A beat can land just after the caller read the clock: now 5000 and then 5003 give 0, not a huge
// unsigned number that would look like endless silence.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }
// Drops the fraction, so comparisons made through it work in full seconds: 1500 ms counts as 1.
std::uint64_t whole_secs(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count() / 1000); }

template <typename T>
Result<T> field(const json::Value& v, std::string_view key) {
    auto r = json::decode<T>(v);
    if (!r) return fail(fmt::format("diagnostics.{}: {}", key, r.error()));
    return r;
}

}  // namespace

// Both accepted forms are first reduced to seven pointers in the order of kKeys, so index i means
// the same field in either form and in the error texts. The first problem found fails the whole
// call.
Result<RendererDiagnostics> renderer_diagnostics_from_json(const json::Value& v) {
    static constexpr std::string_view kKeys[] = {"visibility", "readyState",    "rootChildren",  "rootWidth",
                                                 "rootHeight", "viewportWidth", "viewportHeight"};
    // Points into v, so nothing is copied until a field is decoded.
    std::vector<const json::Value*> values;
    if (v.is_array()) {
        if (v.size() != 7) return fail(fmt::format("diagnostics: expected 7 values, got {}", v.size()));
        for (const auto& item : v) values.push_back(&item);
    } else if (v.is_object()) {
        for (auto key : kKeys) {
            auto it = v.find(std::string(key));
            if (it == v.end()) return fail(fmt::format("diagnostics: missing field `{}`", key));
            values.push_back(&*it);
        }
    } else {
        return fail(std::string("diagnostics: expected an object"));
    }
    RendererDiagnostics d;
    auto text = [&](int i, std::string& out) -> Status {
        auto r = field<std::string>(*values[static_cast<std::size_t>(i)], kKeys[i]);
        if (!r) return fail(r.error());
        out = std::move(*r);
        return {};
    };
    auto number = [&](int i, auto& out) -> Status {
        // The type of the target member picks the decoder: unsigned for the child count, signed
        // for the sizes.
        auto r = field<std::remove_reference_t<decltype(out)>>(*values[static_cast<std::size_t>(i)], kKeys[i]);
        if (!r) return fail(r.error());
        out = *r;
        return {};
    };
    // All seven are decoded while the list is built; the first failure in key order is the one
    // returned.
    for (auto st : {text(0, d.visibility), text(1, d.ready_state), number(2, d.root_children), number(3, d.root_width),
                    number(4, d.root_height), number(5, d.viewport_width), number(6, d.viewport_height)})
        if (!st) return fail(st.error());
    return d;
}

// An unset variable, trailing characters or a number outside the range leave the defaults
// untouched, so "4x" changes nothing. With "10" the check period becomes 1500 ms, the threshold
// 12000 ms and the poll 25 ms.
RendererWatchdogTiming RendererWatchdogTiming::from_env() {
    RendererWatchdogTiming t;
    const char* raw = std::getenv("ORVANTIX_TERMINAL_RENDERER_WATCHDOG_TIME_DIVISOR");
    if (!raw) return t;
    char* end = nullptr;
    long divisor = std::strtol(raw, &end, 10);
    if (end == raw || *end != '\0' || divisor < 1 || divisor > 10) return t;
    for (auto* d : {&t.heartbeat, &t.check, &t.threshold, &t.probe, &t.poll, &t.storm, &t.status, &t.overrun})
        *d /= divisor;
    return t;
}

// started_at_ calls now(), which reads clock_, so clock_ must stay declared before it in the
// class.
RendererWatchdog::RendererWatchdog(RendererWatchdogTiming timing, Clock clock)
    : timing_(timing), clock_(std::move(clock)), started_at_(now()) {}

std::chrono::steady_clock::time_point RendererWatchdog::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::uint64_t RendererWatchdog::now_ms() const {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started_at_).count();
    return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// The script returns nothing useful itself; the answer is the beat with source "probe" that it
// makes the page send. A page without the bridge stays silent.
const std::string& RendererWatchdog::eval_probe_script() {
    static const std::string s =
        "(function(){var b=window.__ORV_IPC__;if(b&&typeof b.invoke==='function'){b.invoke('renderer_heartbeat',"
        "{source:'probe'}).catch(function(){});}})();";
    return s;
}

// Reports twice: at once, and again from the next animation frame, so a missing "focus_frame"
// tells a page that runs scripts from one that also draws. Without a root element the sizes are
// sent as 0.
const std::string& RendererWatchdog::focus_probe_script() {
    static const std::string s =
        "(function () {\r\n"
        "  var bridge = window.__ORV_IPC__;\r\n"
        "  if (!bridge || typeof bridge.invoke !== 'function') return;\r\n"
        "  function report(source) {\r\n"
        "    var root = document.getElementById('root');\r\n"
        "    var rect = root ? root.getBoundingClientRect() : null;\r\n"
        "    bridge.invoke('renderer_heartbeat', {\r\n"
        "      source: source,\r\n"
        "      diagnostics: {\r\n"
        "        visibility: document.visibilityState,\r\n"
        "        readyState: document.readyState,\r\n"
        "        rootChildren: root ? root.childElementCount : 0,\r\n"
        "        rootWidth: rect ? Math.round(rect.width) : 0,\r\n"
        "        rootHeight: rect ? Math.round(rect.height) : 0,\r\n"
        "        viewportWidth: window.innerWidth,\r\n"
        "        viewportHeight: window.innerHeight\r\n"
        "      }\r\n"
        "    }).catch(function () {});\r\n"
        "  }\r\n"
        "  report('focus_probe');\r\n"
        "  requestAnimationFrame(function () { report('focus_frame'); });\r\n"
        "})();\r\n";
    return s;
}

void RendererWatchdog::heartbeat(std::string_view source, const std::optional<RendererDiagnostics>& d) {
    // Answers to the focus probe must not count as beats, or giving the window focus would restart
    // the silence and hide a stalled timer.
    if (source != "focus_probe" && source != "focus_frame") record_beat(source);
    if (!d) return;
    note(log::Level::Info,
         "page response source:{} visibility:{} ready_state:{} root_children:{} root_width:{} root_height:{} "
         "viewport_width:{} viewport_height:{}",
         source, d->visibility, d->ready_state, d->root_children, d->root_width, d->root_height, d->viewport_width,
         d->viewport_height);
}

void RendererWatchdog::record_beat(std::string_view source) {
    if (source == "timer") ++timer_beats_;
    if (source == "probe") ++probe_beats_;
    // A page that boots runs in a live web process again.
    if (source == "boot") process_terminated_.exchange(false);
    auto now = now_ms();
    // The exchange returns the earlier time, which tells the first beat from later ones; the swap
    // of awaiting_recovery_ below likewise lets just one beat log the recovery.
    auto old = last_beat_ms_.exchange(now);
    if (awaiting_recovery_.exchange(false))
        note(log::Level::Warn, "renderer recovered after reload after_ms:{} source:{} reloads:{}",
             age(now, last_reload_ms_.load()), source, reloads_.load());
    else if (old == kNever)
        note(log::Level::Info, "first beat source:{}", source);
}

// Only sets a flag and leaves the reload to the check thread. The flag outlasts ticks stopped by a
// guard, until a reload or a "boot" beat clears it.
void RendererWatchdog::mark_process_terminated(std::string_view reason) {
    process_terminated_.exchange(true);
    note(log::Level::Warn, "web process terminated reason:{}", reason);
}

void RendererWatchdog::focus_probe(const std::function<Status(const std::string&)>& eval) {
    // Asking first spares building the text when the level is off.
    if (log::enabled(log::Level::Info)) {
        auto beat = last_beat_ms_.load();
        note(log::Level::Info, "focus probe issued beat_age_ms:{} timer_beats:{} probe_beats:{}",
             beat == kNever ? std::string("never") : std::to_string(age(now_ms(), beat)), timer_beats_.load(),
             probe_beats_.load());
    }
    if (auto st = eval(focus_probe_script()); !st) note(log::Level::Warn, "focus probe eval failed err:{}", st.error());
}

// The order of the checks matters: an ended process comes before the overrun and silence tests,
// which need a page able to answer. Example with the default times: last beat at 100000, now
// 230000, so 130 seconds of silence reach the threshold of 120 and the guards and the probe
// follow.
void RendererWatchdog::tick(std::chrono::milliseconds gap, Marks& marks, RendererWatchdogOps& ops) {
    auto now = now_ms();
    auto beat = last_beat_ms_.load();
    bool armed = beat != kNever;
    // Before the first beat the silence is counted from construction.
    std::uint64_t silence = armed ? age(now, beat) : now;
    std::uint64_t silent_secs = silence / 1000;
    bool busy = ops.updater_busy && ops.updater_busy();
    auto reload_at = last_reload_ms_.load();
    std::optional<std::uint64_t> since_reload;
    if (reload_at != kNever) since_reload = age(now, reload_at);

    auto instant = this->now();
    if (!marks.last_status || instant - *marks.last_status >= timing_.status) {
        marks.last_status = instant;
        note(log::Level::Info,
             "status armed:{} beat_age_ms:{} timer_beats:{} probe_beats:{} tick_gap_ms:{} updater_busy:{} reloads:{}",
             armed, silence, timer_beats_.load(), probe_beats_.load(), gap.count(), busy, reloads_.load());
    }

    // An ended web process answers nothing: no silence to measure and no probe to send, only the guards.
    if (process_terminated_.load()) {
        // The updater guard is asked first and stops the evaluation, so one tick logs at most one
        // of the two reasons.
        if (held(busy, marks, silent_secs) || storm_guarded(since_reload, marks, silent_secs)) return;
        reload(ops, silent_secs, "process_terminated");
        return;
    }
    // A gap this long means this thread did not run either, so the silence proves nothing about
    // the page. The count restarts from now; a page that has never beaten stays unarmed.
    if (whole_secs(gap) >= whole_secs(timing_.overrun)) {
        note(log::Level::Info,
             "tick overran check interval — system sleep or starvation, resetting baseline tick_gap_secs:{}",
             whole_secs(gap));
        if (armed) last_beat_ms_.exchange(now);
        return;
    }
    // A recent beat ends the episode, so the next silence may warn again. The unarmed mark needs
    // no reset, since a first beat arms the watchdog for good.
    if (silent_secs < whole_secs(timing_.threshold)) {
        marks.hold_logged = false;
        marks.storm_logged = false;
        return;
    }
    if (!armed) {
        if (!marks.unarmed_logged)
            note(log::Level::Warn, "renderer has never sent a heartbeat since_secs:{} — not reloading an unarmed page",
                 silent_secs);
        marks.unarmed_logged = true;
        return;
    }
    if (held(busy, marks, silent_secs) || storm_guarded(since_reload, marks, silent_secs)) return;
    probe(ops, silent_secs);
}

bool RendererWatchdog::held(bool busy, Marks& marks, std::uint64_t silent_secs) {
    if (!busy) return false;
    if (!marks.hold_logged)
        note(log::Level::Warn, "renderer silent but the updater is mid-install/restart — holding silent_secs:{}",
             silent_secs);
    marks.hold_logged = true;
    return true;
}

// Compares full seconds: with the default window of 600, a reload 599.9 seconds ago still blocks
// and one 600 seconds ago does not. Without an earlier reload it never blocks.
bool RendererWatchdog::storm_guarded(std::optional<std::uint64_t> since_reload, Marks& marks,
                                     std::uint64_t silent_secs) {
    if (!since_reload || *since_reload / 1000 >= whole_secs(timing_.storm)) return false;
    if (!marks.storm_logged)
        note(log::Level::Error,
             "renderer still silent after reload — storm guard, monitoring only silent_secs:{} last_reload_secs:{} "
             "window_secs:{}",
             silent_secs, *since_reload / 1000, whole_secs(timing_.storm));
    marks.storm_logged = true;
    return true;
}

void RendererWatchdog::probe(RendererWatchdogOps& ops, std::uint64_t silent_secs) {
    // Must be read before the script is handed over, or an answer arriving at once would become
    // the baseline and go unseen.
    auto before = last_beat_ms_.load();
    bool sent = false;
    auto handed = ops.eval ? ops.eval(eval_probe_script()) : std::nullopt;
    if (!handed)
        note(log::Level::Warn, "probe skipped — no main window");
    else if (!*handed)
        note(log::Level::Warn, "probe eval failed err:{}", handed->error());
    else
        sent = true;
    // A probe that could not be sent counts as unanswered and goes on to the reload.
    bool answered = false;
    if (sent) {
        // Any new beat counts as the answer, whatever its source. The defaults give about 40 polls
        // of 250 ms, during which the check thread does nothing else.
        auto deadline = now() + timing_.probe;
        while (now() < deadline) {
            ops.sleep(timing_.poll);
            if (last_beat_ms_.load() != before) {
                answered = true;
                break;
            }
        }
    }
    if (answered) {
        note(log::Level::Warn, "heartbeat timer stalled but the eval probe answered — not reloading silent_secs:{}",
             silent_secs);
        return;
    }
    reload(ops, silent_secs, "probe_unanswered");
}

void RendererWatchdog::reload(RendererWatchdogOps& ops, std::uint64_t silent_secs, std::string_view reason) {
    // Recorded before the slow work and whether or not the reload succeeds, so the storm window
    // opens with the attempt. The last beat keeps its old time; until the page beats again, that
    // window is what holds back another reload.
    last_reload_ms_.exchange(now_ms());
    awaiting_recovery_.exchange(true);
    process_terminated_.exchange(false);
    auto attempt = ++reloads_;
    note(log::Level::Error, "tearing down sessions and reloading webview reason:{} silent_secs:{} attempt:{}", reason,
         silent_secs, attempt);
    // Sessions and stream are dropped before the new page loads, so that it doesn't meet those of
    // the old one.
    if (ops.teardown) ops.teardown();
    if (ops.clear_stream) ops.clear_stream();
    auto reloaded = ops.reload_page ? ops.reload_page() : std::nullopt;
    if (!reloaded)
        note(log::Level::Error, "webview reload skipped — no main window");
    else if (!*reloaded)
        note(log::Level::Error, "webview reload failed err:{}", reloaded->error());
    else
        note(log::Level::Info, "webview reload issued attempt:{}", attempt);
}

void RendererWatchdog::check_loop(RendererWatchdogOps ops) {
    Marks marks;
    // Starts the status period now, so the first status line comes after a full period and not at
    // the first tick.
    marks.last_status = now();
    for (;;) {
        // Measures the sleep alone; time spent in a tick on a probe or a teardown can't pass for
        // an overrun.
        auto before = now();
        ops.sleep(timing_.check);
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now() - before);
        tick(gap, marks, ops);
    }
}

// The thread is detached and its loop never ends, so it holds its own shared pointer to keep the
// object alive.
void RendererWatchdog::start(std::shared_ptr<RendererWatchdog> self, RendererWatchdogOps ops) {
    // Being set is enough; even an empty value disables the thread.
    if (std::getenv(kDisableVar)) {
        note(log::Level::Info, "disabled via {}", kDisableVar);
        return;
    }
    // The loop and the probe call sleep without checking it, so an empty one must be filled in
    // here.
    if (!ops.sleep) ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    auto& t = self->timing_;
    try {
        std::thread([self, ops = std::move(ops)]() mutable {
            pthread_setname_np(pthread_self(), "renderer-watchdog");
            self->check_loop(std::move(ops));
        }).detach();
    } catch (const std::system_error& e) {
        note(log::Level::Error, "thread spawn failed err:{}", e.what());
        return;
    }
    note(log::Level::Info, "started heartbeat:{}s check:{}s threshold:{}s probe:{}s storm_window:{}s",
         whole_secs(t.heartbeat), whole_secs(t.check), whole_secs(t.threshold), whole_secs(t.probe),
         whole_secs(t.storm));
}

}  // namespace orv
