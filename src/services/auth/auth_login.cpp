/*
 * Keeps a single sign-in attempt in a mutex-guarded slot and carries deep-link URLs to the
 * coroutine that waits for them. begin_attempt() fills the slot, take_pending() gives the waiter
 * the receiving side, and handle_deep_link() pushes through the sender that stays behind. Emptying
 * or replacing the slot destroys that sender, which closes the queue and so ends the wait. The
 * rest starts the regional sign-in with a fresh PKCE pair through a replaceable URL opener, and
 * builds the headers, context and directory key for a session.
 */
#include "services/auth/auth_login.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "core/base64url.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/http_client.hpp"
#include "utils/web_service_request.hpp"

extern char** environ;

namespace orv::auth_login {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::auth_login";

// ---- the slot ----

// The sending end of an attempt's queue: dropping it closes the queue.
class Sender {
public:
    explicit Sender(std::shared_ptr<CallbackQueue> q) : q_(std::move(q)) {}
    // Declaring the moves removes copying, so an attempt's queue has one Sender; a moved-from one
    // holds null and closes nothing.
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
    // Empty once take_pending() has run, while id and sender stay so that the attempt is still
    // current and reachable.
    std::optional<PendingPart> pending;
};

std::mutex g_slot_m;
std::optional<LoginAttempt> g_slot;
std::atomic<std::uint64_t> g_next_id{1};

Status spawn_browser(const std::string& url) {
    // Only web addresses go to the browser, and always as an argument, never through a shell.
    if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("Refusing to open a non-web address");
    // Pointed at the stand-in service, the browser must go where the program's own connections go.
    auto address = browser_address(url);
    std::string program = "xdg-open";
    char* argv[] = {program.data(), address.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so errno is not consulted. Success means only
    // that the helper started.
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return fail("Failed to open the browser: " + os_error_text(rc));
    // Reaps the child when it exits, which would otherwise stay a zombie, without making the
    // caller wait for it.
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
        // The version is read before the queue is checked: a push that lands between the check and
        // the await has then already changed it, so changed(seen) need not wait for another ring.
        // Read afterwards, that push could be slept through.
        auto seen = bell->version();
        {
            std::lock_guard l(*m);
            // Tested before closed and the deadline, so a queued URL is still delivered after
            // either.
            if (!queue->empty()) {
                auto url = std::move(queue->front());
                queue->pop_front();
                co_return std::pair{CallbackQueue::Wait::Url, std::move(url)};
            }
            if (*closed) co_return std::pair{CallbackQueue::Wait::Closed, std::string()};
        }
        // Recomputed on each pass, so rings do not extend the wait: with a deadline 30 s away and
        // a ring after 10 s, the next wait lasts at most 20 s.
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
    // Declared before the lock and so destroyed after it, which closes the dropped queue with
    // g_slot_m already free.
    std::optional<LoginAttempt> dropped;
    std::lock_guard l(g_slot_m);
    if (!g_slot || g_slot->id != id) return fail("login_cancelled");
    if (!succeeded) {
        dropped = std::move(g_slot);
        // A moved-from optional still holds a value; without the reset the old id would keep
        // passing as current.
        g_slot.reset();
        return {};
    }
    // If the waiter has already taken the pending part, the temporary session is discarded and the
    // start still counts as successful.
    if (g_slot->pending && temp_session_id) g_slot->pending->temp_session_id = std::move(temp_session_id);
    return {};
}

Result<TakenAttempt> take_pending() {
    std::lock_guard l(g_slot_m);
    if (!g_slot || !g_slot->pending) return fail("login_cancelled");
    TakenAttempt taken{g_slot->id, std::move(*g_slot->pending)};
    // Only the pending part leaves, so a second call fails while deep links still reach the queue
    // taken here.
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

void handle_deep_link(std::string url) {
    log::at(log::Level::Info, kTarget, "[Auth] Deep link received: {}", deep_link_log_copy(url));
    std::lock_guard l(g_slot_m);
    if (!g_slot) {
        log::at(log::Level::Warn, kTarget, "[Auth] Dropping auth callback reason:no_login_attempt");
        return;
    }
    // Sent under g_slot_m so the attempt cannot be replaced between the check and the push; the
    // order is g_slot_m, then the queue's own mutex.
    g_slot->sender.send(std::move(url));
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
        // Copied out so the opener runs unlocked and may itself call set_url_opener() without
        // deadlock.
        opener = g_opener;
    }
    return opener ? opener(url) : spawn_browser(url);
}

std::string new_code_verifier() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    // 32 bytes are 256 bits, which at 6 bits a character gives 43 characters; an empty result is
    // kept for failure.
    return text::base64url(bytes, sizeof bytes);
}

std::string code_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return text::base64url(digest, sizeof digest);
}

Status start_regional_sso(std::uint64_t attempt, const std::string& origin, std::optional<std::string>& expected_origin,
                          std::optional<std::string>& verifier) {
    if (!is_current_attempt(attempt)) return fail("login_cancelled");
    auto fresh = new_code_verifier();
    if (fresh.empty()) return fail("Could not draw random bytes for the sign-in");
    auto url = origin + "/login_sso?platform=terminal&code_challenge=" + code_challenge(fresh) + "&redirect_url=%2F";
    log::at(log::Level::Info, kTarget, "[Auth] Regional SSO restarted attempt:{} host:{}", attempt,
            strip_https_prefix(origin).value_or(""));
    // The earlier failures leave both outputs untouched, but they stay set if open_url() fails.
    // Only the challenge is in the URL; the verifier stays with the caller.
    expected_origin = origin;
    verifier = std::move(fresh);
    return open_url(url);
}

// ---- the account's directory ----

std::optional<std::string> user_data_key(const AuthService& auth) {
    auto id = auth.tarsel_id();
    // There is no key without an id that is fit to be a path segment, because the key names a
    // directory.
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

}  // namespace orv::auth_login
