#include "flows/session_expiry.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_background.hpp"
#include "services/auth/auth_service.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/store/database.hpp"
#include "services/store/database_tasks.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/coverage_guards.hpp"
#include "services/sync/sync_service.hpp"

namespace orv::session_expiry {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::session_expiry";

bool says_session_ended(std::uint16_t status, std::string_view body, bool is_session_check) {
    if (status != 401 && !(status == 200 && is_session_check)) return false;
    auto v = json::parse_strict(body, json::kMaxDepth, json::DuplicateKeys::LastWins);
    if (!v || !v->is_object()) return false;
    if (status == 401) {
        auto it = v->find("status");
        return it != v->end() && it->is_number_integer() && it->get<std::int64_t>() == -5;
    }
    auto data = v->find("data");
    if (data == v->end() || !data->is_object()) return false;
    auto is_login = data->find("is_login");
    return is_login != data->end() && is_login->is_boolean() && !is_login->get<bool>();
}

// Every agent tab's folder goes, through the same removal as a closed tab's.
rt::Task<void> clean_agent_tabs(std::shared_ptr<AppState>) {
    auto root = opencode_service::tabs_root();
    if (!root) co_return;
    std::error_code ec;
    std::filesystem::directory_iterator it(*root, ec);
    if (ec) co_return;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    for (auto& name : names) {
        auto removed = co_await opencode_service::cleanup_session(std::move(name));
        if (!removed)
            log::at(log::Level::Error, kTarget, "[Auth] OrvCode cleanup failed error:{}", removed.error().display());
    }
}

// The local terminals end on the blocking pool; when that task itself fails, the clean-up still goes on.
rt::Task<void> end_local_terminals(std::shared_ptr<PtyService> pty) {
    auto work = [pty]() -> Status {
        try {
            pty->terminate_all();
            return {};
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    };
    auto ended = co_await rt::spawn_blocking(std::move(work));
    if (!ended) log::at(log::Level::Error, kTarget, "[Auth] PTY cleanup failed error:{}", ended.error());
}

// The road of a server-detected expiry: every connection, terminal, forward, transfer and tab ends.
rt::Task<void> end_everything(std::shared_ptr<AppState> s) {
    if (s->sessions) s->sessions->cancel_all();
    if (s->port_forwards) co_await s->port_forwards->stop_all();
    if (s->ssh) s->ssh->disconnect_all();
    if (s->pty) co_await end_local_terminals(s->pty);
    if (s->sftp) co_await s->sftp->disconnect_all();
    if (s->vpn) co_await s->vpn->tun_helper_stop();
    co_await clean_agent_tabs(s);
}

rt::Task<void> wipe_rows(std::shared_ptr<AppState> s, bool expired) {
    if (!s->db) co_return;
    auto wipe = [expired](Database& db) { return expired ? db.clear_user_data() : db.wipe_user_tables(); };
    auto wiped = co_await database::run_blocking(s->db, std::move(wipe));
    if (!wiped) log::at(log::Level::Error, kTarget, "[Auth] User data cleanup failed error:{}", wiped.error());
}

// Locked to completion; the outcome is not the clean-up's concern.
rt::Task<void> lock_vault(std::shared_ptr<VaultService> vault) {
    auto lock = [vault] { (void)vault->lock(); };
    co_await rt::spawn_blocking(std::move(lock));
}

// The rows kept for the account stay in its own file; signed out, the program works on the data directory's
// store, as after a restart, so nobody sees or edits them until the account signs in again.
rt::Task<void> leave_account_store(std::shared_ptr<AppState> s) {
    if (!s->db || !s->paths) co_return;
    auto path = (paths::user_data_dir(*s->paths) / "data.db").string();
    if (s->db->path() == path) co_return;
    auto work = [db = s->db, vault = s->vault, path]() -> Status {
        if (auto st = switch_db(*db, path); !st) return st;
        if (vault) vault->reload_for_user();
        return {};
    };
    auto switched = co_await rt::spawn_blocking(std::move(work));
    if (!switched)
        log::at(log::Level::Error, kTarget, "[Auth] Signed-out store switch failed error:{}", switched.error());
}

rt::Task<void> track_logout(std::shared_ptr<AppState> s) {
    if (!s->tracking) co_return;
    auto tracker = s->tracking->get();
    if (!tracker) co_return;
    std::string event = "logout";
    json::Value no_properties;
    co_await tracker->track(std::move(event), std::move(no_properties));
    co_await tracker->refresh_tracker_identity(std::nullopt, std::nullopt);
}

// Held while the sign-out runs, so that no coverage operation or password change starts on rows it clears.
struct SignOutHolds {
    std::unique_ptr<rt::SemaphorePermit> coverage;
    rt::AsyncMutex::Guard gate;
};

// The user's sign-out refuses while coverage or a password change needs this account's key; an expired
// session waits for them instead.
rt::Task<Result<SignOutHolds>> hold_for_sign_out(std::shared_ptr<SyncService> sync, bool expired) {
    SignOutHolds holds;
    auto& permit = sync->coverage_permit();
    if (expired) {
        if (!co_await permit.acquire()) co_return fail("COVERAGE_BUSY");
    } else {
        if (auto st = co_await vault_coverage::ensure_no_resume_required(sync); !st) co_return fail(st.error());
        if (!permit.try_acquire()) co_return fail("COVERAGE_BUSY");
    }
    holds.coverage = std::make_unique<rt::SemaphorePermit>(permit);
    holds.gate = co_await sync->rotation_gate().lock();
    if (!expired)
        if (auto st = vault_rotation::ensure_no_pending_transition(*sync); !st) co_return fail(st.error());
    co_return holds;
}

rt::Task<Status> cleanup_task(AppLink app, std::shared_ptr<AppState> state, std::optional<std::uint64_t> expected,
                              LogoutReason reason) {
    if (!state || !state->auth) co_return fail("Auth state unavailable");
    auto auth = state->auth;
    bool expired = reason == LogoutReason::SessionExpired;
    auto transition = co_await auth->transition_mutex().lock();
    if (expected && !auth->holds_generation(*expected)) co_return Status{};
    auto write = co_await auth->account_write();
    SignOutHolds holds;
    if (state->sync) {
        auto held = co_await hold_for_sign_out(state->sync, expired);
        if (!held) co_return fail(std::move(held.error()));
        holds = std::move(*held);
    }

    // The account's mesh ends first (its daemon stops, its peers lose their sessions) and stays locked until
    // the account is gone; its sign-out also lets go of the per-account directory.
    rt::AsyncMutex::Guard mesh_hold;
    if (state->mesh) {
        auto signed_out = co_await mesh_service::on_sign_out(state->mesh);
        if (signed_out)
            mesh_hold = std::move(*signed_out);
        else if (!expired)
            co_return fail(signed_out.error().display());
        else
            log::at(log::Level::Error, kTarget, "[Auth] Mesh account cleanup failed error:{}",
                    signed_out.error().display());
    }
    if (state->paths) state->paths->clear_user();
    if (expired) co_await end_everything(state);
    // A sign-out by the user ends the VPN mode as well: its proxy was started for this account.
    if (!expired && state->vpn) co_await vpn_service::teardown_running(state->vpn);

    co_await wipe_rows(state, expired);
    if (state->vault) co_await lock_vault(state->vault);
    co_await leave_account_store(state);
    auth->set_expired_logout(expired);
    auto clear = [auth] { auth->clear(); };
    co_await rt::spawn_blocking(std::move(clear));
    if (state->sync) co_await state->sync->reset_for_sign_out();

    if (app.events) app.events->emit("auth:loggedOut", json::Value{{"reason", logout_reason(expired)}});
    co_await track_logout(state);
    log::at(log::Level::Info, kTarget, "[Auth] Logout complete session_expired:{}", expired);
    co_return Status{};
}

rt::Task<void> expiry_task(AppLink app, std::shared_ptr<AppState> state, std::uint64_t generation) {
    auto done = co_await cleanup_task(app, state, generation, LogoutReason::SessionExpired);
    if (!done) log::at(log::Level::Error, kTarget, "[Auth] Session expiry cleanup failed error:{}", done.error());
}

}  // namespace

std::string logout_reason(bool session_expired) { return session_expired ? "session_expired" : "user"; }

void check_response(const ApiContext& ctx, std::uint16_t status, std::string_view body, bool is_session_check) {
    if (!says_session_ended(status, body, is_session_check)) return;
    if (!ctx.app_handle) return;
    auto state = ctx.app_handle->state.lock();
    if (!state || !state->auth) return;
    auto before = state->auth->mark_expired(ctx.generation);
    if (!before || *before >= ctx.generation) return;
    auth::spawn_background(run_cleanup_task(*ctx.app_handle, std::move(state), ctx.generation));
}

rt::Task<void> run_cleanup_task(AppLink app, std::shared_ptr<AppState> state, std::uint64_t generation) {
    return expiry_task(std::move(app), std::move(state), generation);
}

rt::Task<Status> logout_cleanup(AppLink app, std::shared_ptr<AppState> state,
                                std::optional<std::uint64_t> expected_generation, LogoutReason reason) {
    return cleanup_task(std::move(app), std::move(state), expected_generation, reason);
}

}  // namespace orv::session_expiry
