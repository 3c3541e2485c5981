#include "services/auth_account.hpp"

#include "app_state.hpp"
#include "filelog/log.hpp"
#include "services/auth_background.hpp"
#include "services/auth_neighbours.hpp"
#include "services/auth_service.hpp"
#include "services/auth_token.hpp"
#include "services/database.hpp"
#include "utils/qj_http_client.hpp"

namespace orv::auth {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::commands::auth";

rt::Task<void> refresh_tracker(std::shared_ptr<AppState> s, std::shared_ptr<AuthService> auth, bool login) {
    if (!s->tracking) co_return;
    auto tracker = s->tracking->get();
    if (!tracker) co_return;
    auto sid = auth->session_id();
    auto origin = auth->api_origin();
    auto refresh = [sid, origin](auto& t) -> decltype(t.refresh_tracker_identity(std::optional<std::string>(),
                                                                                std::optional<std::string>())) {
        return t.refresh_tracker_identity(sid, origin);
    };
    co_await auth_neighbours::run_if_offered(tracker, std::move(refresh));
    if (login)
        co_await auth_neighbours::run_if_offered(
            tracker, [](auto& t) -> decltype(t.track(std::string(), json::Value())) { return t.track("login", nullptr); });
}

void start_post_login_mint(std::shared_ptr<AuthService> auth) { spawn_background(post_login_mint(std::move(auth))); }

// The refresh of the account already signed in.
rt::Task<Status> same_account(App app, auth_login::SignInResult r) {
    auto auth = app.state->auth;
    if (!auth->set_session(r.session_id, r.api_origin)) co_return fail("Untrusted API origin");
    auth->set_profile(r.email, r.user_name);
    co_await refresh_tracker(app.state, auth, false);
    start_post_login_mint(auth);
    if (app.handle.events) app.handle.events->emit("auth:reauthenticated", json::Value{{"email", r.email}});
    log::at(log::Level::Info, kTarget, "[Auth] Same-account re-login complete");
    co_return Status{};
}

// The switch of the whole application to another account.
rt::Task<Status> full_sign_in(App app, auth_login::SignInResult r) {
    auto s = app.state;
    auto auth = s->auth;
    // The mesh leaves the previous account here once the mesh service offers its sign-out; the per-account
    // directory is let go either way.
    if (s->paths) auth_neighbours::clear_user(*s->paths);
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
                auth_neighbours::clear_user(*s->paths);
                auth->clear();
                log::at(log::Level::Error, kTarget, "[Auth] Failed to switch DB error:{}", switched.error());
                co_return fail(switched.error());
            }
        }
        co_await auth_neighbours::run_if_offered(
            s->vault, [](auto& v) -> decltype(v.reload_for_user()) { return v.reload_for_user(); });
        log::at(log::Level::Info, kTarget, "[Auth] Per-user DB active path:{}", path.string());
    }
    co_await refresh_tracker(s, auth, true);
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
    bool same = auth->api_context().has_value() && !new_key.empty() && new_key.front() != '@' && old_key &&
                *old_key == new_key;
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

// ---- user information ----

rt::Task<Result<json::Value>> user_info_task(std::shared_ptr<AuthService> auth) {
    auto email = auth->email();
    auto name = auth->user_name();
    if (email) {
        log::at(log::Level::Info, kTarget, "[Auth] auth_get_user_info email:{}", *email);
        co_return json::Value{{"email", *email}, {"userName", name ? json::Value(*name) : json::Value(nullptr)}};
    }
    json::Value none = {{"email", nullptr}, {"userName", nullptr}};
    auto ctx = auth->api_context();
    if (!ctx) co_return none;
    log::at(log::Level::Info, kTarget, "[Auth] auth_get_user_info no cached email fetching from api");
    auto info = co_await auth_login::check_is_login(*ctx, auth->web_origin(), auth->timings().is_login_limit);
    if (!info) {
        log::at(log::Level::Warn, kTarget, "[Auth] auth_get_user_info fetch failed error:{}", info.error());
        co_return none;
    }
    auto transition = co_await auth->transition_mutex().lock();
    if (!auth->holds_generation(ctx->generation)) co_return fail("Account changed");
    auth->set_profile(info->email, info->name);
    log::at(log::Level::Info, kTarget, "[Auth] auth_get_user_info fetched email:{}", info->email);
    co_return json::Value{{"email", info->email}, {"userName", info->name}};
}

// ---- credits ----

std::int64_t read_balance(const json::Value& body) {
    if (!body.is_object()) return 0;
    auto data = body.find("data");
    if (data == body.end() || !data->is_object()) return 0;
    auto credit = data->find("credit");
    if (credit == data->end() || !credit->is_object()) return 0;
    auto balance = credit->find("balance");
    if (balance == credit->end()) return 0;
    auto v = json::decode<std::int64_t>(*balance);
    return v ? *v : 0;
}

std::string read_membership(const json::Value& body) {
    if (!body.is_object()) return "free";
    auto data = body.find("data");
    if (data == body.end() || !data->is_object()) return "free";
    auto m = data->find("membership_type");
    return m != data->end() && m->is_string() ? m->get<std::string>() : "free";
}

rt::Task<void> credits_task(ApiContext ctx, std::shared_ptr<AuthService> auth) {
    QJHttpConfig cfg;
    cfg.api_context = ctx;
    cfg.extra_headers = http::Headers{{"Cookie", ctx.cookie}, {"OV-Channel", "stable"}};
    cfg.timeout_ms = 10000;
    cfg.retry_delay_ms = 500;
    cfg.max_retries = 2;
    QJHttpClient client(std::move(cfg));
    auto done = co_await client.execute("GET", auth->web_origin() + "/api/voice-realtime/benefits");
    if (!done) co_return;
    log::at(log::Level::Info, kTarget, "[Auth] fetch_credits_from_api status:{}", client.status);
    auto body = client.parse_json_body();
    if (!body) co_return;
    auto credits = read_balance(*body);
    auto membership = read_membership(*body);
    auto transition = co_await auth->transition_mutex().lock();
    if (!auth->holds_generation(ctx.generation)) co_return;
    auth->set_credits(credits, membership);
    if (auto app = auth->app_link(); app && app->events)
        app->events->emit("auth:creditsUpdated", json::Value{{"credits", credits}, {"membershipType", membership}});
    log::at(log::Level::Info, kTarget, "[Auth] auth_get_credits refreshed credits:{} membership:{}", credits, membership);
}

rt::Task<Status> validate_task(std::shared_ptr<AuthService> auth) {
    co_await auth_service::resolve_regional_origin(auth);
    auto ctx = auth->api_context();
    if (!ctx) co_return fail("Not authenticated");
    auto info = co_await auth_login::check_is_login(*ctx, auth->web_origin(), auth->timings().is_login_limit);
    if (!info) co_return fail(info.error());
    co_return Status{};
}

}  // namespace

rt::Task<Status> complete_sign_in(App app, auth_login::SignInResult result, bool reauth_only) {
    return complete_task(std::move(app), std::move(result), reauth_only);
}

rt::Task<Result<json::Value>> get_user_info(std::shared_ptr<AuthService> auth) { return user_info_task(std::move(auth)); }

json::Value get_credits(std::shared_ptr<AuthService> auth) {
    auto credits = auth->credits();
    auto membership = auth->membership_type();
    json::Value out = {{"credits", credits ? json::Value(*credits) : json::Value(nullptr)},
                       {"membershipType", membership ? json::Value(*membership) : json::Value(nullptr)}};
    if (auto ctx = auth->api_context()) spawn_background(fetch_credits_from_api(std::move(*ctx), auth));
    return out;
}

rt::Task<void> fetch_credits_from_api(ApiContext ctx, std::shared_ptr<AuthService> auth) {
    return credits_task(std::move(ctx), std::move(auth));
}

rt::Task<Status> validate_session(std::shared_ptr<AuthService> auth) { return validate_task(std::move(auth)); }

}  // namespace orv::auth
