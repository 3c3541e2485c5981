/*
 * Holds the signed-in account in memory, mirrors it to a JSON file, and hands out request contexts
 * only while the session is usable. session_m_ ties together the session id, its origin and a
 * generation number that grows with each stored or cleared session; callers pass that number back
 * so a late answer about an old session changes nothing. The account setters update memory first
 * and then call persist(), which rewrites the whole file, and auth_restore_session() reads it
 * back. Where both locks are needed, persist_lock_ is taken before session_m_.
 */
#include "services/auth/auth_service.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "env/region_directory.hpp"
#include "filelog/log.hpp"
#include "paths/paths.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/web_service_request.hpp"

namespace orv {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::auth_service";
constexpr std::string_view kHttps = "https://";

ServiceEnvironment brand_of(const std::string& web_origin) {
    const auto& s = default_service_settings();
    // An exact match on the whole origin, so the bare domain without www, or one with a trailing
    // slash, gives none.
    if (!s.primary_domain.empty() && web_origin == "https://www." + s.primary_domain)
        return ServiceEnvironment::primary;
    return ServiceEnvironment::none;
}

json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

std::optional<std::string> string_key(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> integer_key(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    auto v = json::decode<std::int64_t>(*it);
    if (!v) return std::nullopt;
    return *v;
}

}  // namespace

AuthService::AuthService(std::string web_origin, std::filesystem::path session_path, AuthTimings timings)
    : web_origin_(std::move(web_origin)),
      session_path_(std::move(session_path)),
      brand_(brand_of(web_origin_)),
      timings_(timings) {}

AuthTimings AuthService::timings() const {
    std::lock_guard l(timings_m_);
    return timings_;
}

void AuthService::set_timings(AuthTimings timings) {
    std::lock_guard l(timings_m_);
    timings_ = timings;
}

void AuthService::set_app_link(AppLink link) {
    std::lock_guard l(app_m_);
    // The first link stays; later calls change nothing.
    if (!app_) app_ = std::move(link);
}

std::optional<AppLink> AuthService::app_link() const {
    std::lock_guard l(app_m_);
    return app_;
}

// ---- reads ----

std::optional<ApiContext> AuthService::api_context() const {
    // One shared lock covers the id, origin and generation, which set_session() and clear() change
    // together under the exclusive lock, so a context never pairs one session's cookie with
    // another's origin.
    std::shared_lock l(session_m_);
    auto generation = session_generation_.load();
    // After mark_expired(4), generation 4 yields no context although its id is still stored; the
    // next set_session() moves on to 5, which the mark no longer matches.
    if (generation == expired_generation_.load()) return std::nullopt;
    auto origin = api_origin_.get();
    if (origin && !auth_service::is_trusted_api_origin(*origin, brand_)) return std::nullopt;
    if (!session_id_) return std::nullopt;
    return ApiContext{app_link(), "session_id=" + *session_id_, origin, generation};
}

bool AuthService::is_origin_trusted() const {
    auto origin = api_origin_.get();
    return !origin || auth_service::is_trusted_api_origin(*origin, brand_);
}

std::optional<std::string> AuthService::session_id() const {
    if (!is_origin_trusted()) return std::nullopt;
    std::shared_lock l(session_m_);
    return session_id_;
}

std::optional<std::string> AuthService::api_origin() const { return api_origin_.get(); }
std::optional<std::string> AuthService::tarsel_id() const { return tarsel_id_.get(); }
std::optional<std::string> AuthService::email() const { return email_.get(); }
std::optional<std::string> AuthService::user_name() const { return user_name_.get(); }
std::optional<std::int64_t> AuthService::credits() const { return credits_.get(); }
std::optional<std::string> AuthService::membership_type() const { return membership_type_.get(); }

std::optional<std::string> AuthService::ovx_token() const {
    if (!is_origin_trusted()) return std::nullopt;
    return ovx_token_.get();
}

// ---- writes ----

bool AuthService::set_session(std::string session_id, std::optional<std::string> api_origin) {
    // Checked before anything changes, so a refusal leaves the previous session, its generation
    // and its file as they were.
    if (api_origin && !auth_service::is_trusted_api_origin(*api_origin, brand_)) {
        log::at(log::Level::Warn, kTarget, "[Auth] Refusing session with an untrusted api_origin");
        return false;
    }
    expired_logout_.store(false);
    {
        std::unique_lock l(session_m_);
        // Bumping the number in the same locked step cuts off work begun for the previous session:
        // once 3 becomes 4, store_ovx_token_for() called with 3 returns false.
        session_generation_.fetch_add(1);
        session_id_ = std::move(session_id);
        api_origin_.set(std::move(api_origin));
        ovx_token_.set(std::nullopt);
    }
    // Called after session_m_ is released, because persist() locks it again and the thread that
    // holds it must not relock it.
    persist();
    return true;
}

void AuthService::set_tarsel_id(std::string account_id) {
    tarsel_id_.set(std::move(account_id));
    persist();
}

void AuthService::set_profile(std::string email, std::string user_name) {
    email_.set(std::move(email));
    user_name_.set(std::move(user_name));
    persist();
}

void AuthService::set_credits(std::int64_t credits, std::string membership_type) {
    credits_.set(credits);
    membership_type_.set(std::move(membership_type));
    persist();
}

void AuthService::persist() {
    // Values are read and written under this lock, so an older snapshot cannot overwrite a newer
    // one.
    std::lock_guard p(persist_lock_);
    std::optional<std::string> sid;
    {
        std::shared_lock l(session_m_);
        sid = session_id_;
    }
    // Without a session nothing is written. A persist() that waited behind clear() ends here
    // instead of recreating the deleted file.
    if (!sid) return;
    auto credits = credits_.get();
    json::Value doc = {
        {"api_origin", text_or_null(api_origin_.get())},
        {"credits", credits ? json::Value(*credits) : json::Value(nullptr)},
        {"email", text_or_null(email_.get())},
        {"membership_type", text_or_null(membership_type_.get())},
        {"ovx_token", text_or_null(ovx_token_.get())},
        {"session_id", *sid},
        {"tarsel_id", text_or_null(tarsel_id_.get())},
        {"user_name", text_or_null(user_name_.get())},
    };
    // A failed write is only logged, and memory stays ahead of the file until a later persist()
    // succeeds.
    if (auto written = write_private_file_atomic(session_path_, json::compact(doc)); !written)
        log::at(log::Level::Warn, kTarget, "[Auth] Session persistence failed error:{}", written.error());
}

void AuthService::clear() {
    // Held for the whole wipe, so no save can run between deleting the file and resetting the id.
    std::lock_guard p(persist_lock_);
    ::unlink(session_path_.c_str());
    {
        std::unique_lock l(session_m_);
        session_generation_.fetch_add(1);
        session_id_.reset();
        api_origin_.set(std::nullopt);
    }
    tarsel_id_.set(std::nullopt);
    email_.set(std::nullopt);
    user_name_.set(std::nullopt);
    credits_.set(std::nullopt);
    membership_type_.set(std::nullopt);
    ovx_token_.set(std::nullopt);
}

// ---- generations ----

bool AuthService::holds_generation(std::uint64_t generation) const {
    std::shared_lock l(session_m_);
    // The id is needed too: clearing a session at generation 3 leaves number 4 with no session,
    // and holds_generation(4) must be false.
    return session_id_.has_value() && session_generation_.load() == generation;
}

// Raises the expired mark to the given generation and never lowers it: a failed exchange reloads
// the old mark, and the loop ends once the mark is high enough. The returned old mark tells the
// first caller from later ones: with the mark at 2 and generation 5 current, the first call
// returns 2 and a repeat returns 5. No value means the report concerns a session that is no longer
// held.
std::optional<std::uint64_t> AuthService::mark_expired(std::uint64_t generation) {
    std::shared_lock l(session_m_);
    if (!session_id_ || session_generation_.load() != generation) return std::nullopt;
    auto before = expired_generation_.load();
    while (before < generation && !expired_generation_.compare_exchange_weak(before, generation)) {}
    return before;
}

namespace {

// Works on a raw pointer, so the service must outlive the task.
rt::Task<rt::AsyncRwLock::WriteGuard> write_task(AuthService* auth) {
    auto guard = co_await auth->account_lock().write();
    co_return guard;
}

}  // namespace

rt::Task<rt::AsyncRwLock::WriteGuard> AuthService::account_write() { return write_task(this); }

// ---- token memory ----

std::optional<AuthService::VerifiedToken> AuthService::verified_token() const {
    std::lock_guard l(verified_m_);
    return verified_;
}

void AuthService::set_verified_token(std::optional<VerifiedToken> v) {
    std::lock_guard l(verified_m_);
    verified_ = std::move(v);
}

std::optional<std::string> AuthService::rejected_token() const {
    std::lock_guard l(rejected_m_);
    return rejected_;
}

void AuthService::set_rejected_token(std::string token) {
    std::lock_guard l(rejected_m_);
    rejected_ = std::move(token);
}

bool AuthService::store_ovx_token_for(std::uint64_t generation, std::string token) {
    {
        std::shared_lock l(session_m_);
        // The session lock is held through the store, so set_session() cannot slip in after the
        // check and have the old session's token land on the new one.
        if (!session_id_ || session_generation_.load() != generation || expired_generation_.load() == generation)
            return false;
        ovx_token_.set(token);
    }
    set_verified_token(VerifiedToken{std::move(token), std::chrono::steady_clock::now()});
    persist();
    return true;
}

bool AuthService::clear_ovx_token_if(const std::string& token) {
    {
        std::unique_lock l(ovx_token_.m);
        // Compare and reset happen under the token's own lock, so a newer token stored in the
        // meantime is kept.
        if (!ovx_token_.v || *ovx_token_.v != token) return false;
        ovx_token_.v.reset();
    }
    set_verified_token(std::nullopt);
    persist();
    return true;
}

bool AuthService::claim_fresh_login_request() {
    std::lock_guard l(fresh_m_);
    auto generation = session_generation_.load();
    auto now = std::chrono::steady_clock::now();
    if (fresh_login_requested_) {
        auto [g, at] = *fresh_login_requested_;
        if (g > generation) return false;
        // A refused claim leaves the stored time alone, so the interval runs from the last granted
        // one: with 60 s, claims at 0, 30 and 70 s give yes, no, yes. A newer generation need not
        // wait.
        if (g == generation && now - at < timings().fresh_login_interval) return false;
    }
    fresh_login_requested_.emplace(generation, now);
    return true;
}

// ---- restore ----

std::shared_ptr<AuthService> auth_restore_session(const std::filesystem::path& data_dir, std::string default_origin,
                                                  AuthTimings timings) {
    auto auth = std::make_shared<AuthService>(std::move(default_origin), data_dir / "session.json", timings);
    std::ifstream in(auth->session_path_, std::ios::binary);
    if (!in) return auth;
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = json::parse_strict(ss.str(), json::kMaxDepth, json::DuplicateKeys::LastWins);
    // A missing, malformed or non-object file gives a signed-out service rather than an error.
    if (!parsed || !parsed->is_object()) return auth;
    const auto& doc = *parsed;

    auto origin_it = doc.find("api_origin");
    std::optional<std::string> origin;
    if (origin_it != doc.end() && !origin_it->is_null()) {
        bool ok = false;
        if (origin_it->is_string()) {
            auto s = origin_it->get<std::string>();
            // A regional host is accepted here even when is_trusted_api_origin() says no, but that
            // only lets the session load: api_context() and session_id() stay empty until that
            // check passes.
            ok = auth_service::is_trusted_api_origin(s, auth->brand_) ||
                 (s.starts_with(kHttps) && native_waf::is_regional_host(s.substr(kHttps.size()), auth->brand_));
            if (ok) origin = std::move(s);
        }
        if (!ok) {
            log::at(log::Level::Warn, kTarget, "[Auth] Discarding persisted session with an untrusted api_origin");
            // Returns before any field is copied, so no part of the rejected document is used. The
            // file itself is left in place.
            return auth;
        }
    }
    // Fields are set directly, not through the setters, so loading neither rewrites the file nor
    // advances the generation.
    auth->api_origin_.set(std::move(origin));
    auth->session_id_ = string_key(doc, "session_id");
    auth->tarsel_id_.set(string_key(doc, "tarsel_id"));
    auth->email_.set(string_key(doc, "email"));
    auth->user_name_.set(string_key(doc, "user_name"));
    auth->membership_type_.set(string_key(doc, "membership_type"));
    auth->ovx_token_.set(string_key(doc, "ovx_token"));
    auth->credits_.set(integer_key(doc, "credits"));
    if (auth->session_id_) {
        auto show = [](const std::optional<std::string>& v) { return v ? *v : std::string("none"); };
        log::at(log::Level::Info, kTarget, "[Auth] Restored session from disk tarsel_id:{} email:{} membership:{}",
                show(auth->tarsel_id_.get()), show(auth->email_.get()), show(auth->membership_type_.get()));
    }
    return auth;
}

// ---- service operations ----

namespace auth_service {

namespace {

rt::Task<void> refresh_for_origin(std::shared_ptr<AuthService> auth) {
    auto origin = auth->api_origin();
    // Without an https origin that has something after the scheme there is no host to look up.
    if (!origin || origin->size() <= kHttps.size() || !origin->starts_with(kHttps)) co_return;
    if (is_service_url(*origin)) {
        // The outcome is dropped here and below, so a failed lookup is not reported to the caller.
        bool fetched = co_await region_directory::fetch_with_timeout(auth->brand());
        (void)fetched;
        co_return;
    }
    auto resolved = co_await region_directory::resolve_origin(origin->substr(kHttps.size()), auth->brand());
    (void)resolved;
}

rt::Task<Result<rt::AsyncRwLock::ReadGuard>> require_task(std::shared_ptr<AuthService> auth) {
    auto guard = co_await auth->account_lock().read();
    // Tested after the lock is granted, so a change made by a writer while this waited is seen.
    // The returned guard keeps account writers out for as long as the caller holds it.
    if (!guard || !auth->api_context()) co_return fail("Not authenticated");
    co_return std::move(guard);
}

Result<std::shared_ptr<HttpClient>> build(HttpClient::Options options) {
    auto client = HttpClient::build(std::move(options));
    if (!client) return fail("Failed to create HTTP client: " + client.error());
    return client;
}

}  // namespace

rt::Task<void> prime_region_directory(std::shared_ptr<AuthService> auth) { return refresh_for_origin(std::move(auth)); }

rt::Task<void> resolve_regional_origin(std::shared_ptr<AuthService> auth) {
    return refresh_for_origin(std::move(auth));
}

Result<std::shared_ptr<HttpClient>> build_http_client(std::chrono::seconds timeout) {
    return build({qj_http_client::user_agent(), std::chrono::duration_cast<std::chrono::milliseconds>(timeout), false,
                  native_waf::enabled_from_env()});
}

Result<std::shared_ptr<HttpClient>> build_cookie_http_client() {
    // Passes no timeout, unlike build_http_client().
    return build({qj_http_client::user_agent(), std::nullopt, true, native_waf::enabled_from_env()});
}

Result<std::shared_ptr<HttpClient>> build_login_http_client() { return build_cookie_http_client(); }

rt::Task<Result<rt::AsyncRwLock::ReadGuard>> require_authenticated(std::shared_ptr<AuthService> auth) {
    return require_task(std::move(auth));
}

}  // namespace auth_service

}  // namespace orv
