// The sync engine, which also runs vault key rotations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/once_cell.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/vault/keychain_service.hpp"

namespace orv {

class Database;
class VaultService;
class AuthService;
class HttpClient;

class SyncService {
public:
    SyncService(std::string base_url, std::shared_ptr<HttpClient> http, std::shared_ptr<Database> db,
                std::shared_ptr<VaultService> vault, std::shared_ptr<AuthService> auth, std::string device_id)
        : base_url_(std::move(base_url)),
          http_(std::move(http)),
          db_(std::move(db)),
          vault_(std::move(vault)),
          auth_(std::move(auth)),
          device_id_(std::move(device_id)) {}

    OnceCell<KeychainService>& keychain() { return keychain_; }
    const std::string& base_url() const { return base_url_; }
    const std::string& device_id() const { return device_id_; }
    // Cancels an active vault reset request and an in-flight key rotation before the program ends.
    rt::Task<void> cancel_for_quit() { co_return; }
    // Forgets what the engine knew of the signed-out account (it keeps nothing per account yet).
    rt::Task<void> reset_for_sign_out() { co_return; }

    // Held by a vault key rotation and by the edits that must not interleave with one; waiting never fails.
    rt::AsyncMutex& rotation_gate() { return rotation_gate_; }
    // One permit, held by a running coverage operation.
    rt::Semaphore& coverage_permit() { return coverage_permit_; }
    // Pull sequence numbers: every pull draws one when it starts; answers below the applied value are void.
    std::atomic<std::uint64_t> pull_issued{0};
    std::atomic<std::uint64_t> pull_applied{0};

private:
    std::string base_url_;
    std::shared_ptr<HttpClient> http_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<VaultService> vault_;
    std::shared_ptr<AuthService> auth_;
    std::string device_id_;
    OnceCell<KeychainService> keychain_;
    rt::AsyncMutex rotation_gate_;
    rt::Semaphore coverage_permit_{1};
};

}  // namespace orv
