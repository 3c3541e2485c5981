// What the mesh screens show when a peer cannot be reached or is to be admitted: the account's devices that
// an SSH access policy can name, and the daemon's control server and relay regions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "services/mesh/mesh_error.hpp"
#include "services/mesh_daemon/local_api.hpp"
#include "services/records/records.hpp"

namespace orv {

class MeshService;

struct MeshDerpRegionView {
    std::int32_t region_id = 0;
    std::string region_code;
    std::string region_name;
    std::optional<std::string> host_name;
    json::Ordered to_json() const;
};

struct MeshDebugInfo {
    std::optional<std::string> control_url;
    std::optional<MeshDerpRegionView> current_derp_region;
    std::vector<MeshDerpRegionView> derp_regions;
    // {"tailscaledVersion":"1.86.4","controlUrl",...,"currentDerpRegion",...,"derpRegions":[...]}.
    json::Ordered to_json() const;
};

namespace mesh_service {

inline constexpr std::string_view kReportedDaemonVersion = "1.86.4";

// The regions of a DERP map ascending by id (ties in the text order of their keys).
std::vector<MeshDerpRegionView> derp_region_views(const mesh_daemon::WireDerpMap& map);
// The region whose code is `code`, or a stand-in view of the bare code.
MeshDerpRegionView current_region(const std::vector<MeshDerpRegionView>& regions, const std::string& code);

// The account's mesh devices from the local host records, this device left out.
rt::Task<MeshResult<std::vector<MeshSshAccessDevice>>> list_ssh_access_devices(std::shared_ptr<MeshService> mesh);
// None while the mesh is not running.
rt::Task<MeshResult<std::optional<MeshDebugInfo>>> debug_info(std::shared_ptr<MeshService> mesh);

}  // namespace mesh_service
}  // namespace orv
