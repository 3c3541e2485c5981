// The queues of registry edits the service has not confirmed yet: identity and group changes kept as the
// actions to send, and snippet saves kept as the snippet to send. Draining pushes each entry alone and drops
// it only while it still holds what was pushed.
#pragma once

#include <memory>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {

class SyncService;

namespace vault_coverage {

// The first failure stops the drain and is returned as its text.
rt::Task<Status> drain_entity_queue(std::shared_ptr<SyncService> sync);

}  // namespace vault_coverage
}  // namespace orv
