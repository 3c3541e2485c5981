// The private mesh of the user's devices.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "paths.hpp"

namespace orv {

class SyncService;
class Database;

class MeshService {
public:
    MeshService(std::shared_ptr<Paths> paths, std::shared_ptr<SyncService> sync, std::shared_ptr<Database> db)
        : paths_(std::move(paths)), sync_(std::move(sync)), db_(std::move(db)) {}

    // Stops the mesh daemon (nothing runs until the mesh exists).
    rt::Task<void> shutdown_sidecar() { co_return; }
    // Live inbound sessions of the mesh SSH server (none runs until the mesh exists).
    std::size_t live_session_count() const { return 0; }

    const std::shared_ptr<Paths>& paths() const { return paths_; }
    // The sync engine, which the service may lack (tests, a build without sync).
    const std::shared_ptr<SyncService>& sync() const { return sync_; }
    // Whole mesh operations (enable, disable, incoming access, identity reset) run one at a time under it.
    rt::AsyncMutex& op_lock() { return op_lock_; }
    // Raised by one on every account switch and sign-out clean-up of the mesh; read without a lock, before and
    // after a wait, to tell that the account moved meanwhile.
    std::uint64_t account_generation() const { return account_generation_.load(); }
    void advance_account_generation() { account_generation_.fetch_add(1); }

private:
    std::shared_ptr<Paths> paths_;
    std::shared_ptr<SyncService> sync_;
    std::shared_ptr<Database> db_;
    rt::AsyncMutex op_lock_;
    std::atomic<std::uint64_t> account_generation_{0};
};

}  // namespace orv
