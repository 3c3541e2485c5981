// A terminal to a device of the mesh that this device's daemon lists offline, through the program and the
// stand-in daemon: it ends at once with "<name> is offline in your mesh" and is not retried, whether the daemon
// knew it before the dial or learnt it only when the dial failed. A peer that is online but cannot be reached yet
// is retried as any host is.
#include <gtest/gtest.h>

#include "e2e/sessions/session_support.hpp"
#include "mesh_fixture.hpp"

namespace orv::testing {
namespace {

using json::Value;

struct TwoPeers {
    MeshWorld w;
    MeshDevice a{w.svc, w.network()};
    MeshDevice b{w.svc, w.network()};
    std::string ip_a;

    ::testing::AssertionResult enable() {
        if (!a.account || !b.account) return ::testing::AssertionFailure() << "sign-in failed";
        if (auto on = a.enable("alpha"); !on) return on;
        if (auto on = b.enable("beta"); !on) return on;
        ip_a = a.status()["tailnetIp"].get<std::string>();
        return ::testing::AssertionSuccess();
    }
    // Whether B's daemon lists A, and as online.
    std::optional<bool> a_online_on_b() {
        const auto peers = b.call("mesh_peers");
        for (const auto& p : peers["ok"])
            if (p["tailnetIp"] == ip_a) return p["online"].get<bool>();
        return std::nullopt;
    }
    // B's terminal to A over the mesh, dialled through B's own daemon.
    Value start(const std::string& id) {
        return b.call("ssh_session_start", {{"sessionId", id},
                                            {"host", ip_a},
                                            {"port", 22},
                                            {"username", "mesh"},
                                            {"password", "never-tried"},
                                            {"cols", 80},
                                            {"rows", 24},
                                            {"socks5Proxy", "127.0.0.1:41055"}});
    }
    bool ended(const std::string& id) {
        return wait_for([&] { return b.log().find("[SessionMgr] [" + id + "] lifecycle ended") != std::string::npos; });
    }
    std::vector<std::string> lines(const std::string& id) { return status_line(statuses(*b.harness, id)); }
};

TEST(MeshOfflinePeerE2e, AnOnlinePeerNotYetReachableIsRetriedAndOneThatWentOfflineEndsAtOnceWithItsName) {
    TwoPeers t;
    ASSERT_TRUE(t.enable());
    ASSERT_EQ(t.a_online_on_b(), true);

    // A runs no SSH server on its mesh address: B's daemon answers "Host unreachable", and B tries again.
    ASSERT_TRUE(t.start("peer-up").contains("ok"));
    ASSERT_TRUE(wait_status_of(*t.b.harness, "peer-up", "connecting", 2, 20s)) << t.b.log();
    auto up = statuses(*t.b.harness, "peer-up");
    EXPECT_EQ(t.lines("peer-up"), (std::vector<std::string>{"connecting/null/tcp_handshake", "reconnecting/0/2000",
                                                            "connecting/1/tcp_handshake"}));
    EXPECT_NE(up[1]["reason"].get<std::string>().find("Host unreachable"), std::string::npos) << up[1].dump();
    ASSERT_TRUE(t.b.call("ssh_session_stop", {{"sessionId", "peer-up"}}).contains("ok"));

    // A turns its mesh off: B's daemon lists it offline, and B's terminal says so without dialling or retrying.
    ASSERT_TRUE(t.a.call("mesh_disable").contains("ok"));
    ASSERT_TRUE(wait_for([&] { return t.a_online_on_b() == false; }));
    ASSERT_TRUE(t.start("peer-off").contains("ok"));
    ASSERT_TRUE(t.ended("peer-off")) << t.b.log();
    EXPECT_EQ(t.lines("peer-off"), (std::vector<std::string>{"connecting/null/tcp_handshake", "error/null"}));
    auto off = statuses(*t.b.harness, "peer-off");
    EXPECT_EQ(off.back()["reason"], "alpha is offline in your mesh");
    const auto log = t.b.log();
    EXPECT_NE(log.find("[SessionMgr] [peer-off] connect failed attempt:0 error:alpha is offline in your mesh"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[SessionMgr] [peer-off] peer offline after the dial failed"), std::string::npos) << log;
}

// The daemon still lists A online when B dials, and learns only from the failed dial that A is gone: the session
// asks again and ends with A's reason instead of waiting to retry.
TEST(MeshOfflinePeerE2e, APeerTheDaemonFindsGoneOnlyAtTheDialEndsWithoutARetry) {
    TwoPeers t;
    ASSERT_TRUE(t.enable());
    ASSERT_NE(t.b.daemon_call("POST", "/standin/lose-peer-on-dial?ip=" + t.ip_a).find(" 200 "), std::string::npos);
    ASSERT_EQ(t.a_online_on_b(), true);
    ASSERT_TRUE(t.start("peer-gone").contains("ok"));
    ASSERT_TRUE(t.ended("peer-gon")) << t.b.log();
    EXPECT_EQ(t.lines("peer-gone"), (std::vector<std::string>{"connecting/null/tcp_handshake", "error/null"}));
    EXPECT_EQ(statuses(*t.b.harness, "peer-gone").back()["reason"], "alpha is offline in your mesh");
    EXPECT_NE(t.b.log().find("[SessionMgr] [peer-gon] peer offline after the dial failed error:SOCKS5 dial via "),
              std::string::npos)
        << t.b.log();
    EXPECT_EQ(t.a_online_on_b(), false);
}

}  // namespace
}  // namespace orv::testing
