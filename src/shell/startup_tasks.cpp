/*
 * Holds the background coroutines that re-push pending hosts, keep the tray icon in step with the
 * taskbar and announce that regional access is back. Each reaches the outside through a struct of
 * callables, and the default_ functions supply those structs. The two repeating tasks sleep before
 * each pass, and their optional pass count ends the loop. The region check carries a remembered
 * session generation from pass to pass and tests it again after its waits.
 */
#include "shell/startup_tasks.hpp"

#include "filelog/log.hpp"
#include "flows/sign_in_completion.hpp"
#include "services/store/database.hpp"

namespace orv {

StartupSyncDeps default_startup_sync_deps(const App&) {
    StartupSyncDeps d;
    d.push = [](Host, bool) -> rt::Task<Status> { co_return fail("Sync is not available in this build"); };
    d.settle = [](const Host&) {};
    return d;
}

rt::Task<void> startup_sync_task(App app, StartupSyncDeps deps) {
    co_await rt::sleep(deps.delay);
    if (!app.state || !app.state->db) co_return;
    auto hosts = app.state->db->get_pending_hosts();
    if (!hosts) {
        // SQLite gives this text for a file it can't read as a database, as with an encrypted one
        // that has no key yet. That case is logged as a locked vault and not as a warning.
        if (hosts.error().find("file is not a database") != std::string::npos)
            log::info("[Sync] startup: pending-hosts probe deferred reason:vault_locked");
        else
            log::warn("[Sync] startup: get_pending_hosts failed error:{}", hosts.error());
        co_return;
    }
    if (hosts->empty()) {
        log::info("[Sync] startup: no pending hosts");
        co_return;
    }
    log::info("[Sync] startup: found {} pending host(s), re-pushing", hosts->size());
    // Hosts go one after another, and a failed push doesn't stop those behind it. A host is
    // settled only after its push succeeded, so a failed one keeps its pending row.
    for (const auto& host : *hosts) {
        bool is_delete = host.sync_status == 2;
        auto pushed = co_await deps.push(host, is_delete);
        if (pushed) {
            log::info("[Sync] startup re-push ok host:{} is_delete:{}", host.id, is_delete);
            deps.settle(host);
        } else {
            log::warn("[Sync] startup re-push failed host:{} error:{}", host.id, pushed.error());
        }
    }
}

rt::Task<void> retheme_task(RethemeDeps deps, std::optional<std::uint64_t> passes) {
    // The first reading is only a baseline: the icon isn't touched until a later reading differs
    // from it.
    bool last = deps.taskbar_is_dark();
    for (std::uint64_t n = 0; !passes || n < *passes; ++n) {
        co_await rt::sleep(deps.period);
        bool now = deps.taskbar_is_dark();
        if (now == last) continue;
        last = now;
        if (deps.notification_displayed()) continue;
        auto set = deps.set_tray_icon(now);
        // An empty result means there was no icon to change, which is not an error.
        if (!set) continue;
        if (*set)
            log::info("[Main] tray re-themed taskbar_dark:{}", now);
        else
            log::error("[Main] tray re-theme failed error:{}", set->error());
    }
}

namespace {

// Free coroutines with their inputs by value: a capturing lambda coroutine would read freed captures.
rt::Task<void> resolve_origin(std::shared_ptr<AuthService> auth) {
    if (auth) co_await auth_service::resolve_regional_origin(auth);
}

// The guard is moved to the heap behind a shared_ptr<void>, so callers need not know its type.
// Dropping the last reference releases the lock. Without an auth service the result is null and
// nothing is locked.
rt::Task<std::shared_ptr<void>> lock_session_change(std::shared_ptr<AuthService> auth) {
    if (!auth) co_return nullptr;
    auto guard = co_await auth->session_change_lock().lock();
    co_return std::make_shared<rt::AsyncMutex::Guard>(std::move(guard));
}

}  // namespace

RegionProbes default_region_probes(const App& app) {
    RegionProbes p;
    // May be null. The probes then answer as if signed out: no context, generation 0 and no
    // generation held.
    auto auth = app.state ? app.state->auth : nullptr;
    p.api_context_available = [auth] { return auth && auth->api_context().has_value(); };
    p.session_generation = [auth] { return auth ? auth->session_generation() : std::uint64_t{0}; };
    p.holds_generation = [auth](std::uint64_t g) { return auth && auth->holds_generation(g); };
    p.resolve_regional_origin = [auth] { return resolve_origin(auth); };
    // The sign-in flow offers no query of its attempt slot yet; while it does not, no attempt counts as active.
    p.login_attempt_active = [] { return false; };
    p.lock_session = [auth] { return lock_session_change(auth); };
    p.tracker_started = [state = app.state] { return state && state->tracking && state->tracking->get() != nullptr; };
    p.refresh_tracker_identity = [state = app.state] { return auth::refresh_tracker_identity(state); };
    p.emit_resumed = [events = app.handle.events] { events->emit("auth:regionResumed", nullptr); };
    return p;
}

bool RegionResume::still_same_session() const { return p_.holds_generation(latest_); }

// Marks the session generation while the API context is missing and reports once it is back for
// that same generation. If the context is missing at generation 7, mark_ becomes 7; a later pass
// that finds the context at generation 7 emits. At generation 8 the mark no longer matches and
// nothing goes out.
rt::Task<bool> RegionResume::pass() {
    if (!p_.api_context_available()) {
        latest_ = p_.session_generation();
        mark_ = latest_;
    } else {
        latest_ = p_.session_generation();
    }
    co_await p_.resolve_regional_origin();
    if (!mark_ || *mark_ != latest_) co_return false;
    // The session may have changed while the origin was being resolved, so latest_ is checked
    // against the live session again.
    if (!still_same_session()) co_return false;
    if (!p_.api_context_available()) co_return false;
    if (p_.login_attempt_active()) co_return false;
    // Waiting for the lock is another chance for the session to change, hence the repeated check
    // below. The guard lives until the coroutine returns, so the refresh and the event happen
    // under the lock.
    auto guard = co_await p_.lock_session();
    if (!still_same_session()) co_return false;
    if (p_.tracker_started()) co_await p_.refresh_tracker_identity();
    if (p_.login_attempt_active()) co_return false;
    p_.emit_resumed();
    // Clearing the mark keeps later passes quiet until the context is missing again.
    mark_.reset();
    co_return true;
}

rt::Task<void> region_resume_task(RegionProbes probes, std::chrono::milliseconds period,
                                  std::optional<std::uint64_t> passes) {
    // Lives in the coroutine's frame, outside the loop, so the mark survives the sleeps.
    RegionResume r(std::move(probes));
    for (std::uint64_t n = 0; !passes || n < *passes; ++n) {
        co_await rt::sleep(period);
        co_await r.pass();
    }
}

}  // namespace orv
