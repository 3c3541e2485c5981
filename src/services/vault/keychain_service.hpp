// The system credential store entry that remembers the vault password: one entry per account, service name
// the application identifier followed by ".vault", account the signed-in account id read at each call.
// Every operation blocks on the store: run it on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "paths/paths.hpp"
#include "platform/secret_store.hpp"

namespace orv {

class VaultService;
namespace vault {
struct VaultMeta;
}

inline constexpr std::string_view kAppIdentifier = "ai.lumeqard.orvantix.terminal";
inline constexpr std::string_view kKeychainService = "ai.lumeqard.orvantix.terminal.vault";
inline constexpr std::string_view kNoActiveUser = "no active user — log in before touching the keychain";

class KeychainService {
public:
    explicit KeychainService(std::shared_ptr<Paths> paths,
                             std::shared_ptr<platform::SecretStore> store = platform::system_secret_store())
        : paths_(std::move(paths)), store_(std::move(store)) {}

    // The account the entry belongs to; "no active user — ..." before sign-in.
    struct Entry {
        std::string service;
        std::string account;
    };
    Result<Entry> entry() const;
    // The remembered password, or none (every failure gives none).
    std::optional<std::string> get_password() const;
    Status set_password(std::string_view password) const;
    // A missing entry or a missing account is no error.
    Status delete_password() const;

private:
    std::shared_ptr<Paths> paths_;
    std::shared_ptr<platform::SecretStore> store_;
};

namespace keychain_service {

std::optional<std::string> remembered_password(const KeychainService& keychain);
bool has_remembered_password(const KeychainService& keychain);
// Remembers the password only when it opens the vault that is unlocked now.
Status remember_current_password(std::string password, const VaultService& vault, const KeychainService& keychain);
// A password: remember it; none: forget the remembered one.
Status store_or_forget(std::optional<std::string> password, const KeychainService& keychain);
Status remember_or_forget(std::string password, bool remember, const KeychainService& keychain);

}  // namespace keychain_service

// Deletes a remembered password that no longer proves the given generation; true when it did.
Result<bool> forget_dead_remembered_password(const vault::VaultMeta& meta, const KeychainService& keychain);
// The remembered password when it proves the given generation, else none.
std::optional<std::string> remembered_password_if_current(const vault::VaultMeta& meta,
                                                          const KeychainService& keychain);

}  // namespace orv
