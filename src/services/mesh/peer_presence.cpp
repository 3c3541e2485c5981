#include "services/mesh/peer_presence.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "filelog/log.hpp"
#include "services/mesh/mesh_service.hpp"

namespace orv::mesh_service {
namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::mesh_service";

bool names(const mesh_daemon::LocalApiPeer& p, std::string_view address) {
    if (p.tailnet_ip && *p.tailnet_ip == address) return true;
    return p.hostname && !p.hostname->empty() && text::ascii_lower(*p.hostname) == text::ascii_lower(address);
}

}  // namespace

PeerPresence presence_in(const mesh_daemon::LocalApiStatus& status, std::string_view address) {
    for (const auto& p : status.peers) {
        if (!names(p, address)) continue;
        auto name = p.hostname && !p.hostname->empty() ? *p.hostname : std::string(address);
        return {p.online ? PeerPresence::Kind::Online : PeerPresence::Kind::Offline, std::move(name)};
    }
    return {PeerPresence::Kind::Unknown, std::string(address)};
}

rt::Task<PeerPresence> peer_presence(std::shared_ptr<MeshService> mesh, std::string address) {
    if (mesh->state().kind != MeshState::Kind::Running) co_return PeerPresence{PeerPresence::Kind::Unknown, address};
    auto status = co_await mesh_daemon::get_status(local_api_client(*mesh));
    if (!status) {
        log::at(log::Level::Warn, kTarget, "[Mesh] peer_presence status failed err:{}", status.error().display());
        co_return PeerPresence{PeerPresence::Kind::Unknown, address};
    }
    co_return presence_in(*status, address);
}

bool dials_through_own_daemon(MeshService& mesh, const std::optional<std::string>& socks5_proxy) {
    return socks5_proxy && *socks5_proxy == socks5_endpoint(mesh);
}

std::string offline_reason(const PeerPresence& peer) { return fmt::format("{} is offline in your mesh", peer.name); }

}  // namespace orv::mesh_service
