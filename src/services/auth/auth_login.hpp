// The browser sign-in: the one login attempt in progress and the queue through which deep-link callbacks
// reach the waiting command; reading and deciding callbacks; the regional restart with PKCE; exchanging a
// callback for a session and checking it with the web service; the per-account directory key.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "env/service_environment.hpp"
#include "utils/api_context.hpp"
#include "utils/http_client.hpp"

namespace orv {

struct App;
class AuthService;

namespace auth_login {

// ---- the table of sign-in attempts ----

// An unbounded queue of callback URLs. Closing it (when its attempt is dropped) wakes the waiter, which
// still reads what was queued before.
class CallbackQueue {
public:
    enum class Wait { Url, Closed, TimedOut };

    void push(std::string url);
    void close();
    // The next URL; Closed once closed and drained; TimedOut at the deadline.
    rt::Task<std::pair<Wait, std::string>> next(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex m_;
    std::deque<std::string> queue_;
    bool closed_ = false;
    rt::Watch<std::uint64_t> bell_{0};
};

struct PendingPart {
    std::string provider;
    std::optional<std::string> temp_session_id;
    std::shared_ptr<CallbackQueue> callbacks;
};

struct TakenAttempt {
    std::uint64_t id = 0;
    PendingPart pending;
};

// A new attempt replaces (and drops) whatever the slot held; ids start at 1 and are never reused in a run.
std::uint64_t begin_attempt(std::string provider);
// Settles a start: "login_cancelled" when the slot no longer holds the attempt; a failed start drops it; a
// successful one stores its temporary session while the pending part is still in the slot.
Status finish_start(std::uint64_t id, bool succeeded, std::optional<std::string> temp_session_id);
// Moves the pending part out of the slot; "login_cancelled" when there is none.
Result<TakenAttempt> take_pending();
bool is_current_attempt(std::uint64_t id);
// Empties the slot when it holds this attempt.
void finish_attempt(std::uint64_t id);
inline void clear_attempt(std::uint64_t id) { finish_attempt(id); }
// Empties the slot; logs the cancelled attempt's id when there was one.
void cancel_attempt();
// Hands a deep-link URL to the attempt in progress (dropped, with a warning, when there is none).
void handle_deep_link(std::string url);
// The log copy of a deep link: values after "token=", "code=" and "session_id=" replaced by "REDACTED", cut
// to 120 bytes at a character boundary.
std::string deep_link_log_copy(std::string_view url);

// ---- callbacks ----

struct AuthCallback {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> provider;
    std::optional<std::string> session_id;
    std::optional<std::string> token;
    std::optional<std::string> api_host;
};

// The first value of each key, form-decoded; an empty value reads as absent; none for a non-absolute URL.
std::optional<AuthCallback> parse_callback(std::string_view url);

struct CallbackDecision {
    enum class Kind { Exchange, Restart, Drop };
    Kind kind = Kind::Drop;
    std::optional<std::string> origin;  // Exchange: absent means the default web origin; Restart: the origin
    std::string reason;                 // Drop

    static CallbackDecision exchange(std::optional<std::string> origin) {
        return {Kind::Exchange, std::move(origin), {}};
    }
    static CallbackDecision restart(std::string origin) { return {Kind::Restart, std::move(origin), {}}; }
    static CallbackDecision drop(std::string reason) { return {Kind::Drop, std::nullopt, std::move(reason)}; }
    // `Exchange { origin: None }`, `Exchange { origin: Some("...") }`, `Restart("...")`, `Drop("...")`.
    std::string debug() const;
    bool operator==(const CallbackDecision&) const = default;
};

CallbackDecision callback_decision(const AuthCallback& cb, const std::optional<std::string>& expected_origin,
                                   ServiceEnvironment env);

// ---- the regional restart ----

using UrlOpener = std::function<Status(const std::string& url)>;
// Replaces how URLs are opened in the system browser (the desktop layer installs its opener; tests a fake).
void set_url_opener(UrlOpener opener);
Status open_url(const std::string& url);

// base64url without padding of 32 random bytes, and its S256 challenge.
std::string new_code_verifier();
std::string code_challenge(std::string_view verifier);

// Sends the browser to the origin's "/login_sso" page with a new PKCE challenge and remembers the origin and
// the verifier; "login_cancelled" when the attempt is no longer current, or the opener's error text.
Status start_regional_sso(std::uint64_t attempt, const std::string& origin, std::optional<std::string>& expected_origin,
                          std::optional<std::string>& verifier);

// ---- the account's directory ----

std::string user_data_key_for(std::string_view account_id, const std::optional<std::string>& api_origin);
// A non-empty single path segment of letters, digits, ".", "_" and "-", not "." or "..", at most 128 bytes.
bool is_safe_account_id(std::string_view account_id);
std::optional<std::string> strip_https_prefix(std::string_view text);

// ---- requests of the sign-in ----

// A context for checking a new session: the cookie, the given generation and handle, no API origin.
ApiContext login_check_context(std::string session_id, std::uint64_t generation, std::optional<AppLink> app);
inline ApiContext context_for_session(std::string session_id) {
    return login_check_context(std::move(session_id), 0, std::nullopt);
}
// User-Agent, Accept "application/json" and the cookie when given; a value with a control character is left out.
http::Headers login_headers(std::optional<std::string> cookie = std::nullopt);
std::optional<std::string> session_id_from_cookie(std::optional<std::string_view> set_cookie);

struct AppLoginResponse {
    std::optional<std::string> message;
    std::optional<std::int32_t> status;
    std::optional<std::string> redirect_url;
    std::optional<std::string> redirectUrl;
};
struct IsLoginData {
    bool is_login = false;
    std::optional<std::string> tarsel_id;
    std::optional<std::string> tarsel_email;
    std::optional<std::string> tarsel_name;
};
struct IsLoginResponse {
    std::optional<IsLoginData> data;
};
Result<AppLoginResponse> parse_app_login_response(std::string_view body);
Result<IsLoginResponse> parse_is_login_response(std::string_view body);

struct AccountInfo {
    std::string tarsel_id;
    std::string email;
    std::string name;
};
// GET /api/is_login for the context's session (on its regional origin when it has one).
rt::Task<Result<AccountInfo>> check_is_login(ApiContext ctx, std::string web_origin,
                                             std::chrono::seconds limit = std::chrono::seconds(10));

struct ExchangeOutcome {
    enum class Kind { Session, RegionRedirect, Failure };
    Kind kind = Kind::Failure;
    std::string value;  // the session id, the region's origin, or the failure text
};
struct ExchangeInput {
    AuthCallback callback;
    std::string attempt_provider;
    std::optional<std::string> temp_session_id;
    std::optional<std::string> origin;  // the decision's origin
    std::optional<std::string> verifier;
    std::string web_origin;
    std::chrono::milliseconds limit = std::chrono::seconds(30);
};
rt::Task<ExchangeOutcome> exchange_callback(ExchangeInput in);

// What a successful wait hands to the sign-in completion.
struct SignInResult {
    std::string session_id;
    std::string email;
    std::string user_name;
    std::string tarsel_id;
    std::optional<std::string> api_origin;
    std::uint64_t login_at = 0;
};

// `auth_login_start`: begins an attempt and returns the sign-in address for the browser.
rt::Task<Result<std::string>> login_start(App app, std::string provider);
// `auth_await_callback`: waits for the callback, exchanges and validates it, and completes the sign-in.
rt::Task<Status> await_callback(App app, bool reauth_only);

}  // namespace auth_login

}  // namespace orv
