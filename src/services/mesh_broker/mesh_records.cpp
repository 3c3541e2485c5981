#include "services/mesh_broker/mesh_records.hpp"

#include <array>

namespace orv::mesh_broker {
namespace {

using json::Missing;

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

}  // namespace

json::Read<StatusResponse> StatusResponse::read(const json::Node& n, const json::ReadCtx& ctx) {
    StatusResponse r;
    std::array fields{
        json::field("healthy", r.healthy),
        json::field("login_server", r.login_server, Missing::Default),
        json::field("feature_enabled", r.feature_enabled, Missing::Default),
        json::field("headscale_error", r.headscale_error, Missing::Default),
    };
    if (auto ok = json::read_record(n, ctx, {"struct StatusResponse", true}, fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return r;
}

json::Ordered StatusResponse::to_json() const {
    json::Ordered o;
    o["healthy"] = healthy;
    o["login_server"] = text_or_null(login_server);
    o["feature_enabled"] = feature_enabled;
    o["headscale_error"] = text_or_null(headscale_error);
    return o;
}

json::Read<EnrollmentConfiguration> EnrollmentConfiguration::read(const json::Node& n, const json::ReadCtx& ctx) {
    EnrollmentConfiguration r;
    std::array fields{json::field("login_server", r.login_server), json::field("account", r.account)};
    if (auto ok = json::read_record(n, ctx, {"struct EnrollmentConfiguration", true}, fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return r;
}

json::Read<MeshDevice> MeshDevice::read(const json::Node& n, const json::ReadCtx& ctx) {
    MeshDevice d;
    std::array fields{
        json::field("id", d.id),
        json::field("name", d.name),
        json::field("tailnet_ip", d.tailnet_ip),
        json::field("tailnet_ip_v6", d.tailnet_ip_v6, Missing::Default),
        json::field("platform", d.platform),
        json::field("client_version", d.client_version, Missing::Default),
        json::field("registered_at", d.registered_at, Missing::Default),
        json::field("last_seen", d.last_seen, Missing::Default),
        json::field("online", d.online, Missing::Default),
        json::field("pubkey_sha256", d.pubkey_sha256, Missing::Default),
    };
    if (auto ok = json::read_record(n, ctx, {"struct MeshDevice", true}, fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return d;
}

json::Ordered MeshDevice::to_json() const {
    json::Ordered o;
    o["id"] = id;
    o["name"] = name;
    o["tailnet_ip"] = tailnet_ip;
    o["tailnet_ip_v6"] = text_or_null(tailnet_ip_v6);
    o["platform"] = platform;
    o["client_version"] = client_version;
    o["registered_at"] = registered_at;
    o["last_seen"] = last_seen;
    o["online"] = online;
    o["pubkey_sha256"] = text_or_null(pubkey_sha256);
    return o;
}

json::Read<ListDevicesResponse> ListDevicesResponse::read(const json::Node& n, const json::ReadCtx& ctx) {
    ListDevicesResponse r;
    std::array fields{json::field("devices", r.devices)};
    if (auto ok = json::read_record(n, ctx, {"struct ListDevicesResponse", true}, fields); !ok)
        return std::unexpected(std::move(ok.error()));
    return r;
}

std::vector<std::string> collect_pubkeys(const json::Value& data, bool platform_opt_out) {
    std::vector<std::string> keys;
    auto take = [&](std::string_view member) {
        if (!data.is_object()) return;
        auto list = data.find(member);
        if (list == data.end() || !list->is_array()) return;
        for (const auto& item : *list) {
            if (!item.is_object()) continue;
            auto key = item.find("mesh_pubkey");
            if (key != item.end() && key->is_string()) keys.push_back(key->get<std::string>());
        }
    };
    take("pubkeys");
    if (!platform_opt_out) take("platform_pubkeys");
    return keys;
}

}  // namespace orv::mesh_broker
