#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "core/runtime.hpp"
#include "services/forward/port_forward_service.hpp"
#include "support/log_capture.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A live registry entry without a connection behind it: enough for the table rules, and every forwarded
// connection fails to open its channel.
void add_live(SshService& ssh, const std::string& id) {
    auto [channel, sender] = make_session_commands(rt::executor());
    SshConnectParams p;
    p.host = "h";
    ssh.insert_live(id, LiveSession{p, sender, std::make_shared<ConnectionSlot>()});
}

struct PortForwards : ::testing::Test {
    std::shared_ptr<SshService> ssh = std::make_shared<SshService>();
    std::shared_ptr<PortForwardService> pf = std::make_shared<PortForwardService>(ssh);
    void SetUp() override { add_live(*ssh, "s1"); }
    void TearDown() override { rt::block_on(pf->stop_all()); }

    Result<std::uint16_t> start(const std::string& id, std::uint16_t port, const std::string& session = "s1") {
        return rt::block_on(pf->start_local(id, session, port, "example.invalid", 80));
    }
    std::optional<PortForward> get(const std::string& id) { return rt::block_on(pf->get(id)); }
};

// Whether something accepts on the loopback port right now.
bool listening(std::uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return !ec;
}

// Connects and waits for the forward to close the connection; true when it did within the limit.
bool closed_by_peer(std::uint16_t port, std::chrono::milliseconds limit) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    char c;
    bool closed = false;
    s.async_read_some(asio::buffer(&c, 1), [&](boost::system::error_code ec, std::size_t) { closed = bool(ec); });
    io.run_for(limit);
    return closed;
}

TEST_F(PortForwards, RefusalsAndTheirTexts) {
    auto r = start("f", 0, "nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SSH session nope is not connected — cannot start port forward");
    auto remote = rt::block_on(pf->start_remote("f", "s1", 80, "localhost", 8080));
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error(), "Remote port forwarding (-R) is not supported yet");
    EXPECT_TRUE(rt::block_on(pf->list()).empty());
}

TEST_F(PortForwards, PortZeroGetsARealPortAndIsListed) {
    testing::LogCapture logs;
    auto port = start("f1", 0);
    ASSERT_TRUE(port) << port.error();
    EXPECT_NE(*port, 0);
    EXPECT_TRUE(listening(*port));
    auto all = rt::block_on(pf->list());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], (PortForward{"f1", "s1", "local", *port, "example.invalid", 80, "active"}));
    EXPECT_EQ(all[0].to_ordered().dump(),
              fmt::format(R"({{"id":"f1","ssh_id":"s1","forward_type":"local","local_port":{},)"
                          R"("remote_host":"example.invalid","remote_port":80,"status":"active"}})",
                          *port));
    EXPECT_TRUE(logs.contains(
        fmt::format("[PF] local forward listening fwd_id:f1 port:{} remote:example.invalid:80 ssh_id:s1", *port)));
}

TEST_F(PortForwards, BusyPortFailsAndLeavesTheTableAlone) {
    auto first = start("f1", 0);
    ASSERT_TRUE(first);
    // The same id on the port its own listener still holds: refused, the old forward keeps running.
    auto again = start("f1", *first);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), fmt::format("bind 127.0.0.1:{} failed: Address already in use", *first));
    EXPECT_EQ(get("f1")->status, "active");
    EXPECT_TRUE(listening(*first));
    auto other = start("f2", *first);
    ASSERT_FALSE(other);
    EXPECT_FALSE(get("f2"));
}

TEST_F(PortForwards, RestartOnAnotherPortReplacesAndStopsTheOldListener) {
    auto first = start("f1", 0);
    ASSERT_TRUE(first);
    auto second = start("f1", 0);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(listening(*first));
    EXPECT_TRUE(listening(*second));
    auto all = rt::block_on(pf->list());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].local_port, *second);
}

TEST_F(PortForwards, StopKeepsTheEntryAndFreesThePortForARestart) {
    auto port = start("f1", 0);
    ASSERT_TRUE(port);
    rt::block_on(pf->stop("f1"));
    EXPECT_EQ(get("f1")->status, "stopped");
    EXPECT_FALSE(listening(*port));
    // A later disconnect of its session leaves a stopped forward as it is and does not count it.
    EXPECT_EQ(rt::block_on(pf->disconnect_session("s1")), 0u);
    EXPECT_EQ(get("f1")->status, "stopped");
    auto again = start("f1", *port);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *port);
    EXPECT_EQ(get("f1")->status, "active");
}

TEST_F(PortForwards, DisconnectSessionCountsOnlyWhatItChanged) {
    add_live(*ssh, "s2");
    auto a = start("a", 0);
    auto b = start("b", 0);
    auto c = start("c", 0, "s2");
    ASSERT_TRUE(a && b && c);
    rt::block_on(pf->stop("b"));
    testing::LogCapture logs;
    EXPECT_EQ(rt::block_on(pf->disconnect_session("s1")), 1u);
    EXPECT_TRUE(logs.contains("[PF] disconnected forwards for session count:1 ssh_id:s1"));
    EXPECT_EQ(get("a")->status, "disconnected");
    EXPECT_EQ(get("b")->status, "stopped");
    EXPECT_EQ(get("c")->status, "active");
    EXPECT_FALSE(listening(*a));
    EXPECT_TRUE(listening(*c));
    EXPECT_EQ(rt::block_on(pf->disconnect_session("s1")), 0u);
}

TEST_F(PortForwards, RemoveAndStopAll) {
    rt::block_on(pf->remove("unknown"));
    rt::block_on(pf->stop("unknown"));
    {
        testing::LogCapture logs;
        EXPECT_EQ(rt::block_on(pf->stop_all()), 0u);
        EXPECT_TRUE(logs.lines().empty());
    }
    auto a = start("a", 0);
    auto b = start("b", 0);
    ASSERT_TRUE(a && b);
    {
        testing::LogCapture logs;
        rt::block_on(pf->remove("a"));
        EXPECT_TRUE(logs.contains("[PF] removed forward fwd_id:a"));
    }
    EXPECT_FALSE(get("a"));
    EXPECT_FALSE(listening(*a));
    rt::block_on(pf->stop("b"));
    testing::LogCapture logs;
    EXPECT_EQ(rt::block_on(pf->stop_all()), 1u);
    EXPECT_TRUE(logs.contains("[PF] stopped forward by stop_all fwd_id:b"));
    EXPECT_TRUE(rt::block_on(pf->list()).empty());
}

TEST_F(PortForwards, ConnectionsWithoutAChannelAreClosedAndTheForwardStaysActive) {
    auto port = start("f1", 0, "s1");
    ASSERT_TRUE(port);
    testing::LogCapture logs;
    // The session has no connection: the relay fails to open and closes the client's connection.
    EXPECT_TRUE(closed_by_peer(*port, std::chrono::seconds(5)));
    // The session leaves the registry: every new connection fails with the lookup's text.
    rt::block_on(ssh_client_disconnect(ssh, "s1"));
    EXPECT_TRUE(closed_by_peer(*port, std::chrono::seconds(5)));
    EXPECT_TRUE(logs.contains("[PF] accepted connection fwd_id:f1 peer:127.0.0.1:"));
    EXPECT_TRUE(logs.contains("[PF] open channel failed fwd_id:f1 error:Session not found: s1"));
    EXPECT_EQ(get("f1")->status, "active");
}

}  // namespace
}  // namespace orv
