// One peer floods this device's mesh SSH port with connections that never authenticate, all of them through
// the mesh (the peer's own daemon and its SOCKS5 port, then this device's daemon and its port-22 forward), so
// every one reaches the SSH server from the daemon's loopback address. The server asks the daemon which peer
// each connection comes from and lets the flooder hold only its own share of the places before
// authentication: another device's login with its key gets in within seconds while the flood is held.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "plain_device.hpp"
#include "support/live_process.hpp"
#include "support/log_capture.hpp"

namespace orv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Another device of the mesh as far as its daemon goes: a stand-in daemon of its own on the test's network,
// registered and running, with its own SOCKS5 port.
struct PeerDaemon {
    PeerDaemon(const fs::path& network, const std::string& hostname) {
        ::chmod(dir.path().c_str(), 0700);
        fs::create_directories(dir / "binaries");
        fs::create_directories(dir / "state");
        fs::create_symlink(ORV_FAKE_TAILSCALED_PATH, dir / "binaries" / "tailscaled");
        write_file(dir / "binaries" / "tailscaled-standin.json",
                   json::Value{{"network", network.string()}, {"approve", "auto"}}.dump());
        daemon = std::make_unique<LiveProcess>(
            (dir / "binaries" / "tailscaled").string(),
            std::vector<std::string>{"--tun=userspace-networking",
                                     "--socks5-server=localhost:" + std::to_string(socks.port()), "--statedir",
                                     (dir / "state").string(), "--socket", socket().string(), "--no-logs-no-support"},
            std::map<std::string, std::optional<std::string>>{});
        EXPECT_TRUE(wait_for([&] { return fs::exists(socket()); }, 10s));
        const auto prefs = json::Value{{"UpdatePrefs", {{"ControlURL", "http://127.0.0.1:9"}, {"Hostname", hostname}}}};
        EXPECT_NE(local_api_call(socket(), "POST", "/localapi/v0/start", prefs.dump()).find(" 200 "),
                  std::string::npos);
        EXPECT_NE(local_api_call(socket(), "POST", "/localapi/v0/login-interactive").find(" 200 "), std::string::npos);
    }
    fs::path socket() const { return dir / "daemon.sock"; }
    std::string node_id() const {
        auto state = json::parse_strict(read_file(dir / "state" / "standin-state.json"));
        return state ? state->value("node_id", std::string()) : std::string();
    }

    TempDir dir;
    HeldPort socks;
    std::unique_ptr<LiveProcess> daemon;
};

// The mesh address this device's daemon gave it.
std::string mesh_address(const fs::path& socket) {
    const auto reply = local_api_call(socket, "GET", "/localapi/v0/status");
    auto status = json::parse_strict(reply.substr(reply.find("\r\n\r\n") + 4));
    if (!status || !(*status)["TailscaleIPs"].is_array() || (*status)["TailscaleIPs"].empty()) return {};
    return (*status)["TailscaleIPs"][0].get<std::string>();
}

TEST(MeshFloodE2e, APeersFloodOfUnauthenticatedConnectionsLeavesAnotherDevicesLoginGettingIn) {
    PlainDevice target(200ms);
    ASSERT_TRUE(target.enable());
    ASSERT_NE(target.accept_incoming(), 0);
    const auto address = mesh_address(mesh_service::local_api_client(*target.mesh).socket());
    ASSERT_FALSE(address.empty());
    PeerDaemon flooder(target.w.network(), "flooder");
    PeerDaemon genuine(target.w.network(), "genuine");
    auto key = make_key_pair(target.keys.path(), "genuine", "ed25519");
    ASSERT_TRUE(target.db->upsert_synced_host(peer_record("genuine-host", key.public_line)));
    ASSERT_TRUE(wait_for([&] { return target.lists(key.public_line); }, 10s));
    LogCapture logs(log::Level::Info);

    // The flood: connections through the flooder's daemon to this device's port 22, every other one sending
    // its identification line and nothing more; the server refuses those beyond what it holds.
    constexpr std::size_t kFlood = 200;
    const mesh_ssh::MeshSshSettings product;
    std::vector<int> flood;
    for (std::size_t i = 0; i < kFlood; ++i) {
        int reply = -1;
        int fd = socks_connect(flooder.socks.port(), address, 22, &reply);
        ASSERT_GE(fd, 0) << i << ": SOCKS reply " << reply;
        if (i % 2 == 1) {
            const std::string banner = "SSH-2.0-flood\r\n";
            [[maybe_unused]] auto n = ::send(fd, banner.data(), banner.size(), MSG_NOSIGNAL);
        }
        flood.push_back(fd);
    }
    std::vector<bool> gone(kFlood);
    auto held = [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < kFlood; ++i) {
            if (!gone[i] && ended_by_peer(flood[i])) gone[i] = true;
            if (!gone[i]) ++n;
        }
        return n;
    };
    EXPECT_TRUE(wait_for([&] { return held() <= product.max_unauthenticated; }, 15s)) << held();
    ASSERT_GT(held(), 0u);

    // Meanwhile another device logs in through its own daemon with its key, at its first try.
    const auto asked = Clock::now();
    auto in = target.ssh_via_socks(key, genuine.socks.port(), address, "echo in");
    const auto took = Clock::now() - asked;
    EXPECT_EQ(in.exit_code, 0) << in.err;
    EXPECT_EQ(in.out, "in\n");
    EXPECT_LT(took, 10s);

    // The flood was still held while it did, each connection named as the flooder's.
    EXPECT_GT(held(), 0u);
    EXPECT_LE(held(), product.max_unauthenticated_per_peer);
    EXPECT_EQ(logs.count("[MeshSSH] unauthenticated connections of peer:" + flooder.node_id() + " at cap:" +
                         std::to_string(product.max_unauthenticated_per_peer) + " — refusing its new connections"),
              1u);
    EXPECT_FALSE(logs.contains("[MeshSSH] unauthenticated connections at cap:"));
    for (int fd : flood) ::close(fd);
}

}  // namespace
}  // namespace orv::testing
