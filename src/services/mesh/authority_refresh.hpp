// The keys that may log in to an enrolled device, kept in step with the mesh broker: a task that, in cycles
// of at most 30 s, tells the broker the device is alive (the heartbeat) and fetches the key list, keeps the
// list for 90 s in a cache that only a confirmed round may fill, and hands the cache's content to the SSH
// server after every step that can change it. The list is the broker's alone and fails closed: without a
// fresh, confirmed list the server admits nobody.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/mesh_broker/mesh_broker.hpp"

namespace orv {

class MeshService;

// What one heartbeat says about the device: passing trouble, refused for good, or accepted.
enum class AuthorityOutcome { Unreachable, Denied, Confirmed };

// The key list last fetched from the broker and when; a list is valid for the validity period from the start
// of the round that fetched it.
class AuthorityKeyCache {
public:
    using Clock = std::chrono::steady_clock;
    explicit AuthorityKeyCache(std::chrono::milliseconds validity = std::chrono::seconds(90),
                               std::chrono::milliseconds period = std::chrono::seconds(30))
        : validity_(validity), period_(period) {}

    void clear();
    // The list, after clearing it when it has no stamp or has grown stale.
    std::vector<std::string> current(Clock::time_point now);
    // The period without a stamp; else the time left until the list is stale (zero when past), at most the period.
    std::chrono::milliseconds next_sleep(Clock::time_point now) const;
    // One round's results (a running heartbeat counts as unreachable, a running fetch as a passing failure):
    // only a confirmed round adds keys; any fetched list removes the keys it no longer holds.
    std::vector<std::string> update(AuthorityOutcome heartbeat, const mesh_broker::KeyFetch& fetch,
                                    Clock::time_point at);
    const std::vector<std::string>& keys() const { return keys_; }

private:
    bool stale(Clock::time_point at) const;
    std::chrono::milliseconds validity_;
    std::chrono::milliseconds period_;
    std::vector<std::string> keys_;
    std::optional<Clock::time_point> stamp_;
};

namespace mesh_service {

// One heartbeat of the enrolled device; `succeeded` tells the caller whether the broker took it.
rt::Task<AuthorityOutcome> authority_heartbeat(std::shared_ptr<const MeshBroker> broker, std::filesystem::path folder,
                                               std::string account, bool serving, bool platform_opt_out,
                                               std::shared_ptr<bool> succeeded);
// Starts the refresh task for the account and generation of an enable; cancelling the token ends it.
rt::CancelToken start_authority_refresh(std::shared_ptr<MeshService> mesh, std::shared_ptr<MeshBroker> broker,
                                        std::string account, std::uint64_t generation);

}  // namespace mesh_service
}  // namespace orv
