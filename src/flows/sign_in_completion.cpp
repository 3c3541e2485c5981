#include "flows/sign_in_completion.hpp"

#include "app_state/app_state.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_background.hpp"
#include "services/auth/auth_service.hpp"
#include "services/auth/auth_token.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/store/database.hpp"

namespace orv::auth {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::commands::auth";

rt::Task<void> refresh_tracker(std::shared_ptr<AppState> s, bool login) {
    co_await refresh_tracker_identity(s);
    auto tracker = s->tracking ? s->tracking->get() : nullptr;
    if (!login || !tracker) co_return;
    std::string event = "login";
    json::Value no_properties;
    co_await tracker->track(std::move(event), std::move(no_properties));
}

void start_post_login_mint(std::shared_ptr<AuthService> auth) { spawn_background(post_login_mint(std::move(auth))); }

// The refresh of the account already signed in.
rt::Task<Status> same_account(App app, auth_login::SignInResult r) {
    auto auth = app.state->auth;
    if (!auth->set_session(r.session_id, r.api_origin)) co_return fail("Untrusted API origin");
    auth->set_profile(r.email, r.user_name);
    co_await refresh_tracker(app.state, false);
    start_post_login_mint(auth);
    if (app.handle.events) app.handle.events->emit("auth:reauthenticated", json::Value{{"email", r.email}});
    log::at(log::Level::Info, kTarget, "[Auth] Same-account re-login complete");
    co_return Status{};
}

// The switch of the whole application to another account.
rt::Task<Status> full_sign_in(App app, auth_login::SignInResult r) {
    auto s = app.state;
    auto auth = s->auth;
    // The previous account's mesh ends first and stays locked while the new account is bound; its sign-out
    // also lets go of the previous account's directory.
    rt::AsyncMutex::Guard mesh_hold;
    if (s->mesh) {
        auto signed_out = co_await mesh_service::on_sign_out(s->mesh);
        if (!signed_out) co_return fail(signed_out.error().display());
        mesh_hold = std::move(*signed_out);
    }
    if (s->paths) s->paths->clear_user();
    if (!auth->set_session(r.session_id, r.api_origin)) co_return fail("Untrusted API origin");
    auth->set_tarsel_id(r.tarsel_id);
    auth->set_profile(r.email, r.user_name);
    auto key = auth_login::user_data_key_for(r.tarsel_id, r.api_origin);
    if (s->paths) {
        s->paths->set_user(r.tarsel_id, key);
        auto path = paths::user_data_dir(*s->paths) / "data.db";
        if (s->db) {
            auto db = s->db;
            auto switch_to = [db, p = path.string()] { return switch_db(*db, p); };
            auto switched = co_await rt::spawn_blocking(std::move(switch_to));
            if (!switched) {
                s->paths->clear_user();
                auth->clear();
                log::at(log::Level::Error, kTarget, "[Auth] Failed to switch DB error:{}", switched.error());
                co_return fail(switched.error());
            }
        }
        if (s->vault) s->vault->reload_for_user();
        log::at(log::Level::Info, kTarget, "[Auth] Per-user DB active path:{}", path.string());
    }
    co_await refresh_tracker(s, true);
    if (app.handle.events)
        app.handle.events->emit("auth:loggedIn", json::Value{{"sessionId", r.session_id},
                                                             {"email", r.email},
                                                             {"userName", r.user_name},
                                                             {"tarselId", r.tarsel_id},
                                                             {"loginAt", r.login_at}});
    start_post_login_mint(auth);
    co_return Status{};
}

rt::Task<Status> complete_task(App app, auth_login::SignInResult r, bool reauth_only) {
    auto auth = app.state->auth;
    auto transition = co_await auth->transition_mutex().lock();
    auto write = co_await auth->account_write();
    log::at(log::Level::Info, kTarget, "[Auth] auth_await_callback ok email:{} regional:{}", r.email,
            r.api_origin.has_value());
    auto old_key = auth_login::user_data_key(*auth);
    auto new_key = auth_login::user_data_key_for(r.tarsel_id, r.api_origin);
    bool same =
        auth->api_context().has_value() && !new_key.empty() && new_key.front() != '@' && old_key && *old_key == new_key;
    if (same) {
        auto done = co_await same_account(app, std::move(r));
        co_return done;
    }
    if (reauth_only) {
        log::at(log::Level::Warn, kTarget, "[Auth] Re-login refused, different account or signed out");
        co_return fail("reauth_account_mismatch");
    }
    auto done = co_await full_sign_in(app, std::move(r));
    co_return done;
}

}  // namespace

rt::Task<void> refresh_tracker_identity(std::shared_ptr<AppState> state) {
    auto tracker = state && state->tracking ? state->tracking->get() : nullptr;
    if (!tracker || !state->auth) co_return;
    auto sid = state->auth->session_id();
    auto origin = state->auth->api_origin();
    co_await tracker->refresh_tracker_identity(std::move(sid), std::move(origin));
}

rt::Task<Status> complete_sign_in(App app, auth_login::SignInResult result, bool reauth_only) {
    return complete_task(std::move(app), std::move(result), reauth_only);
}

}  // namespace orv::auth
