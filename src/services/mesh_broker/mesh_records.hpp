// The records the mesh broker answers with, read by the rules every broker record follows (unlisted members
// ignored, a listed member twice refuses the reply, null only stands for absent where a member may be a
// string or null, integers in range), and the forms the front end receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace orv::mesh_broker {

struct StatusResponse {
    bool healthy = false;
    std::optional<std::string> login_server;
    bool feature_enabled = false;
    std::optional<std::string> headscale_error;

    static json::Read<StatusResponse> read(const json::Node& n, const json::ReadCtx& ctx);
    // {healthy, login_server, feature_enabled, headscale_error}, every member present.
    json::Ordered to_json() const;
};

struct EnrollmentConfiguration {
    std::string login_server;
    std::string account;

    static json::Read<EnrollmentConfiguration> read(const json::Node& n, const json::ReadCtx& ctx);
};

struct MeshDevice {
    std::string id;
    std::string name;
    std::string tailnet_ip;
    std::optional<std::string> tailnet_ip_v6;
    std::string platform;
    std::string client_version;
    std::int64_t registered_at = 0;
    std::int64_t last_seen = 0;
    bool online = false;
    std::optional<std::string> pubkey_sha256;

    static json::Read<MeshDevice> read(const json::Node& n, const json::ReadCtx& ctx);
    // The ten members in order, every member present.
    json::Ordered to_json() const;
};

struct ListDevicesResponse {
    std::vector<MeshDevice> devices;

    static json::Read<ListDevicesResponse> read(const json::Node& n, const json::ReadCtx& ctx);
};

// The key texts of the public-key data: `pubkeys`, then `platform_pubkeys` unless the device opted out.
// Nothing here is required: members and elements of another shape are skipped.
std::vector<std::string> collect_pubkeys(const json::Value& data, bool platform_opt_out);

}  // namespace orv::mesh_broker
