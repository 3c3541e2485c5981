// The network side of the browser sign-in: the start request, the callback exchange, the session check and
// the waiting command that ties them together.
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <set>

#include "app_state/app_state.hpp"
#include "core/utf8.hpp"
#include "env/region_directory.hpp"
#include "filelog/log.hpp"
#include "flows/session_expiry.hpp"
#include "flows/sign_in_completion.hpp"
#include "services/auth/auth_account.hpp"
#include "services/auth/auth_login.hpp"
#include "services/auth/auth_service.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/web_service_request.hpp"

namespace orv::auth_login {

namespace {

constexpr std::string_view kService = "orvantix_terminal::services::auth_login";
constexpr std::string_view kCommands = "orvantix_terminal::commands::auth";
constexpr auto kPrimary = ServiceEnvironment::primary;

using qj_http_client::body_shape;
using qj_http_client::percent_encode;

ExchangeOutcome session(std::string id) { return {ExchangeOutcome::Kind::Session, std::move(id)}; }
ExchangeOutcome failure(std::string text) { return {ExchangeOutcome::Kind::Failure, std::move(text)}; }

std::optional<std::string> json_session_id(std::string_view body) {
    auto v = json::parse_strict(body, json::kMaxDepth, json::DuplicateKeys::LastWins);
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find("session_id");
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool ok_status(std::uint16_t s) { return s >= 200 && s <= 299; }

rt::Task<Result<http::Reply>> login_get(std::shared_ptr<HttpClient> client, std::string url,
                                        std::optional<std::string> cookie, std::chrono::milliseconds limit) {
    http::Request req{"GET", std::move(url), login_headers(std::move(cookie)), std::nullopt, limit, 0};
    auto reply = co_await native_waf::native_waf_pass(std::move(client), std::move(req));
    co_return reply;
}

// ---- the token exchange ----

rt::Task<ExchangeOutcome> token_exchange(ExchangeInput in) {
    std::string origin = in.web_origin;
    if (in.origin) {
        if (!auth_service::is_trusted_api_origin(*in.origin, kPrimary)) co_return failure("Regional session paused");
        origin = *in.origin;
    }
    auto url = origin + "/api/auth?json_response=1&token=" + percent_encode(*in.callback.token);
    if (in.verifier) url += "&code_verifier=" + percent_encode(*in.verifier);
    log::at(log::Level::Info, kService, "[Auth] SSO token exchange: GET /api/auth?token=REDACTED");
    auto client = auth_service::build_login_http_client();
    if (!client) co_return failure(client.error());
    auto reply = co_await login_get(*client, url, std::nullopt, in.limit);
    if (!reply) co_return failure("SSO token exchange request failed: " + reply.error());
    log::at(log::Level::Info, kService, "[Auth] SSO token exchange status:{}", reply->status);
    for (const auto& value : http::header_values(reply->headers, "Set-Cookie")) {
        if (auto id = session_id_from_cookie(value)) {
            log::at(log::Level::Info, kService, "[Auth] SSO token exchange got session_id from Set-Cookie");
            co_return session(std::move(*id));
        }
    }
    std::string body = reply->body_error ? std::string() : reply->body;
    if (!ok_status(reply->status)) {
        log::at(log::Level::Error, kService, "[Auth] SSO token exchange failed status:{} body:{}", reply->status,
                body_shape(body));
        co_return failure(fmt::format("SSO token exchange failed status:{}", reply->status));
    }
    if (auto id = json_session_id(body)) {
        log::at(log::Level::Info, kService, "[Auth] SSO token exchange got session_id from JSON body");
        co_return session(std::move(*id));
    }
    co_return failure(
        fmt::format("SSO token exchange: no session_id found. status:{} body:{}", reply->status, body_shape(body)));
}

// ---- the region redirect of a code exchange ----

rt::Task<ExchangeOutcome> region_redirect(std::string body) {
    std::string target;
    if (auto v = json::parse_strict(body, json::kMaxDepth, json::DuplicateKeys::LastWins); v && v->is_object()) {
        auto it = v->find("redirect_url");
        if (it != v->end() && it->is_string()) target = it->get<std::string>();
    }
    auto parsed = boost::urls::parse_uri(target);
    std::string host;
    if (parsed && parsed->has_authority()) host = std::string(std::string_view(parsed->encoded_host()));
    if (!host.empty()) {
        auto refreshed = co_await region_directory::resolve_origin(host, kPrimary);
        (void)refreshed;
    }
    auto canon = host.empty() ? std::nullopt : auth_service::canonical_origin(host, kPrimary);
    bool trusted = parsed && canon && parsed->scheme_id() == boost::urls::scheme::https && !parsed->has_userinfo() &&
                   !parsed->has_port() && parsed->encoded_path() == "/api/regional_login" && !parsed->has_fragment() &&
                   target.find('\\') == std::string::npos;
    if (trusted) {
        auto base = *canon + "/api/regional_login";
        trusted = target == base || target.starts_with(base + "?");
    }
    if (!trusted) co_return failure("Login failed: untrusted region redirect");
    log::at(log::Level::Info, kService, "[Auth] Step4 region_redirect host:{}",
            strip_https_prefix(*canon).value_or(""));
    co_return ExchangeOutcome{ExchangeOutcome::Kind::RegionRedirect, *canon};
}

// ---- the code exchange ----

rt::Task<ExchangeOutcome> code_exchange(ExchangeInput in) {
    const auto& cb = in.callback;
    std::string provider = cb.provider ? *cb.provider : in.attempt_provider;
    std::string url;
    if (provider == "apple" || provider == "google")
        url = in.web_origin + "/api/app_auth?json_response=1&from=terminal&provider=" + percent_encode(provider) +
              "&code=" + percent_encode(*cb.code);
    else
        url = in.web_origin + "/api/auth?json_response=1&code=" + percent_encode(*cb.code);
    if (cb.state) url += "&state=" + percent_encode(*cb.state);
    log::at(log::Level::Info, kService, "[Auth] Code exchange started provider:{}", provider);
    log::at(log::Level::Info, kService, "[Auth] Step4 has_temp_session:{}", in.temp_session_id.has_value());
    std::optional<std::string> cookie;
    if (in.temp_session_id) cookie = "session_id=" + *in.temp_session_id;
    auto client = auth_service::build_login_http_client();
    if (!client) co_return failure(client.error());
    auto reply = co_await login_get(*client, url, cookie, in.limit);
    if (!reply) co_return failure("Code exchange failed: " + reply.error());
    log::at(log::Level::Info, kService, "[Auth] Step4 status:{}", reply->status);
    auto cookies = http::header_values(reply->headers, "Set-Cookie");
    log::at(log::Level::Info, kService, "[Auth] Step4 set_cookie_count:{}", cookies.size());
    std::string body = reply->body_error ? std::string() : reply->body;
    log::at(log::Level::Info, kService, "[Auth] Step4 body:{}", body_shape(body));

    if (auto v = json::parse_strict(body, json::kMaxDepth, json::DuplicateKeys::LastWins); v && v->is_object()) {
        auto st = v->find("status");
        if (st != v->end() && st->is_string() && st->get<std::string>() == "region_redirect") {
            auto outcome = co_await region_redirect(body);
            co_return outcome;
        }
    }
    for (const auto& value : cookies) {
        auto id = session_id_from_cookie(value);
        if (!id) continue;
        bool same = in.temp_session_id && *id == *in.temp_session_id;
        log::at(log::Level::Info, kService, "[Auth] Step4 found session_id in Set-Cookie (same_as_temp:{})", same);
        if (same) continue;
        log::at(log::Level::Info, kService, "[Auth] Step4 using new permanent session_id from Set-Cookie");
        co_return session(std::move(*id));
    }
    if (ok_status(reply->status) && in.temp_session_id) {
        log::at(log::Level::Info, kService, "[Auth] Step4 using promoted temp session_id");
        co_return session(*in.temp_session_id);
    }
    if (auto id = json_session_id(body)) {
        log::at(log::Level::Info, kService, "[Auth] Step4 using session_id from JSON body");
        co_return session(std::move(*id));
    }
    co_return failure(
        fmt::format("No session_id from code exchange. status:{} body:{}", reply->status, body_shape(body)));
}

rt::Task<ExchangeOutcome> exchange_task(ExchangeInput in) {
    if (in.callback.session_id) co_return session(*in.callback.session_id);
    if (in.callback.token) {
        auto outcome = co_await token_exchange(std::move(in));
        co_return outcome;
    }
    if (in.callback.code) {
        auto outcome = co_await code_exchange(std::move(in));
        co_return outcome;
    }
    co_return failure("No code, token, or session_id in callback");
}

// ---- the session check ----

rt::Task<Result<AccountInfo>> is_login_task(ApiContext ctx, std::string web_origin, std::chrono::seconds limit) {
    auto url = native_waf::regional_session_error(ctx, web_origin + "/api/is_login");
    log::at(log::Level::Info, kService, "[Auth] Step5 GET {}", url);
    auto client =
        HttpClient::build({qj_http_client::user_agent(), std::chrono::duration_cast<std::chrono::milliseconds>(limit),
                           false, native_waf::enabled_from_env()});
    if (!client) co_return fail("Client build failed: " + client.error());
    http::Request req{"GET", url, login_headers(ctx.cookie), std::nullopt, std::nullopt, 0};
    auto reply = co_await native_waf::native_waf_pass(*client, std::move(req));
    if (!reply) co_return fail("User info request failed: " + reply.error());
    log::at(log::Level::Info, kService, "[Auth] Step5 status:{}", reply->status);
    if (reply->body_error) co_return fail(*reply->body_error);
    session_expiry::check_response(ctx, reply->status, reply->body, true);
    if (!ok_status(reply->status)) co_return fail(fmt::format("User info HTTP {}", reply->status));
    auto parsed = parse_is_login_response(reply->body);
    if (!parsed) co_return fail("User info parse failed: " + parsed.error());
    if (!parsed->data) co_return fail("No data in is_login response");
    if (!parsed->data->is_login) co_return fail("Session not valid (is_login=false)");
    const auto& d = *parsed->data;
    co_return AccountInfo{d.tarsel_id.value_or(""), d.tarsel_email.value_or(""), d.tarsel_name.value_or("")};
}

// ---- the stand-in's approval ----

http::RedirectDecision stop_at_redirect(const std::vector<std::string>&, const std::string&) {
    return {http::RedirectAction::Stop, {}};
}

// Plays the browser at the stand-in service: its sign-in page approves at once and redirects to the deep link,
// which goes to the attempt's queue as if the desktop had handed it over.
rt::Task<Status> approve_at_stand_in(std::string address, std::chrono::milliseconds limit) {
    auto client = HttpClient::build({qj_http_client::user_agent(), limit, false, stop_at_redirect});
    if (!client) co_return fail(client.error());
    http::Request req{"GET", std::move(address), login_headers(), std::nullopt, limit, 0};
    auto reply = co_await (*client)->send(std::move(req));
    if (!reply) co_return fail(reply.error());
    auto link = http::header(reply->headers, "Location").value_or("");
    if (!link.starts_with("orvantixterminal://"))
        co_return fail(fmt::format("no deep link (status {})", reply->status));
    handle_deep_link(std::move(link));
    co_return Status{};
}

// ---- the start ----

rt::Task<Result<std::string>> start_task(App app, std::string provider) {
    auto auth = app.state->auth;
    if (app.handle.events) app.handle.events->emit("auth:loginStarted", nullptr);
    log::at(log::Level::Info, kCommands, "[Auth] auth_login_start provider:{}", provider);
    auto id = begin_attempt(provider);
    const auto& origin = auth->web_origin();
    std::string url = provider == "azure"
                          ? origin + "/api/login?_from=terminal&json_response=1"
                          : origin + "/api/app_login?provider=" + percent_encode(provider) + "&from=terminal";
    log::at(log::Level::Info, kCommands, "[Auth] Step1 GET {}", url);

    std::optional<std::string> temp;
    Result<std::string> outcome = fail("Login failed");
    auto client = auth_service::build_login_http_client();
    Result<http::Reply> reply = fail(client ? std::string() : client.error());
    if (client) {
        reply = co_await login_get(*client, url, std::nullopt, auth->timings().login_request_limit);
        if (!reply) reply = fail("Request failed: " + reply.error());
    }
    if (!reply) {
        outcome = fail(reply.error());
    } else {
        auto first_cookie = http::header(reply->headers, "Set-Cookie");
        temp = session_id_from_cookie(first_cookie);
        if (temp) log::at(log::Level::Info, kCommands, "[Auth] Got temp session_id");
        Result<AppLoginResponse> parsed = reply->body_error ? Result<AppLoginResponse>(fail(*reply->body_error))
                                                            : parse_app_login_response(reply->body);
        if (!parsed) {
            outcome = fail("Parse failed: " + parsed.error());
        } else if (parsed->status && *parsed->status != 0) {
            outcome = fail(parsed->message.value_or("Login failed"));
        } else if (!parsed->redirect_url && !parsed->redirectUrl) {
            outcome = fail("No redirect_url in response");
        } else {
            std::string address = parsed->redirect_url ? *parsed->redirect_url : *parsed->redirectUrl;
            if (!address.empty() && address.front() == '/') address = origin + address;
            log::at(log::Level::Info, kCommands, "[Auth] Step2 opening browser: {}", utf8::truncate(address, 80));
            outcome = std::move(address);
        }
    }
    auto settled = finish_start(id, outcome.has_value(), outcome ? temp : std::nullopt);
    if (!settled) outcome = fail(settled.error());
    if (!outcome) {
        log::at(log::Level::Warn, kCommands, "[Auth] auth_login_start failed provider:{} error:{}", provider,
                outcome.error());
        co_return outcome;
    }
    log::at(log::Level::Info, kCommands, "[Auth] auth_login_start ok redirect_url:{}", utf8::truncate(*outcome, 80));
    if (self_approved_sign_in()) {
        auto approved = co_await approve_at_stand_in(*outcome, auth->timings().login_request_limit);
        if (approved)
            log::at(log::Level::Info, kCommands, "[Auth] Sign-in approved at the stand-in service by the program");
        else
            log::at(log::Level::Warn, kCommands, "[Auth] Stand-in approval failed error:{}", approved.error());
    }
    co_return outcome;
}

// ---- the wait ----

std::uint64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct WaitState {
    std::uint64_t attempt = 0;
    PendingPart pending;
    std::set<std::string> seen_tokens;
    std::optional<std::string> expected_origin;
    std::optional<std::string> verifier;
    bool primed = false;
    std::chrono::steady_clock::time_point deadline;
};

const std::string kCancelled = "login_cancelled";

// Sections B to D: the callbacks, until a validated sign-in or a failure text.
rt::Task<Result<SignInResult>> wait_loop(std::shared_ptr<AuthService> auth, WaitState* w) {
    auto timings = auth->timings();
    for (;;) {
        auto [what, url] = co_await w->pending.callbacks->next(w->deadline);
        if (what == CallbackQueue::Wait::Closed) co_return fail(kCancelled);
        if (what == CallbackQueue::Wait::TimedOut) co_return fail("Login timed out");
        auto cb = parse_callback(url);
        if (!cb) {
            log::at(log::Level::Warn, kService, "[Auth] Dropping auth callback reason:invalid_url");
            continue;
        }
        if (cb->token && !w->seen_tokens.insert(*cb->token).second) {
            log::at(log::Level::Warn, kService, "[Auth] Dropping auth callback reason:duplicate_token");
            continue;
        }
        if (!w->primed && cb->token && cb->api_host && native_waf::is_regional_host(*cb->api_host, kPrimary) &&
            !auth_service::canonical_origin(*cb->api_host, kPrimary)) {
            w->primed = true;
            auto resolved = co_await region_directory::resolve_origin(*cb->api_host, kPrimary);
            (void)resolved;
            if (!is_current_attempt(w->attempt)) co_return fail(kCancelled);
        }
        auto decision = callback_decision(*cb, w->expected_origin, kPrimary);
        log::at(log::Level::Info, kService,
                "[Auth] Callback attempt:{} provider:{} code:{} token:{} session_id:{} api_host:{} decision:{}",
                w->attempt, cb->provider ? *cb->provider : w->pending.provider, cb->code.has_value(),
                cb->token.has_value(), cb->session_id.has_value(), cb->api_host.value_or("none"), decision.debug());
        if (decision.kind == CallbackDecision::Kind::Drop) continue;
        if (decision.kind == CallbackDecision::Kind::Restart) {
            auto restarted = start_regional_sso(w->attempt, *decision.origin, w->expected_origin, w->verifier);
            if (!restarted) co_return fail(restarted.error());
            w->deadline = std::chrono::steady_clock::now() + timings.login_wait;
            continue;
        }
        ExchangeInput in{*cb,         w->pending.provider, w->pending.temp_session_id, decision.origin,
                         w->verifier, auth->web_origin(),  timings.login_request_limit};
        auto outcome = co_await exchange_callback(std::move(in));
        if (outcome.kind == ExchangeOutcome::Kind::Failure) co_return fail(outcome.value);
        if (outcome.kind == ExchangeOutcome::Kind::RegionRedirect) {
            if (w->expected_origin) co_return fail("Login failed: unexpected region redirect");
            if (!is_current_attempt(w->attempt)) co_return fail(kCancelled);
            auto restarted = start_regional_sso(w->attempt, outcome.value, w->expected_origin, w->verifier);
            if (!restarted) co_return fail(restarted.error());
            w->deadline = std::chrono::steady_clock::now() + timings.login_wait;
            continue;
        }
        // Section D: the new session is checked before it is used.
        if (!is_current_attempt(w->attempt)) co_return fail(kCancelled);
        auto ctx = login_check_context(outcome.value, 0, std::nullopt);
        ctx.api_origin = decision.origin;
        auto info = co_await check_is_login(ctx, auth->web_origin(), timings.is_login_limit);
        if (!info) co_return fail(info.error());
        // The account id names a directory: only a plain single path segment is accepted.
        if (!is_safe_account_id(info->tarsel_id)) co_return fail("Invalid account id");
        if (!is_current_attempt(w->attempt)) co_return fail(kCancelled);
        co_return SignInResult{outcome.value, info->email, info->name, info->tarsel_id, decision.origin, now_ms()};
    }
}

rt::Task<Status> await_task(App app, bool reauth_only) {
    auto auth = app.state->auth;
    log::at(log::Level::Info, kCommands, "[Auth] auth_await_callback waiting reauth_only:{}", reauth_only);
    auto taken = take_pending();
    if (!taken) {
        log::at(log::Level::Info, kCommands, "[Auth] auth_await_callback ended reason:cancelled");
        co_return fail(kCancelled);
    }
    WaitState w;
    w.attempt = taken->id;
    w.pending = std::move(taken->pending);
    w.deadline = std::chrono::steady_clock::now() + auth->timings().login_wait;
    auto result = co_await wait_loop(auth, &w);
    finish_attempt(w.attempt);
    w.pending.callbacks.reset();
    if (!result) {
        if (result.error() == kCancelled) {
            log::at(log::Level::Info, kCommands, "[Auth] auth_await_callback ended reason:cancelled");
            co_return fail(kCancelled);
        }
        log::at(log::Level::Warn, kCommands, "[Auth] auth_await_callback failed error:{}", result.error());
        if (app.handle.events) app.handle.events->emit("auth:loginStatus", json::Value("登录失败: " + result.error()));
        co_return fail(result.error());
    }
    auto done = co_await auth::complete_sign_in(app, std::move(*result), reauth_only);
    co_return done;
}

}  // namespace

rt::Task<ExchangeOutcome> exchange_callback(ExchangeInput in) { return exchange_task(std::move(in)); }

rt::Task<Result<AccountInfo>> check_is_login(ApiContext ctx, std::string web_origin, std::chrono::seconds limit) {
    return is_login_task(std::move(ctx), std::move(web_origin), limit);
}

rt::Task<Result<std::string>> login_start(App app, std::string provider) {
    return start_task(std::move(app), std::move(provider));
}

rt::Task<Status> await_callback(App app, bool reauth_only) { return await_task(std::move(app), reauth_only); }

}  // namespace orv::auth_login
