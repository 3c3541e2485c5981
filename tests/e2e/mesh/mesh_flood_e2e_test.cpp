// Peers flood this device's mesh SSH port with connections that never authenticate, all of them through the
// mesh (a peer's own daemon and its SOCKS5 port, then this device's daemon and its port-22 forward), so every
// one reaches the SSH server from the daemon's loopback address. The server asks the daemon which peer each
// connection comes from. A flooder takes the places before authentication that are free, and once every place
// is taken it gets no more beyond its share, while a device that holds fewer gets one from the flooder that
// holds the most.
// Either way another device's login with its key gets in within seconds while the flood is held.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "plain_device.hpp"
#include "support/live_process.hpp"
#include "support/log_capture.hpp"
#include "support/process_resources.hpp"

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

// Connections through one peer's daemon to a mesh address's port 22, every other one sending its identification
// line and nothing more, as a flooder holds them; the server refuses or ends those beyond what it keeps.
struct Flood {
    Flood(std::uint16_t socks, const std::string& address, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            int reply = -1;
            int fd = socks_connect(socks, address, 22, &reply);
            EXPECT_GE(fd, 0) << i << ": SOCKS reply " << reply;
            if (fd < 0) continue;
            if (i % 2 == 1) {
                const std::string banner = "SSH-2.0-flood\r\n";
                [[maybe_unused]] auto n = ::send(fd, banner.data(), banner.size(), MSG_NOSIGNAL);
            }
            fds.push_back(fd);
        }
        gone.resize(fds.size());
    }
    ~Flood() {
        for (int fd : fds) ::close(fd);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    // Connections the server still holds.
    std::size_t held() {
        std::size_t n = 0;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!gone[i] && ended_by_peer(fds[i])) gone[i] = true;
            if (!gone[i]) ++n;
        }
        return n;
    }

    std::vector<int> fds;
    std::vector<bool> gone;
};

// The mesh address this device's daemon gave it.
std::string mesh_address(const fs::path& socket) {
    const auto reply = local_api_call(socket, "GET", "/localapi/v0/status");
    auto status = json::parse_strict(reply.substr(reply.find("\r\n\r\n") + 4));
    if (!status || !(*status)["TailscaleIPs"].is_array() || (*status)["TailscaleIPs"].empty()) return {};
    return (*status)["TailscaleIPs"][0].get<std::string>();
}

// This device with incoming connections on, and another device of the mesh whose key it lists: the genuine
// peer, whose logins must get in whatever the flooders do.
class MeshFloodE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(target.enable());
        ASSERT_NE(target.accept_incoming(), 0);
        address = mesh_address(mesh_service::local_api_client(*target.mesh).socket());
        ASSERT_FALSE(address.empty());
        genuine = std::make_unique<PeerDaemon>(target.w.network(), "genuine");
        key = make_key_pair(target.keys.path(), "genuine", "ed25519");
        ASSERT_TRUE(target.db->upsert_synced_host(peer_record("genuine-host", key.public_line)));
        ASSERT_TRUE(wait_for([&] { return target.lists(key.public_line); }, 10s));
    }

    // The genuine device logs in through its own daemon with its key, at its first try and within seconds.
    void genuine_logs_in(const std::string& when) {
        const auto asked = Clock::now();
        auto in = target.ssh_via_socks(key, genuine->socks.port(), address, "echo in");
        const auto took = Clock::now() - asked;
        EXPECT_EQ(in.exit_code, 0) << when << ": " << in.err;
        EXPECT_EQ(in.out, "in\n") << when;
        EXPECT_LT(took, 10s) << when;
    }

    PlainDevice target{200ms};
    std::string address;
    std::unique_ptr<PeerDaemon> genuine;
    TestKeyPair key;
    const mesh_ssh::MeshSshSettings product;
};

TEST_F(MeshFloodE2e, APeersFloodOfUnauthenticatedConnectionsLeavesAnotherDevicesLoginGettingIn) {
    PeerDaemon flooder(target.w.network(), "flooder");
    LogCapture logs(log::Level::Info);

    // The flood: connections through the flooder's daemon to this device's port 22, every other one sending
    // its identification line and nothing more; the server refuses those beyond what it holds.
    constexpr std::size_t kFlood = 200;
    Flood flood(flooder.socks.port(), address, kFlood);
    ASSERT_EQ(flood.fds.size(), kFlood);
    auto held = [&] { return flood.held(); };
    EXPECT_TRUE(wait_for([&] { return held() <= product.max_unauthenticated; }, 15s)) << held();
    ASSERT_GT(held(), 0u);

    // Meanwhile another device logs in.
    genuine_logs_in("during one peer's flood");

    // The flood was still held while it did, each connection named as the flooder's: it took every place while
    // they were free and gave one up to the login, and the rest of it was refused as its peer's.
    EXPECT_GT(held(), product.max_unauthenticated_per_peer);
    EXPECT_LT(held(), product.max_unauthenticated);
    EXPECT_EQ(logs.count("[MeshSSH] unauthenticated connections of peer:" + flooder.node_id() + " at cap:" +
                         std::to_string(product.max_unauthenticated_per_peer) + " — refusing its new connections"),
              1u);
    EXPECT_FALSE(logs.contains("— refusing new connections"));
}

// Four flooders take every place before authentication. A device that holds fewer places (two slow logins of
// its own still in progress) logs in all the same: the busiest flooder's oldest connection gives way, and only
// that one. Below the cap (two flooders, each beyond its share) nobody gives way, and the slow logins are never
// the ones cut.
TEST_F(MeshFloodE2e, FloodersHoldingEveryPlaceGiveWayToADeviceHoldingFewer) {
    const std::size_t share = product.max_unauthenticated_per_peer;
    std::vector<std::unique_ptr<PeerDaemon>> flooders;
    for (int i = 0; i < 4; ++i)
        flooders.push_back(std::make_unique<PeerDaemon>(target.w.network(), "flooder-" + std::to_string(i)));
    LogCapture logs(log::Level::Info);

    // The genuine device's own slow logins, still in progress: the oldest connections of all.
    Flood slow(genuine->socks.port(), address, 2);
    ASSERT_EQ(slow.fds.size(), 2u);

    // Two flooders take more than their shares while places are free; places are left, so the login gets in
    // and nobody gives way.
    const std::size_t excess = share + 4;
    ASSERT_LT(2 * excess + slow.fds.size(), product.max_unauthenticated);
    std::vector<std::unique_ptr<Flood>> floods;
    for (int i = 0; i < 2; ++i) floods.push_back(std::make_unique<Flood>(flooders[i]->socks.port(), address, excess));
    genuine_logs_in("below the cap");
    for (auto& f : floods) EXPECT_EQ(f->held(), excess);
    EXPECT_EQ(slow.held(), 2u);

    // Two more take what is left and then the places of the busiest: every place is taken, the slow logins'
    // among them, and the flooders even out.
    for (int i = 2; i < 4; ++i) floods.push_back(std::make_unique<Flood>(flooders[i]->socks.port(), address, excess));
    auto flooded = [&] {
        std::size_t n = 0;
        for (auto& f : floods) n += f->held();
        return n;
    };
    const std::size_t filled = product.max_unauthenticated - slow.fds.size();
    EXPECT_TRUE(wait_for([&] { return flooded() <= filled; }, 15s)) << flooded();
    EXPECT_EQ(flooded(), filled);

    // The genuine device still gets in; one flood connection gave way for it.
    genuine_logs_in("at the cap");
    EXPECT_TRUE(wait_for([&] { return flooded() <= filled - 1; }, 5s)) << flooded();
    EXPECT_EQ(flooded(), filled - 1);
    for (auto& f : floods) EXPECT_GE(f->held(), share - 1) << "the flooders gave way in turn";
    EXPECT_EQ(slow.held(), 2u) << "the slow logins of a device holding few places are never the ones cut";
    EXPECT_EQ(logs.count("[MeshSSH] unauthenticated connections at cap:" + std::to_string(product.max_unauthenticated) +
                         " — ending the oldest of the busiest peer for each connection of a peer holding fewer"),
              1u);
}

// Three flooding nodes and a local process that floods the listener's loopback port itself, none of whose
// connections the daemon can name; each flooder opens a new connection at once for each one the server ends. The
// owner's other device logs in at every try, each time within seconds, while the flood is held.
TEST_F(MeshFloodE2e, TheOwnersLoginsGetInWhileNodesAndALocalProcessFlood) {
    // The server holds what it accepted until it is named, as the program does with the limit it raises.
    ASSERT_TRUE(raise_fd_limit(8192)) << "the flood needs 8192 descriptors";
    const auto server = target.mesh->ssh_server();
    const auto listener = server->listener_health().address;
    ASSERT_TRUE(listener);
    struct Flooder {
        std::unique_ptr<LiveProcess> process;
        int count;
    };
    std::vector<Flooder> flooders;
    // tests/e2e/mesh/flooder.py PORT COUNT [SOCKS_PORT ADDRESS], up once it says so.
    auto flood = [&](std::vector<std::string> args, int count) {
        args.insert(args.begin() + 1, std::to_string(count));
        args.insert(args.begin(), std::string(ORV_SOURCE_DIR) + "/tests/e2e/mesh/flooder.py");
        flooders.push_back({std::make_unique<LiveProcess>("/usr/bin/python3", args,
                                                          std::map<std::string, std::optional<std::string>>{}),
                            count});
        return flooders.back().process->read_line(30s) == "flooding";
    };
    std::vector<std::unique_ptr<PeerDaemon>> nodes;
    for (int i = 0; i < 3; ++i) {
        nodes.push_back(std::make_unique<PeerDaemon>(target.w.network(), "flooder-" + std::to_string(i)));
        ASSERT_TRUE(flood({"22", std::to_string(nodes.back()->socks.port()), address}, 40));
    }
    ASSERT_TRUE(flood({std::to_string(listener->port)}, 800));

    constexpr int kLogins = 30;
    for (int i = 0; i < kLogins; ++i)
        genuine_logs_in("login " + std::to_string(i + 1) + " of " + std::to_string(kLogins));

    // The flood was held within the places all along, and every flooder was refused again and again.
    EXPECT_TRUE(wait_for([&] { return server->connection_count() <= product.max_unauthenticated; }, 5s))
        << server->connection_count();
    for (auto& f : flooders) {
        f.process->write_line("stop");
        const auto opened = f.process->read_line(10s);
        ASSERT_TRUE(opened);
        EXPECT_GT(std::stoi(*opened), f.count);
        EXPECT_EQ(f.process->wait_exit(10s), 0);
    }
}

}  // namespace
}  // namespace orv::testing
