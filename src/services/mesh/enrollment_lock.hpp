// The process-wide enrolment lock: queue writers (the enrolment and the enable completion) hold it shared, so
// any number of cancellations may be written together; every scan of the outbox holds it exclusively, so no
// scan meets a cancellation half written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/mesh_ssh/enrollment_outbox.hpp"

namespace orv::mesh_service {

inline rt::AsyncRwLock& enrollment_lock() {
    static rt::AsyncRwLock lock;
    return lock;
}

}  // namespace orv::mesh_service

namespace orv::mesh_ssh::enrollment_outbox {

// Scans the outbox on the blocking pool under the enrolment lock taken exclusively, released when the scan
// ends. A scan that throws is returned as its failure's text.
rt::Task<Result<std::vector<PendingCancellation>>> run_blocking(std::filesystem::path folder,
                                                                std::string default_origin);

}  // namespace orv::mesh_ssh::enrollment_outbox
