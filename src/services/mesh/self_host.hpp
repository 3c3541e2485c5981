// This device's own host record: published through cloud sync so that the account's other devices list it
// and trust its key, mirrored into the local hosts table, and never re-created while the user is deleting it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "paths/paths.hpp"
#include "services/sync_wire/sync_wire_host.hpp"

namespace orv {

class MeshService;

enum class SelfPushOutcome { Published, PendingDelete, NotPublished };

namespace mesh_service {

inline constexpr std::string_view kMeshHostType = "orvantix-mesh";

struct SelfHostInputs {
    std::string label_fallback;
    std::string address;
    std::optional<std::string> device_id;
    bool accepting_incoming = false;
};

// What a running mesh publishes itself with (the label fallback: the self label, else the MagicDNS name, else
// the address); none while the mesh is not running.
std::optional<SelfHostInputs> running_self_inputs(MeshService& mesh);

rt::Task<SelfPushOutcome> self_push(std::shared_ptr<MeshService> mesh, SelfHostInputs in);
// After a vault unlock: the self push that met the locked vault runs again while the mesh runs; nothing
// otherwise.
rt::Task<void> self_push_after_unlock(std::shared_ptr<MeshService> mesh);
// The record as it would be pushed now (blocking file and database reads).
Result<WireHost> build_self_wire_host(MeshService& mesh, const SelfHostInputs& in, bool serving,
                                      std::uint64_t serving_ts);

}  // namespace mesh_service
}  // namespace orv
