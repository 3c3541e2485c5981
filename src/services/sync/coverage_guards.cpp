#include "services/sync/coverage_guards.hpp"

#include "services/store/database.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::vault_coverage {

rt::Task<Status> ensure_no_resume_required(std::shared_ptr<SyncService> sync) {
    auto& permit = sync->coverage_permit();
    if (!permit.try_acquire()) co_return fail("COVERAGE_BUSY");
    rt::SemaphorePermit release{permit};
    if (!sync->vault() || !co_await sync->vault()->is_not_locked()) co_return Status{};
    auto job = [db = sync->db()]() -> Status {
        auto operation = db->get_setting("coverage_operation_v1");
        if (!operation) return fail(std::move(operation.error()));
        if (operation->has_value()) return fail("COVERAGE_RESUME_REQUIRED");
        return {};
    };
    co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace orv::vault_coverage
