#include "services/mesh/mesh_diagnostics.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "filelog/log.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "services/store/database.hpp"

namespace orv {
namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::mesh_service";

json::Ordered optional_text(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(); }

std::unexpected<MeshError> policy_error(std::string reason) {
    return std::unexpected(MeshError::of(MeshError::Kind::AccessPolicy, std::move(reason)));
}

}  // namespace

json::Ordered MeshDerpRegionView::to_json() const {
    json::Ordered o = json::Ordered::object();
    o["regionId"] = region_id;
    o["regionCode"] = region_code;
    o["regionName"] = region_name;
    o["hostName"] = optional_text(host_name);
    return o;
}

json::Ordered MeshDebugInfo::to_json() const {
    json::Ordered o = json::Ordered::object();
    o["tailscaledVersion"] = std::string(mesh_service::kReportedDaemonVersion);
    o["controlUrl"] = optional_text(control_url);
    o["currentDerpRegion"] = current_derp_region ? current_derp_region->to_json() : json::Ordered();
    json::Ordered regions = json::Ordered::array();
    for (const auto& r : derp_regions) regions.push_back(r.to_json());
    o["derpRegions"] = std::move(regions);
    return o;
}

namespace mesh_service {

std::vector<MeshDerpRegionView> derp_region_views(const mesh_daemon::WireDerpMap& map) {
    std::vector<MeshDerpRegionView> out;
    if (!map.regions) return out;
    for (const auto& [key, region] : *map.regions) {
        MeshDerpRegionView v{region.region_id, region.region_code, region.region_name, std::nullopt};
        if (region.nodes && !region.nodes->empty()) v.host_name = region.nodes->front().host_name;
        out.push_back(std::move(v));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.region_id < b.region_id; });
    return out;
}

MeshDerpRegionView current_region(const std::vector<MeshDerpRegionView>& regions, const std::string& code) {
    for (const auto& r : regions)
        if (r.region_code == code) return r;
    return MeshDerpRegionView{0, code, "", std::nullopt};
}

rt::Task<MeshResult<std::vector<MeshSshAccessDevice>>> list_ssh_access_devices(std::shared_ptr<MeshService> mesh) {
    const auto generation = mesh->account_generation();
    auto account = mesh->paths()->current_account_id();
    if (!account) co_return std::unexpected(MeshError::of(MeshError::Kind::AccountChanged));
    auto guard = co_await mesh->op_lock().lock();
    if (!guard) co_return std::unexpected(MeshError::io("Mesh operation cancelled"));
    if (auto bound = check_account_binding(*mesh, *account, generation); !bound)
        co_return std::unexpected(bound.error());
    auto db = mesh->db();
    if (!db) co_return policy_error("Device list unavailable");
    const auto folder = mesh_state_dir(*mesh->paths());
    auto job = [db, folder, owner = *account]() -> Result<std::vector<MeshSshAccessDevice>> {
        auto devices = db->list_mesh_hosts(owner);
        if (!devices) return devices;
        if (auto own = mesh_ssh::identity::read_whole_file(folder / mesh_ssh::identity::kHostIdFile)) {
            const auto self = std::string(text::trim(*own));
            std::erase_if(*devices, [&self](const MeshSshAccessDevice& d) { return d.host_id == self; });
        }
        return devices;
    };
    auto devices = co_await rt::spawn_blocking(std::move(job));
    if (!devices) co_return policy_error(devices.error());
    co_return std::move(*devices);
}

rt::Task<MeshResult<std::optional<MeshDebugInfo>>> debug_info(std::shared_ptr<MeshService> mesh) {
    if (mesh->state().kind != MeshState::Kind::Running) co_return std::optional<MeshDebugInfo>{};
    const auto client = local_api_client(*mesh);
    auto status = co_await mesh_daemon::get_status(client);
    if (!status) co_return std::unexpected(MeshError::of(MeshError::Kind::LocalApi, status.error().display()));
    MeshDebugInfo info;
    info.control_url = status->control_url;
    auto body = co_await mesh_daemon::localapi_request(client, "GET", "/localapi/v0/derpmap");
    std::optional<mesh_daemon::LocalApiError> failed;
    if (!body) {
        failed = body.error();
    } else if (auto map = mesh_daemon::read_derp_map(*body); !map) {
        failed = mesh_daemon::LocalApiError{mesh_daemon::LocalApiError::Kind::Json, map.error()};
    } else {
        info.derp_regions = derp_region_views(*map);
    }
    if (failed)
        log::at(log::Level::Warn, kTarget,
                "[Mesh] debug_info derp_map fetch failed (continuing without region table) err:{}", failed->display());
    if (status->self_relay) info.current_derp_region = current_region(info.derp_regions, *status->self_relay);
    co_return std::optional<MeshDebugInfo>{std::move(info)};
}

}  // namespace mesh_service
}  // namespace orv
