// The readers of what the browser sign-in receives from outside: callback links, their log copies, the
// decision on a callback, account ids and the web service's sign-in replies. Kept apart from the attempt
// table and the requests so that they can be built and exercised on their own.
#include <boost/url/parse.hpp>

#include <algorithm>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "services/auth/auth_login.hpp"
#include "utils/service_hosts.hpp"

namespace orv::auth_login {

namespace {

constexpr std::string_view kHttps = "https://";

}  // namespace

std::string deep_link_log_copy(std::string_view url) {
    static constexpr std::string_view names[] = {"session_id", "token", "code"};
    const auto named = [](std::string_view key) {
        return std::ranges::any_of(names, [&](std::string_view n) { return key.ends_with(n); });
    };
    // A name is judged both as written and as the callback reader decodes it, so "%74oken=" is masked too.
    const auto secret = [&](std::string_view key) { return named(key) || named(text::form_decode(key)); };
    std::string out;
    out.reserve(url.size());
    std::size_t key_start = 0;
    for (std::size_t i = 0; i < url.size(); ++i) {
        out.push_back(url[i]);
        if (url[i] == '&' || url[i] == '?' || url[i] == '#') key_start = i + 1;
        if (url[i] != '=') continue;
        if (secret(url.substr(key_start, i - key_start))) {
            out += "REDACTED";
            i = std::min(url.find_first_of("&#", i + 1), url.size()) - 1;
        }
        key_start = i + 1;
    }
    return std::string(utf8::truncate(out, 120));
}

// ---- callbacks ----

std::optional<AuthCallback> parse_callback(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    AuthCallback cb;
    if (!parsed->has_query()) return cb;
    std::string_view query = parsed->encoded_query();
    struct Slot {
        std::string_view name;
        std::optional<std::string>* field;
        bool seen = false;
    };
    Slot slots[] = {{"code", &cb.code},         {"state", &cb.state},
                    {"provider", &cb.provider}, {"session_id", &cb.session_id},
                    {"token", &cb.token},       {"api_host", &cb.api_host}};
    while (true) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        auto name = text::form_decode(pair.substr(0, eq));
        auto value = eq == std::string_view::npos ? std::string() : text::form_decode(pair.substr(eq + 1));
        for (auto& slot : slots) {
            if (slot.seen || name != slot.name) continue;
            slot.seen = true;
            if (!value.empty()) *slot.field = std::move(value);
            break;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return cb;
}

std::string CallbackDecision::debug() const {
    switch (kind) {
        case Kind::Exchange:
            return origin ? "Exchange { origin: Some(\"" + *origin + "\") }" : "Exchange { origin: None }";
        case Kind::Restart:
            return "Restart(\"" + origin.value_or("") + "\")";
        case Kind::Drop:
            break;
    }
    return "Drop(\"" + reason + "\")";
}

CallbackDecision callback_decision(const AuthCallback& cb, const std::optional<std::string>& expected_origin,
                                   ServiceEnvironment env) {
    if (!cb.api_host) {
        if (expected_origin) return CallbackDecision::drop("host_mismatch");
        if (cb.session_id || cb.token || cb.code) return CallbackDecision::exchange(std::nullopt);
        return CallbackDecision::drop("no_credentials");
    }
    auto origin = auth_service::canonical_origin(*cb.api_host, env);
    if (!origin) return CallbackDecision::drop("untrusted_api_host");
    bool token_only = cb.token && !cb.code && !cb.session_id;
    if (!token_only) return CallbackDecision::drop("api_host_without_token");
    if (!expected_origin) return CallbackDecision::restart(*origin);
    if (*expected_origin == *origin) return CallbackDecision::exchange(*origin);
    return CallbackDecision::drop("host_mismatch");
}

// ---- the account's directory ----

std::optional<std::string> strip_https_prefix(std::string_view text) {
    if (!text.starts_with(kHttps) || text.size() == kHttps.size()) return std::nullopt;
    return std::string(text.substr(kHttps.size()));
}

std::string user_data_key_for(std::string_view account_id, const std::optional<std::string>& api_origin) {
    if (api_origin) {
        if (auto host = strip_https_prefix(*api_origin)) return std::string(account_id) + "@" + *host;
    }
    return std::string(account_id);
}

bool is_safe_account_id(std::string_view id) {
    if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

// ---- reply records ----

namespace {

template <typename T>
Status read_optional(const json::Value& obj, const char* key, std::optional<T>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    auto v = json::decode<T>(*it);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
}

Result<json::Value> parse_object(std::string_view body) {
    auto v = json::parse_strict(body);
    if (!v) return fail(v.error());
    if (!v->is_object()) return fail(json::invalid_type(*v, "a map"));
    return v;
}

}  // namespace

Result<AppLoginResponse> parse_app_login_response(std::string_view body) {
    auto v = parse_object(body);
    if (!v) return fail(v.error());
    AppLoginResponse r;
    for (auto s : {read_optional(*v, "message", r.message), read_optional(*v, "status", r.status),
                   read_optional(*v, "redirect_url", r.redirect_url), read_optional(*v, "redirectUrl", r.redirectUrl)})
        if (!s) return fail(s.error());
    return r;
}

Result<IsLoginResponse> parse_is_login_response(std::string_view body) {
    auto v = parse_object(body);
    if (!v) return fail(v.error());
    IsLoginResponse r;
    auto data = v->find("data");
    if (data == v->end() || data->is_null()) return r;
    if (!data->is_object()) return fail(json::invalid_type(*data, "a map"));
    IsLoginData d;
    std::optional<bool> is_login;
    for (auto s :
         {read_optional(*data, "is_login", is_login), read_optional(*data, "tarsel_id", d.tarsel_id),
          read_optional(*data, "tarsel_email", d.tarsel_email), read_optional(*data, "tarsel_name", d.tarsel_name)})
        if (!s) return fail(s.error());
    d.is_login = is_login.value_or(false);
    r.data = std::move(d);
    return r;
}

}  // namespace orv::auth_login
