// What the mesh daemon's status says of the device a dial is for, and the reason an offline one gives.
#include <gtest/gtest.h>

#include "services/mesh/peer_presence.hpp"

namespace orv {
namespace {

using Kind = PeerPresence::Kind;

// Address and host name are optional, so the table can hold a peer that has only one of the two.
mesh_daemon::LocalApiPeer peer(std::optional<std::string> ip, std::optional<std::string> name, bool online) {
    mesh_daemon::LocalApiPeer p;
    p.tailnet_ip = std::move(ip);
    p.hostname = std::move(name);
    p.online = online;
    return p;
}

TEST(PeerPresence, APeerIsFoundByItsAddressOrHostNameAndNamedByItsHostName) {
    mesh_daemon::LocalApiStatus status;
    status.peers = {peer("100.64.0.2", "laptop-b", false), peer("100.64.0.3", "Desk", true),
                    peer("100.64.0.4", std::nullopt, false), peer(std::nullopt, "phone", false)};
    struct Case {
        std::string address;
        Kind kind;
        std::string name;
    };
    // Host names match without regard to case, and the answer carries the peer's own spelling:
    // "desk" finds "Desk". A peer without a host name is named by its address. "100.64.0." is
    // Unknown although four addresses could seem near it, since an address must match whole, and
    // an Unknown result hands back the text that was asked for.
    const Case cases[] = {
        {"100.64.0.2", Kind::Offline, "laptop-b"},
        {"100.64.0.3", Kind::Online, "Desk"},
        {"desk", Kind::Online, "Desk"},
        {"100.64.0.4", Kind::Offline, "100.64.0.4"},
        {"phone", Kind::Offline, "phone"},
        {"100.64.0.9", Kind::Unknown, "100.64.0.9"},
        {"100.64.0.", Kind::Unknown, "100.64.0."},
    };
    for (const auto& c : cases) {
        auto found = mesh_service::presence_in(status, c.address);
        EXPECT_EQ(found.kind, c.kind) << c.address;
        EXPECT_EQ(found.name, c.name) << c.address;
    }
    // The reason uses the name found, not the address dialled.
    EXPECT_EQ(mesh_service::offline_reason(mesh_service::presence_in(status, "100.64.0.2")),
              "laptop-b is offline in your mesh");
}

}  // namespace
}  // namespace orv
