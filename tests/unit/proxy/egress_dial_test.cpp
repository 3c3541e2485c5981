// The exit's dial without an SSH server: key text or key file (with "~/" and the home fallbacks), the dial
// limit against a server that never speaks (also past the SSH library's own limit), and the preconditions that
// run once TCP stands.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "paths/paths.hpp"
#include "proxy_test_support.hpp"
#include "services/proxy/proxy_egress.hpp"
#include "support/answers.hpp"
#include "support/env_guard.hpp"
#include "support/process_resources.hpp"
#include "support/socks_servers.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

std::string key_error(const std::string& value, std::optional<std::string> passphrase = std::nullopt) {
    auto k = proxy_egress::read_key_file(value, passphrase);
    return k ? "key" : k.error();
}

struct SilentServer {
    SilentServer() { fd = listen_loopback(port); }
    ~SilentServer() { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
};

}  // namespace

TEST(EgressKey, TextOrFileWithTheHomeFallbacks) {
    TempDir dir;
    auto pair = make_key_pair(dir.path(), "id", "ed25519", 0, "pw");
    EnvGuard env;
    EXPECT_EQ(key_error("\n  \t" + pair.private_text, "pw"), "key");
    EXPECT_EQ(key_error(pair.private_path.string(), "pw"), "key");
    EXPECT_TRUE(key_error(pair.private_path.string(), "wrong").starts_with("VPN egress failed to parse private key: "));
    env.set("HOME", std::nullopt);
    env.set("USERPROFILE", dir.path().string());
    EXPECT_EQ(key_error("~/id", "pw"), "key");
    env.set("USERPROFILE", std::nullopt);
    EXPECT_EQ(key_error("~/id", "pw"), "Cannot determine home directory");
    const auto missing = (dir / "none").string();
    EXPECT_TRUE(key_error(missing).starts_with("VPN egress failed to read key file '" + missing + "': "));
    EXPECT_TRUE(key_error("").starts_with("VPN egress failed to read key file '': "));
    EXPECT_TRUE(key_error("~id").starts_with("VPN egress failed to read key file '~id': "));
}

TEST(EgressDial, PreconditionsRunOnceTcpStandsAndTheLimitEndsASilentServer) {
    SilentServer silent;
    TempDir dir;
    auto paths = std::make_shared<Paths>(dir.path());
    SshConnectParams p;
    p.host = "127.0.0.1";
    p.port = silent.port;
    p.username = "u";
    p.password = "pw";
    EgressTimings t;
    t.dial_limit = 1000ms;
    auto dial = [&](std::shared_ptr<KnownHostsService> kh) {
        auto r = rt::block_on(proxy_egress::connect_with_timeout(p, std::move(kh), t));
        return r ? std::string("linked") : r.error();
    };
    // Nobody signed in: refused after the connection was made.
    EXPECT_EQ(dial(std::make_shared<KnownHostsService>(paths)), "Sign in before connecting");
    paths->set_user("acc-1", "acc-1");
    auto kh = std::make_shared<KnownHostsService>(paths);
    p.host_key_identity = "not-a-vm";
    EXPECT_EQ(dial(kh), "Invalid cloud VM host-key identity");
    p.host_key_identity.reset();
    // A server that accepts and never speaks.
    EXPECT_EQ(dial(kh), fmt::format("VPN egress connection to 127.0.0.1:{} timed out after 1s", silent.port));
    // Through the mesh daemon's endpoint a cloud machine's identity is refused before any handshake.
    p.socks5_proxy = std::string(kMeshSocksEndpoint);
    p.host_key_identity = "vm:\"x\"";
    auto through_mesh = dial(kh);
    EXPECT_TRUE(through_mesh == "Cloud VM host-key verification cannot use the mesh bypass" ||
                through_mesh.starts_with("VPN egress SOCKS5 dial via 127.0.0.1:41055"))
        << through_mesh;
    // Through this device's own daemon on a port of its own (the start resolved the endpoint): the same bypass;
    // any other SOCKS5 proxy on that port keeps the host-key check.
    SocksScript relaying;
    relaying.relay = true;
    ScriptedSocksServer own_daemon(relaying);
    p.socks5_proxy = fmt::format("127.0.0.1:{}", own_daemon.port());
    p.via_mesh_daemon = true;
    EXPECT_EQ(dial(kh), "Cloud VM host-key verification cannot use the mesh bypass");
    p.via_mesh_daemon = false;
    EXPECT_NE(dial(kh), "Cloud VM host-key verification cannot use the mesh bypass");
    // Nothing listens there: a closed port is the connect's own failure.
    p.socks5_proxy.reset();
    p.host_key_identity.reset();
    p.port = free_loopback_port();
    EXPECT_TRUE(dial(kh).starts_with(fmt::format("VPN egress connect to 127.0.0.1:{} failed: ", p.port)));
}

// A limit longer than the SSH library's own ten seconds still decides, with its own text.
TEST(EgressDial, ASilentServerRunsOutTheDialLimitNotTheLibrarys) {
    auto silent_server = std::make_unique<SilentServer>();
    auto& silent = *silent_server;
    TempDir dir;
    auto paths = std::make_shared<Paths>(dir.path());
    paths->set_user("acc-1", "acc-1");
    SshConnectParams p;
    p.host = "127.0.0.1";
    p.port = silent.port;
    p.username = "u";
    p.password = "pw";
    EgressTimings t;
    t.dial_limit = 11s;
    const auto began = std::chrono::steady_clock::now();
    auto r = rt::block_on(proxy_egress::connect_with_timeout(p, std::make_shared<KnownHostsService>(paths), t));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("VPN egress connection to 127.0.0.1:{} timed out after 11s", silent.port));
    EXPECT_GE(took, 11s);
    EXPECT_LT(took, 16s);
    // The dial given up on still holds its connection until the server goes; then it gives it back (and its
    // session with it), before the test process ends.
    const auto port = silent.port;
    silent_server.reset();
    EXPECT_TRUE(eventually([&] { return tcp_sockets_to(::getpid(), port).empty(); }, 10s))
        << describe(tcp_sockets_to(::getpid(), port));
}
