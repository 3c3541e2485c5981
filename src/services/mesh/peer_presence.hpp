// Whether the device a mesh dial is for is on the mesh now, as this device's mesh daemon sees it. A dial to a
// peer the daemon lists offline cannot succeed however often it is tried: the session says so and stops.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "services/mesh_daemon/local_api.hpp"

namespace orv {

class MeshService;

struct PeerPresence {
    enum class Kind { Unknown, Online, Offline };
    // Unknown: the mesh is not running, the daemon did not answer, or no peer of it has the address.
    Kind kind = Kind::Unknown;
    // The peer's host name as the daemon reports it, else the address asked about.
    std::string name;
};

namespace mesh_service {

// The peer whose mesh address (or host name, in any case) is `address` in the daemon's status.
PeerPresence presence_in(const mesh_daemon::LocalApiStatus& status, std::string_view address);

// Asks this device's daemon, while the mesh runs, about the device at `address`.
rt::Task<PeerPresence> peer_presence(std::shared_ptr<MeshService> mesh, std::string address);

// Whether a dial through `socks5_proxy` goes through this device's own daemon (its endpoint now).
bool dials_through_own_daemon(MeshService& mesh, const std::optional<std::string>& socks5_proxy);

// "<name> is offline in your mesh".
std::string offline_reason(const PeerPresence& peer);

}  // namespace mesh_service
}  // namespace orv
