// The process-wide enrolment lock: enrolment, the mesh service's outbox work and the outbox scan of the
// security-events command run one at a time under it.
#pragma once

#include "core/sync.hpp"

namespace orv::mesh_service {

inline rt::AsyncMutex& enrollment_lock() {
    static rt::AsyncMutex lock;
    return lock;
}

}  // namespace orv::mesh_service
