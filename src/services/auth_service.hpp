// The signed-in account. Sign-in, the session file and the web-service client arrive with account access;
// until then no account is ever known.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {

class AuthService {
public:
    explicit AuthService(std::string default_origin) : default_origin_(std::move(default_origin)) {}

    // The signed-in account's id, absent before sign-in.
    std::optional<std::string> tarsel_id() const {
        std::lock_guard l(m_);
        return account_id_;
    }
    std::optional<std::string> api_origin() const {
        std::lock_guard l(m_);
        return api_origin_;
    }
    const std::string& default_origin() const { return default_origin_; }

private:
    std::string default_origin_;
    mutable std::mutex m_;
    std::optional<std::string> account_id_;
    std::optional<std::string> api_origin_;
};

// The web-service HTTP client shared by the sync service.
class HttpClient {
public:
    explicit HttpClient(std::chrono::seconds timeout) : timeout_(timeout) {}
    std::chrono::seconds timeout() const { return timeout_; }

private:
    std::chrono::seconds timeout_;
};

// Restores the account session saved in `<data dir>/session.json`.
std::shared_ptr<AuthService> auth_restore_session(const std::filesystem::path& data_dir, std::string default_origin);

namespace auth_service {
// Refreshes the region directory when the restored session's API origin needs it.
rt::Task<void> prime_region_directory(std::shared_ptr<AuthService> auth);
Result<std::shared_ptr<HttpClient>> build_http_client(std::chrono::seconds timeout);
}  // namespace auth_service

namespace auth_login {
// The per-account directory key: the account id, or id "@" origin-without-"https://" for a regional origin.
std::optional<std::string> user_data_key(const AuthService& auth);
}  // namespace auth_login

}  // namespace orv
