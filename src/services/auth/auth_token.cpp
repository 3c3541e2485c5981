#include "services/auth/auth_token.hpp"

#include <fmt/format.h>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/web_service_request.hpp"

namespace orv {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::auth_service";
constexpr std::string_view kCommands = "orvantix_terminal::commands::auth";

// GET /api/tool_cli/me with the token: true unless the service answered 401.
rt::Task<bool> probe_accepts(std::shared_ptr<AuthService> auth, std::string token) {
    auto base = auth->api_origin().value_or(auth->web_origin());
    std::optional<std::uint16_t> status;
    auto client = HttpClient::build(
        {qj_http_client::user_agent(), auth->timings().token_probe_limit, false, native_waf::enabled_from_env()});
    if (client) {
        http::Request req{"GET",
                          base + "/api/tool_cli/me",
                          {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}},
                          std::nullopt,
                          std::nullopt,
                          0};
        auto reply = co_await native_waf::native_waf_pass(*client, std::move(req));
        if (reply) status = reply->status;
    }
    bool rejected = status && *status == 401;
    log::at(log::Level::Info, kTarget, "[Auth] Cached ovx token probe status:{} rejected:{}",
            status ? std::to_string(*status) : std::string("none"), rejected);
    co_return !rejected;
}

rt::Task<TokenResult> mint(std::shared_ptr<AuthService> auth) {
    auto ctx = auth->api_context();
    if (!auth->tarsel_id() || !ctx) co_return std::unexpected(TokenMintError::not_authenticated());
    auto url = native_waf::regional_session_error(*ctx, auth->web_origin() + "/api/orvantix_desktop/token/create");
    auto client = auth_service::build_cookie_http_client();
    if (!client) co_return std::unexpected(TokenMintError::text(client.error()));
    http::Request req{"POST",
                      url,
                      {{"Cookie", ctx->cookie}, {"Accept", "application/json"}, {"Content-Type", "application/json"}},
                      std::string(R"({"force_new":false})"),
                      auth->timings().token_mint_limit,
                      0};
    auto reply = co_await native_waf::native_waf_pass(*client, std::move(req));
    if (!reply) co_return std::unexpected(TokenMintError::text("token/create request failed: " + reply.error()));
    if (reply->body_error) co_return std::unexpected(TokenMintError::text(*reply->body_error));
    observe_reply(*ctx, reply->status, reply->body, false);
    auto parsed = auth_service::parse_mint_reply(reply->status, reply->body);
    if (!parsed) {
        log::at(log::Level::Warn, kTarget, "[Auth] ovx token mint failed status:{} fresh_login_required:{}",
                reply->status, parsed.error().kind == TokenMintError::Kind::FreshLoginRequired);
        co_return std::unexpected(parsed.error());
    }
    if (!auth->store_ovx_token_for(ctx->generation, *parsed))
        co_return std::unexpected(TokenMintError::account_changed());
    log::at(log::Level::Info, kTarget, "[Auth] minted ovx_token len:{}", parsed->size());
    co_return *parsed;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if (!utf8::is_continuation(c)) ++n;
    return n;
}

rt::Task<TokenResult> mint_task(std::shared_ptr<AuthService> auth) {
    if (!auth->api_context()) co_return std::unexpected(TokenMintError::not_authenticated());
    auto held = co_await auth->token_lock().lock();
    auto cached = auth->ovx_token();
    if (cached && !utf8::is_blank(*cached)) {
        auto verified = auth->verified_token();
        if (verified && verified->token == *cached &&
            std::chrono::steady_clock::now() - verified->at < auth->timings().token_verified_for)
            co_return *cached;
        bool accepted = co_await probe_accepts(auth, *cached);
        if (accepted) {
            auth->set_verified_token(AuthService::VerifiedToken{*cached, std::chrono::steady_clock::now()});
            co_return *cached;
        }
        log::at(log::Level::Warn, kTarget, "[Auth] Cached ovx token rejected by server, re-minting len:{}",
                char_count(*cached));
        auth_service::invalidate_ovx_token(*auth, *cached);
    }
    auto minted = co_await mint(auth);
    co_return minted;
}

rt::Task<TokenResult> ensure_task(std::shared_ptr<AuthService> auth) {
    auto result = co_await token_mint(auth);
    if (!result && result.error().kind == TokenMintError::Kind::FreshLoginRequired)
        auth_service::request_fresh_login(*auth);
    co_return result;
}

rt::Task<void> post_login_task(std::shared_ptr<AuthService> auth) {
    auto result = co_await token_mint(auth);
    if (!result)
        log::at(log::Level::Warn, kCommands, "[Auth] Post-login ovx mint failed error:{}", result.error().display());
}

}  // namespace

std::string TokenMintError::display() const {
    switch (kind) {
        case Kind::NotAuthenticated:
            return "Not authenticated";
        case Kind::FreshLoginRequired:
            return "token/create requires a fresh login";
        case Kind::AccountChanged:
            return "Account changed during token mint";
        case Kind::Message:
            break;
    }
    return message;
}

rt::Task<TokenResult> token_mint(std::shared_ptr<AuthService> auth) { return mint_task(std::move(auth)); }

namespace auth_service {

TokenResult parse_mint_reply(std::uint16_t status, std::string_view body) {
    auto v = json::parse_strict(body, json::kMaxDepth, json::DuplicateKeys::LastWins);
    if (!v)
        return std::unexpected(
            TokenMintError::text(fmt::format("token/create reply was not JSON status:{} error:{}", status, v.error())));
    if (status == 403 && v->is_object()) {
        auto detail = v->find("detail");
        if (detail != v->end() && detail->is_string() &&
            detail->get<std::string>() == "fresh_browser_authentication_required")
            return std::unexpected(TokenMintError::fresh_login_required());
    }
    if (v->is_object()) {
        auto data = v->find("data");
        if (data != v->end() && data->is_object()) {
            auto token = data->find("ovxToken");
            // An empty or blank text is no token: the tool could not authenticate with it.
            if (token != data->end() && token->is_string() && !utf8::is_blank(token->get_ref<const std::string&>()))
                return token->get<std::string>();
        }
    }
    return std::unexpected(TokenMintError::text(fmt::format(
        "token/create reply missing `data.ovxToken` (status:{} body:{})", status, qj_http_client::body_shape(body))));
}

bool invalidate_ovx_token(AuthService& auth, const std::string& token) {
    auth.set_rejected_token(token);
    if (!auth.clear_ovx_token_if(token)) return false;
    log::at(log::Level::Info, kTarget, "[Auth] Invalidated rejected ovx token");
    return true;
}

bool is_rejected_ovx_token(const AuthService& auth, const std::string& token) {
    auto rejected = auth.rejected_token();
    return rejected && *rejected == token;
}

bool request_fresh_login(AuthService& auth) {
    if (!auth.claim_fresh_login_request()) return false;
    log::at(log::Level::Info, kTarget, "[Auth] ovx mint needs a fresh login, requesting re-login");
    if (auto app = auth.app_link(); app && app->events)
        app->events->emit("auth:freshLoginRequired", json::Value::object());
    return true;
}

rt::Task<TokenResult> ensure_ovx_token(std::shared_ptr<AuthService> auth) { return ensure_task(std::move(auth)); }

}  // namespace auth_service

namespace auth {
rt::Task<void> post_login_mint(std::shared_ptr<AuthService> auth) { return post_login_task(std::move(auth)); }
}  // namespace auth

}  // namespace orv
