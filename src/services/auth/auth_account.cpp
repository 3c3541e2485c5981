#include "services/auth/auth_account.hpp"

#include "core/events.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_background.hpp"
#include "services/auth/auth_service.hpp"
#include "services/auth/auth_token.hpp"
#include "utils/web_service_request.hpp"

namespace orv::auth {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::commands::auth";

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
    log::at(log::Level::Info, kTarget, "[Auth] auth_get_credits refreshed credits:{} membership:{}", credits,
            membership);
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

rt::Task<Result<json::Value>> get_user_info(std::shared_ptr<AuthService> auth) {
    return user_info_task(std::move(auth));
}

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
