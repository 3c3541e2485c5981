#include "services/auth/auth_login.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/wait.h>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/web_service_request.hpp"

extern char** environ;

namespace orv::auth_login {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::auth_login";
constexpr std::string_view kHttps = "https://";

// ---- the slot ----

// The sending end of an attempt's queue: dropping it closes the queue.
class Sender {
public:
    explicit Sender(std::shared_ptr<CallbackQueue> q) : q_(std::move(q)) {}
    Sender(Sender&& o) noexcept : q_(std::move(o.q_)) {}
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            close();
            q_ = std::move(o.q_);
        }
        return *this;
    }
    ~Sender() { close(); }
    void send(std::string url) const {
        if (q_) q_->push(std::move(url));
    }

private:
    void close() {
        if (q_) std::exchange(q_, nullptr)->close();
    }
    std::shared_ptr<CallbackQueue> q_;
};

struct LoginAttempt {
    std::uint64_t id = 0;
    Sender sender;
    std::optional<PendingPart> pending;
};

std::mutex g_slot_m;
std::optional<LoginAttempt> g_slot;
std::atomic<std::uint64_t> g_next_id{1};

std::string base64url(const unsigned char* data, std::size_t n) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((n * 4 + 2) / 3);
    for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
        if (i + 1 < n) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        if (i + 2 < n) v |= data[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (i + 1 < n) out.push_back(alphabet[(v >> 6) & 63]);
        if (i + 2 < n) out.push_back(alphabet[v & 63]);
    }
    return out;
}

Status spawn_browser(const std::string& url) {
    // Only web addresses go to the browser, and always as an argument, never through a shell.
    if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("Refusing to open a non-web address");
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return fail("Failed to open the browser: " + os_error_text(rc));
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return {};
}

std::mutex g_opener_m;
UrlOpener g_opener;

}  // namespace

// ---- the queue ----

void CallbackQueue::push(std::string url) {
    {
        std::lock_guard l(m_);
        if (closed_) return;
        queue_.push_back(std::move(url));
    }
    bell_.set(bell_.get() + 1);
}

void CallbackQueue::close() {
    {
        std::lock_guard l(m_);
        closed_ = true;
    }
    bell_.set(bell_.get() + 1);
}

namespace {

rt::Task<std::pair<CallbackQueue::Wait, std::string>> next_task(CallbackQueue* q, std::mutex* m,
                                                                std::deque<std::string>* queue, bool* closed,
                                                                rt::Watch<std::uint64_t>* bell,
                                                                std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto seen = bell->version();
        {
            std::lock_guard l(*m);
            if (!queue->empty()) {
                auto url = std::move(queue->front());
                queue->pop_front();
                co_return std::pair{CallbackQueue::Wait::Url, std::move(url)};
            }
            if (*closed) co_return std::pair{CallbackQueue::Wait::Closed, std::string()};
        }
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            co_return std::pair{CallbackQueue::Wait::TimedOut, std::string()};
        auto rang = co_await rt::with_timeout(left, bell->changed(seen));
        if (!rang) co_return std::pair{CallbackQueue::Wait::TimedOut, std::string()};
        (void)q;
    }
}

}  // namespace

rt::Task<std::pair<CallbackQueue::Wait, std::string>> CallbackQueue::next(
    std::chrono::steady_clock::time_point deadline) {
    return next_task(this, &m_, &queue_, &closed_, &bell_, deadline);
}

// ---- the table of sign-in attempts ----

std::uint64_t begin_attempt(std::string provider) {
    auto id = g_next_id.fetch_add(1);
    auto queue = std::make_shared<CallbackQueue>();
    std::optional<LoginAttempt> dropped;
    {
        std::lock_guard l(g_slot_m);
        dropped = std::move(g_slot);
        g_slot.emplace(LoginAttempt{id, Sender(queue), PendingPart{std::move(provider), std::nullopt, queue}});
    }
    return id;
}

Status finish_start(std::uint64_t id, bool succeeded, std::optional<std::string> temp_session_id) {
    std::optional<LoginAttempt> dropped;
    std::lock_guard l(g_slot_m);
    if (!g_slot || g_slot->id != id) return fail("login_cancelled");
    if (!succeeded) {
        dropped = std::move(g_slot);
        g_slot.reset();
        return {};
    }
    if (g_slot->pending && temp_session_id) g_slot->pending->temp_session_id = std::move(temp_session_id);
    return {};
}

Result<TakenAttempt> take_pending() {
    std::lock_guard l(g_slot_m);
    if (!g_slot || !g_slot->pending) return fail("login_cancelled");
    TakenAttempt taken{g_slot->id, std::move(*g_slot->pending)};
    g_slot->pending.reset();
    return taken;
}

bool is_current_attempt(std::uint64_t id) {
    std::lock_guard l(g_slot_m);
    return g_slot && g_slot->id == id;
}

void finish_attempt(std::uint64_t id) {
    std::optional<LoginAttempt> dropped;
    std::lock_guard l(g_slot_m);
    if (g_slot && g_slot->id == id) {
        dropped = std::move(g_slot);
        g_slot.reset();
    }
}

void cancel_attempt() {
    std::optional<LoginAttempt> dropped;
    {
        std::lock_guard l(g_slot_m);
        dropped = std::move(g_slot);
        g_slot.reset();
    }
    if (dropped) log::at(log::Level::Info, kTarget, "[Auth] Login attempt cancelled attempt:{}", dropped->id);
}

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

void handle_deep_link(std::string url) {
    log::at(log::Level::Info, kTarget, "[Auth] Deep link received: {}", deep_link_log_copy(url));
    std::lock_guard l(g_slot_m);
    if (!g_slot) {
        log::at(log::Level::Warn, kTarget, "[Auth] Dropping auth callback reason:no_login_attempt");
        return;
    }
    g_slot->sender.send(std::move(url));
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

// ---- the regional restart ----

void set_url_opener(UrlOpener opener) {
    std::lock_guard l(g_opener_m);
    g_opener = std::move(opener);
}

Status open_url(const std::string& url) {
    UrlOpener opener;
    {
        std::lock_guard l(g_opener_m);
        opener = g_opener;
    }
    return opener ? opener(url) : spawn_browser(url);
}

std::string new_code_verifier() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return base64url(bytes, sizeof bytes);
}

std::string code_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

Status start_regional_sso(std::uint64_t attempt, const std::string& origin, std::optional<std::string>& expected_origin,
                          std::optional<std::string>& verifier) {
    if (!is_current_attempt(attempt)) return fail("login_cancelled");
    auto fresh = new_code_verifier();
    if (fresh.empty()) return fail("Could not draw random bytes for the sign-in");
    auto url = origin + "/login_sso?platform=terminal&code_challenge=" + code_challenge(fresh) + "&redirect_url=%2F";
    log::at(log::Level::Info, kTarget, "[Auth] Regional SSO restarted attempt:{} host:{}", attempt,
            strip_https_prefix(origin).value_or(""));
    expected_origin = origin;
    verifier = std::move(fresh);
    return open_url(url);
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

std::optional<std::string> user_data_key(const AuthService& auth) {
    auto id = auth.tarsel_id();
    if (!id || !is_safe_account_id(*id)) return std::nullopt;
    return user_data_key_for(*id, auth.api_origin());
}

// ---- request helpers ----

ApiContext login_check_context(std::string session_id, std::uint64_t generation, std::optional<AppLink> app) {
    return ApiContext{std::move(app), "session_id=" + session_id, std::nullopt, generation};
}

http::Headers login_headers(std::optional<std::string> cookie) {
    http::Headers h;
    auto put = [&](std::string name, std::string value) {
        if (http::is_valid_header_value(value)) h.emplace_back(std::move(name), std::move(value));
    };
    put("User-Agent", qj_http_client::user_agent());
    put("Accept", "application/json");
    if (cookie) put("Cookie", std::move(*cookie));
    return h;
}

std::optional<std::string> session_id_from_cookie(std::optional<std::string_view> set_cookie) {
    if (!set_cookie || !http::is_visible_ascii(*set_cookie)) return std::nullopt;
    return native_waf::session_id_from_cookie(set_cookie);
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
