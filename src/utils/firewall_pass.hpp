// The firewall-pass layer: the one road by which every web-service request leaves the program. A request
// that carries the account's credentials to a web-service host gets a short-lived pass from the service
// (cached per origin and cookie), and is refused outright when it goes to a regional host the session
// cannot vouch for. It also holds the redirect rule of every client that carries web-service traffic.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "utils/api_context.hpp"
#include "utils/http_client.hpp"
#include "utils/service_hosts.hpp"

namespace orv::native_waf {

inline constexpr std::string_view kPassHeader = "x-orvantix-native-pass";
inline constexpr std::string_view kPassPath = "/api/native-waf/pass";
inline constexpr std::string_view kRegionalPaused = "regional-session-paused:";
inline constexpr std::size_t kMaxPassBody = 4096;
inline constexpr std::chrono::seconds kPassFetchLimit{5};
inline constexpr std::size_t kMaxRedirectChain = 10;

// The switch ORVTERMINAL_NATIVE_WAF, read now: off only when it holds exactly "0".
bool switch_on();
// The redirect rule of a new web-service client, with the switch as it reads now.
http::RedirectPolicy enabled_from_env();
// One redirect decision (see the rule in native_waf.cpp).
http::RedirectDecision redirect_policy(bool switch_on, const std::vector<std::string>& chain,
                                       const std::string& target);

// https, default port, no user or password, a path beginning "/api/", and a service host.
bool pass_eligible(std::string_view url);
bool is_base64url(std::string_view text);
// Ten digits, "-", 43 characters of the URL-safe base64 alphabet.
bool is_pass_token(std::string_view text);

using PassKey = std::array<std::uint8_t, 32>;
// SHA-256 of the origin, a line feed and the whole Cookie value.
PassKey pass_key(std::string_view origin, std::string_view cookie);

struct PassLifetimes {
    std::chrono::steady_clock::duration token = std::chrono::seconds(240);
    std::chrono::steady_clock::duration failure = std::chrono::seconds(15);
    std::size_t max_entries = 16;
};

// The process-wide memory of pass fetches: a token lives 240 s, a failed fetch 15 s; at most 16 entries.
class PassCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Lifetimes = PassLifetimes;
    // What a lookup finds: nothing usable, a remembered failure, or a token.
    struct Lookup {
        bool cached = false;
        std::optional<std::string> token;
    };

    explicit PassCache(Lifetimes lifetimes = {}, Clock clock = {});

    Lookup cached_pass(const PassKey& key) const;
    // Records one fetch's outcome (a token, or none for a failure); returns what the request should carry.
    std::optional<std::string> store_pass(const PassKey& key, std::optional<std::string> token);
    std::size_t size() const;
    void clear();

private:
    struct Entry {
        std::optional<std::string> token;
        std::chrono::steady_clock::time_point expires_at;
    };
    std::chrono::steady_clock::time_point now() const;

    Lifetimes lifetimes_;
    Clock clock_;
    mutable std::mutex m_;
    std::map<PassKey, Entry> entries_;
};

PassCache& pass_cache();

// The URL to request for a call made with `ctx`: unchanged without an API origin; moved onto that origin
// while it is trusted for either environment; otherwise the marker "regional-session-paused:".
std::string regional_session_error(const ApiContext& ctx, std::string_view url);

// The first `session_id=([^;,\s]+)` in the text.
std::optional<std::string> session_id_from_cookie(std::optional<std::string_view> text);

// Sends the request through `client` after the credential gate and the pass; the reply or the transport
// error text. It never inspects or retries the reply.
rt::Task<Result<http::Reply>> native_waf_pass(std::shared_ptr<const HttpClient> client, http::Request request);

}  // namespace orv::native_waf
