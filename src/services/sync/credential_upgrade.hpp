// Seals the host and identity credentials whose cloud copy is still in the clear: the records an older
// version synced before credentials were sealed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "services/sync/sync_error.hpp"
#include "services/sync_wire/sync_wire_response.hpp"

namespace orv {

class SyncService;

namespace sync_service {

struct UpgradeCounts {
    std::size_t hosts = 0;
    std::size_t identities = 0;
    bool operator==(const UpgradeCounts&) const = default;
};

enum class GenerationDecision { Current, Rotating, Changed };
std::string_view decision_name(GenerationDecision d);

// How one pull answer relates to the local vault: its decision, and whether its vault id matches ours.
struct AnswerGeneration {
    GenerationDecision decision = GenerationDecision::Current;
    bool matches = true;
};
AnswerGeneration answer_generation(const SyncActionResult::Pull& pull, const std::optional<std::string>& local_id);

// Ends with (0, 0) while the vault is locked, nothing local is plain, the cloud answer belongs to another
// generation or the account changed. A sealed host is written back pending, so a failed push leaves it
// queued; a sealed identity is queued in the entity queue before it is written back, and leaves the queue
// once the push took it.
rt::Task<SyncResult<UpgradeCounts>> upgrade_plaintext_credentials(std::shared_ptr<SyncService> sync,
                                                                  std::string auth_token);

}  // namespace sync_service
}  // namespace orv
