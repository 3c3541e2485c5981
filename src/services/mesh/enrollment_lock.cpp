#include "services/mesh/enrollment_lock.hpp"

namespace orv::mesh_ssh::enrollment_outbox {

rt::Task<Result<std::vector<PendingCancellation>>> run_blocking(std::filesystem::path folder,
                                                                std::string default_origin) {
    auto guard = co_await mesh_service::enrollment_lock().write();
    auto job = [folder = std::move(folder), origin = std::move(default_origin)] { return scan(folder, origin); };
    std::string error;
    try {
        co_return co_await rt::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        error = e.what();
    }
    co_return fail(std::move(error));
}

}  // namespace orv::mesh_ssh::enrollment_outbox
