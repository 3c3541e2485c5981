// The system credential store (the Secret Service over D-Bus, through libsecret): one secret per service
// name and account, stored in the user's default collection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orv::platform {

struct SecretStoreError {
    enum class Kind { NoEntry, Failure };
    Kind kind = Kind::Failure;
    std::string message;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The secret, or NoEntry when nothing is stored.
    virtual std::expected<std::string, SecretStoreError> get(std::string_view service, std::string_view account) = 0;
    // Creates or replaces the secret.
    virtual std::expected<void, SecretStoreError> set(std::string_view service, std::string_view account,
                                                      std::string_view secret) = 0;
    // NoEntry when nothing was stored.
    virtual std::expected<void, SecretStoreError> remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service store of the session bus.
std::shared_ptr<SecretStore> system_secret_store();
// Whether this build talks to the Secret Service at all.
bool secret_store_available();

}  // namespace orv::platform
