// Runs the readers of sign-in links on arbitrary bytes: the link on the command line, the callback reader and
// the decision taken on a callback, the log copy of a link, the account-id and origin helpers, and the web
// service's sign-in replies. Besides not crashing: the log copy never shows a credential, a decision never
// trusts an origin other than the callback's own host, and an accepted account id is one plain path segment.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config.hpp"
#include "framework/deep_link.hpp"
#include "services/auth/auth_login.hpp"

namespace {

using namespace orv;
using auth_login::CallbackDecision;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Every credential name in the copy is followed by the redaction mark, or by as much of it as the cut left.
void check_log_copy(std::string_view url) {
    auto copy = auth_login::deep_link_log_copy(url);
    check(copy.size() <= 120);
    constexpr std::string_view kMark = "REDACTED";
    for (std::string_view name : {"session_id=", "token=", "code="}) {
        for (auto at = copy.find(name); at != std::string::npos; at = copy.find(name, at + 1)) {
            auto after = std::string_view(copy).substr(at + name.size(), kMark.size());
            check(kMark.starts_with(after) &&
                  (after.size() == kMark.size() || at + name.size() + after.size() == copy.size()));
        }
    }
}

void check_decision(const auth_login::AuthCallback& cb, const std::optional<std::string>& expected,
                    ServiceEnvironment env) {
    auto d = auth_login::callback_decision(cb, expected, env);
    check(!d.debug().empty());
    switch (d.kind) {
        case CallbackDecision::Kind::Exchange:
            check(cb.session_id || cb.token || cb.code);
            if (cb.api_host)
                check(d.origin == "https://" + *cb.api_host && expected == d.origin);
            else
                check(!d.origin && !expected);
            break;
        case CallbackDecision::Kind::Restart:
            check(cb.api_host && cb.token && !expected && d.origin == "https://" + *cb.api_host);
            break;
        case CallbackDecision::Kind::Drop:
            check(!d.reason.empty() && !d.origin);
            break;
    }
}

void read_callback(const std::string& url) {
    auto cb = auth_login::parse_callback(url);
    if (!cb) return;
    for (auto field : {&cb->code, &cb->state, &cb->provider, &cb->session_id, &cb->token, &cb->api_host})
        check(!*field || !(*field)->empty());
    const std::optional<std::string> expectations[] = {
        std::nullopt, "https://eu." + std::string(default_service_settings().primary_domain),
        cb->api_host ? std::optional<std::string>("https://" + *cb->api_host) : std::nullopt};
    for (const auto& expected : expectations)
        for (auto env : {ServiceEnvironment::primary, ServiceEnvironment::secondary, ServiceEnvironment::none})
            check_decision(*cb, expected, env);
}

void read_account_helpers(const std::string& text) {
    if (auth_login::is_safe_account_id(text)) {
        check(text.find('/') == std::string::npos && text != "." && text != ".." && text.size() <= 128);
        check(auth_login::user_data_key_for(text, std::nullopt) == text);
    }
    if (auto host = auth_login::strip_https_prefix(text)) check(!host->empty() && "https://" + *host == text);
    auto key = auth_login::user_data_key_for("account", text);
    check(key.starts_with("account"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    auto link = framework::deep_link_in_args({"orvantix-terminal", text}, framework::kDeepLinkScheme);
    check(!link || *link == text);
    check(!framework::deep_link_in_args({"orvantix-terminal", text, text}, framework::kDeepLinkScheme));

    check_log_copy(text);
    read_callback(text);
    read_account_helpers(text);
    (void)auth_login::parse_app_login_response(text);
    if (auto r = auth_login::parse_is_login_response(text); r && r->data && r->data->tarsel_id)
        (void)auth_login::is_safe_account_id(*r->data->tarsel_id);
    return 0;
}
