#include "services/mesh/mesh_heartbeat.hpp"

#include "services/mesh/device_proofs.hpp"

namespace orv::mesh_broker {
namespace {

// The refusals of a saved enrolment that does not fit (as the counter step words them).
bool saved_enrolment_refusal(std::string_view text) {
    return text == "Enrollment account mismatch" || text == "Missing enrollment id" ||
           text == "Invalid enrollment counter";
}

}  // namespace

rt::Task<BrokerResult<void>> heartbeat(std::filesystem::path mesh_state, std::string account, const MeshBroker& broker,
                                       bool serving, bool platform_opt_out) {
    auto job = [mesh_state, account, serving, platform_opt_out] {
        return mesh_service::heartbeat_proof(mesh_state, account, serving, platform_opt_out);
    };
    std::expected<json::Ordered, MeshBrokerError> proof = std::unexpected(MeshBrokerError::server("task failed"));
    try {
        proof = co_await rt::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(MeshBrokerError::server(e.what()));
    }
    if (!proof) {
        auto err = std::move(proof.error());
        if (err.kind == MeshBrokerError::Kind::Io) err.invalid_input = saved_enrolment_refusal(err.text);
        co_return std::unexpected(std::move(err));
    }
    // Members in ascending key order, as every broker body.
    json::Value body(*proof);
    auto sent =
        co_await broker.build_request(broker.base_url() + "/api/terminal/mesh/enrollment/heartbeat", std::move(body));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return BrokerResult<void>{};
}

}  // namespace orv::mesh_broker
