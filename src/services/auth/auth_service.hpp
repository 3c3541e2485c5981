// The signed-in account of the running program: the session id, the account's identity fields, credits,
// the command-line tool's token and the account's own API origin, kept in memory and in `session.json`.
// Every web-service request takes its snapshot (`ApiContext`) from here; every session change takes the
// transition mutex and then the write side of the account lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "env/service_environment.hpp"
#include "utils/api_context.hpp"
#include "utils/http_client.hpp"
#include "utils/service_hosts.hpp"

namespace orv {

// Time values of the account code; tests shorten them.
struct AuthTimings {
    // How long a browser sign-in waits for its callback (again after a regional restart).
    std::chrono::steady_clock::duration login_wait = std::chrono::seconds(180);
    // A fresh-login request is not repeated for the same session within this time.
    std::chrono::steady_clock::duration fresh_login_interval = std::chrono::seconds(600);
    // A token seen accepted is not probed again within this time.
    std::chrono::steady_clock::duration token_verified_for = std::chrono::seconds(1800);
    std::chrono::milliseconds token_probe_limit = std::chrono::seconds(5);
    std::chrono::milliseconds token_mint_limit = std::chrono::seconds(15);
    std::chrono::seconds is_login_limit = std::chrono::seconds(10);
    // Each request of the browser sign-in (start and exchange).
    std::chrono::milliseconds login_request_limit = std::chrono::seconds(30);
};

class AuthService {
public:
    AuthService(std::string web_origin, std::filesystem::path session_path, AuthTimings timings = {});

    const std::string& web_origin() const { return web_origin_; }
    const std::string& default_origin() const { return web_origin_; }
    const std::filesystem::path& session_path() const { return session_path_; }
    // The environment whose hosts the trust tests accept: primary when the web origin is its www origin.
    ServiceEnvironment brand() const { return brand_; }
    AuthTimings timings() const;
    void set_timings(AuthTimings timings);

    // The application handle, filled once (a later call leaves the first in place).
    void set_app_link(AppLink link);
    std::optional<AppLink> app_link() const;

    // ---- account fields ----
    // The snapshot for one web-service call; none while signed out (this is the signed-in test).
    std::optional<ApiContext> api_context() const;
    // True without an API origin, else the trust test of the stored origin.
    bool is_origin_trusted() const;
    // The session id while the stored origin is absent or trusted; ignores the generations.
    std::optional<std::string> session_id() const;
    // The stored origin, trusted or not.
    std::optional<std::string> api_origin() const;
    std::optional<std::string> tarsel_id() const;
    std::optional<std::string> email() const;
    std::optional<std::string> user_name() const;
    std::optional<std::int64_t> credits() const;
    std::optional<std::string> membership_type() const;
    // The command-line tool's token while the stored origin is absent or trusted.
    std::optional<std::string> ovx_token() const;

    // Stores a new session (raising the generation); false, with nothing changed, for an untrusted origin.
    bool set_session(std::string session_id, std::optional<std::string> api_origin);
    void set_tarsel_id(std::string account_id);
    void set_profile(std::string email, std::string user_name);
    void set_user_info(std::string email, std::string user_name) {
        set_profile(std::move(email), std::move(user_name));
    }
    void set_credits(std::int64_t credits, std::string membership_type);
    // Writes `session.json` (nothing while no session id is held); a failure is logged only.
    void persist();
    // Deletes `session.json`, raises the generation and empties every account field.
    void clear();

    // ---- session generations ----
    std::uint64_t session_generation() const { return session_generation_.load(); }
    std::uint64_t expired_generation() const { return expired_generation_.load(); }
    // Under the session read lock: a session id is held and the generation is `generation`.
    bool holds_generation(std::uint64_t generation) const;
    // For a reply that ended the session of `generation`: when that session is still the current one, raises
    // the expired generation to it and returns the value before; none when the reply is stale.
    std::optional<std::uint64_t> mark_expired(std::uint64_t generation);
    bool expired_logout() const { return expired_logout_.load(); }
    void set_expired_logout(bool v) { expired_logout_.store(v); }

    // ---- locks shared with the session changes ----
    rt::AsyncMutex& transition_mutex() { return transition_mutex_; }
    rt::AsyncMutex& session_change_lock() { return transition_mutex_; }
    rt::AsyncRwLock& account_lock() { return account_lock_; }
    // Write access to the account lock (after the transition mutex).
    rt::Task<rt::AsyncRwLock::WriteGuard> account_write();

    // ---- the command-line tool's token ----
    struct VerifiedToken {
        std::string token;
        std::chrono::steady_clock::time_point at;
    };
    rt::AsyncMutex& token_lock() { return token_lock_; }
    std::optional<VerifiedToken> verified_token() const;
    void set_verified_token(std::optional<VerifiedToken> v);
    std::optional<std::string> rejected_token() const;
    void set_rejected_token(std::string token);
    // Stores a minted token while the session of `generation` is still held and not expired; false otherwise.
    bool store_ovx_token_for(std::uint64_t generation, std::string token);
    // Clears the cached token (and the memo of it) when it still equals `token`; true when it did.
    bool clear_ovx_token_if(const std::string& token);
    // Records a fresh-login request for the current generation unless one was made for it within the
    // interval (or one exists for a newer generation); true when the caller should send it.
    bool claim_fresh_login_request();

private:
    template <typename T>
    struct Field {
        mutable std::shared_mutex m;
        std::optional<T> v;
        std::optional<T> get() const {
            std::shared_lock l(m);
            return v;
        }
        void set(std::optional<T> value) {
            std::unique_lock l(m);
            v = std::move(value);
        }
    };

    std::string web_origin_;
    std::filesystem::path session_path_;
    ServiceEnvironment brand_;
    mutable std::mutex timings_m_;
    AuthTimings timings_;

    mutable std::mutex app_m_;
    std::optional<AppLink> app_;

    std::mutex persist_lock_;
    // The session id's lock also guards the generation test.
    mutable std::shared_mutex session_m_;
    std::optional<std::string> session_id_;
    Field<std::string> api_origin_;
    Field<std::string> tarsel_id_;
    Field<std::string> email_;
    Field<std::string> user_name_;
    Field<std::int64_t> credits_;
    Field<std::string> membership_type_;
    Field<std::string> ovx_token_;

    std::atomic<std::uint64_t> session_generation_{1};
    std::atomic<std::uint64_t> expired_generation_{0};
    std::atomic<bool> expired_logout_{false};

    rt::AsyncMutex transition_mutex_;
    rt::AsyncRwLock account_lock_;
    rt::AsyncMutex token_lock_;
    mutable std::mutex verified_m_;
    std::optional<VerifiedToken> verified_;
    mutable std::mutex rejected_m_;
    std::optional<std::string> rejected_;
    std::mutex fresh_m_;
    std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> fresh_login_requested_;

    friend std::shared_ptr<AuthService> auth_restore_session(const std::filesystem::path&, std::string, AuthTimings);
};

// Builds the account service and restores the session saved in `<data dir>/session.json`. Never fails.
std::shared_ptr<AuthService> auth_restore_session(const std::filesystem::path& data_dir, std::string default_origin,
                                                  AuthTimings timings = {});

namespace auth_service {

// Brings the region directory up to date for a restored regional API origin (start-up waits for it).
rt::Task<void> prime_region_directory(std::shared_ptr<AuthService> auth);
// The same refresh, run before each session validation and by the region-resume task.
rt::Task<void> resolve_regional_origin(std::shared_ptr<AuthService> auth);

// The shared web-service client: the firewall-pass redirect rule, the user agent, a whole-request limit;
// "Failed to create HTTP client: {}".
Result<std::shared_ptr<HttpClient>> build_http_client(std::chrono::seconds timeout);
// The same with its own cookie store and no limit of its own (callers give each request one).
Result<std::shared_ptr<HttpClient>> build_cookie_http_client();
// The client of the browser sign-in's requests.
Result<std::shared_ptr<HttpClient>> build_login_http_client();

// Read access to the account lock for as long as the caller's operation runs, or "Not authenticated".
rt::Task<Result<rt::AsyncRwLock::ReadGuard>> require_authenticated(std::shared_ptr<AuthService> auth);

}  // namespace auth_service

namespace auth_login {
// The per-account directory key of the current account: the account id, or id "@" host for a regional
// origin "https://<host>"; none without an account id, or when the id is not a safe single path segment.
std::optional<std::string> user_data_key(const AuthService& auth);
}  // namespace auth_login

}  // namespace orv
