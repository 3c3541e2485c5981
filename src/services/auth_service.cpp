/*
 * Creates the account and HTTP client objects, and derives a per-account key that keeps the same
 * id on different origins apart.
 */
#include "services/auth_service.hpp"

namespace orv {

std::shared_ptr<AuthService> auth_restore_session(const std::filesystem::path&, std::string default_origin) {
    return std::make_shared<AuthService>(std::move(default_origin));
}

namespace auth_service {

rt::Task<void> prime_region_directory(std::shared_ptr<AuthService>) { co_return; }

Result<std::shared_ptr<HttpClient>> build_http_client(std::chrono::seconds timeout) {
    return std::make_shared<HttpClient>(timeout);
}

}  // namespace auth_service

namespace auth_login {

std::optional<std::string> user_data_key(const AuthService& auth) {
    auto id = auth.tarsel_id();
    if (!id) return std::nullopt;
    auto origin = auth.api_origin();
    constexpr std::string_view https = "https://";
    // The size test keeps a bare scheme from giving a key that ends in "@"; id "u1" with host "eu"
    // behind the scheme gives "u1@eu".
    if (origin && origin->starts_with(https) && origin->size() > https.size())
        return *id + "@" + origin->substr(https.size());
    return id;
}

}  // namespace auth_login
}  // namespace orv
