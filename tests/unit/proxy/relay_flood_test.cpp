// A flood of relays to a server that accepts and never answers, on loopback: the proxy opens no more of them
// than its caps (in all and per client address), refuses the rest with the protocol's own reply, holds only
// the two sockets of each silent relay, lets another client through meanwhile, and closes every relay that
// moved nothing for its idle limit, also those whose client has gone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "proxy_test_support.hpp"
#include "support/process_resources.hpp"
#include "support/relay_flood.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kTotal = 100;
constexpr std::size_t kPerSource = 60;
constexpr auto kIdle = 1500ms;

}  // namespace

TEST(ProxyRelayCaps, AFloodOfSilentRelaysIsCappedRefusedHeldCheaplyAndStarvesNobody) {
    SilentServer silent;
    EchoUpstream up;
    const auto before = open_fd_count(::getpid());
    RunningProxy proxy(nullptr, {}, proxy_server::RelayLimits{kTotal, kPerSource, 5s});
    RelayFlood flood;
    // One client address gets its own share and no more: the rest are refused as a general failure.
    EXPECT_EQ(flood.add(proxy.port(), "127.0.0.2", silent.port(), kPerSource + 40), kPerSource);
    // Another address gets what is left of the total.
    EXPECT_EQ(flood.add(proxy.port(), "127.0.0.3", silent.port(), kPerSource), kTotal - kPerSource);
    EXPECT_EQ(flood.odd(), 0u);
    ASSERT_TRUE(poll_until([&] { return silent.held() == kTotal; }, 10s)) << silent.held();
    // Each silent relay holds its two sockets in the proxy, nothing else (the test's own ends aside).
    const auto proxy_fds = open_fd_count(::getpid()) - before - flood.size() - silent.held();
    EXPECT_LE(proxy_fds, 2 * kTotal + 16) << proxy_fds << " descriptors for " << kTotal << " relays";
    // Over the total, HTTP is answered 503 and nothing is opened.
    RawClient over(proxy.port());
    over.send("CONNECT 127.0.0.1:" + std::to_string(silent.port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(over.recv_all(), std::string(proxy_server::kReply503));
    EXPECT_EQ(silent.held(), kTotal);
    // Once the relays have ended (their clients gone, then their idle limit), another client gets through.
    flood.close_all();
    ASSERT_TRUE(poll_until([&] { return proxy.counters().active_connections == 0; }, 15s));
    RawClient socks(proxy.port());
    socks.send(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(up.port()));
    EXPECT_EQ(socks.recv_n(12), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    socks.send("ping");
    EXPECT_EQ(socks.recv_n(4), "ping");
}

TEST(ProxyRelayCaps, ARelayThatMovesNothingForTheIdleLimitIsClosed) {
    SilentServer silent;
    EchoUpstream up;
    RunningProxy proxy(nullptr, {}, proxy_server::RelayLimits{kTotal, kPerSource, kIdle});
    const auto before = open_fd_count(::getpid());
    // Silent from the start, and silent after a first exchange.
    RelayFlood quiet;
    ASSERT_EQ(quiet.add(proxy.port(), "127.0.0.2", silent.port(), 20), 20u);
    RawClient talked(proxy.port());
    talked.send(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(up.port()));
    ASSERT_EQ(talked.recv_n(12), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    talked.send(std::string(20000, 'x'));
    ASSERT_EQ(talked.recv_n(20000), std::string(20000, 'x'));
    // Clients that have gone, leaving the upstream open and silent.
    RelayFlood gone;
    ASSERT_EQ(gone.add(proxy.port(), "127.0.0.3", silent.port(), 20), 20u);
    gone.close_all();
    const auto asked = std::chrono::steady_clock::now();
    // A relay that keeps moving bytes is not idle.
    RawClient busy(proxy.port());
    busy.send(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(up.port()));
    ASSERT_EQ(busy.recv_n(12), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    std::this_thread::sleep_for(kIdle / 2);
    EXPECT_EQ(quiet.closed(), 0u) << "closed before its idle limit";
    for (int i = 0; i < 6; ++i) {
        busy.send("tick");
        ASSERT_EQ(busy.recv_n(4), "tick");
        std::this_thread::sleep_for(kIdle / 3);
    }
    EXPECT_TRUE(poll_until([&] { return quiet.closed() == quiet.size(); }, 5s)) << quiet.closed();
    EXPECT_EQ(talked.recv_all(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kIdle);
    busy.send("still");
    EXPECT_EQ(busy.recv_n(5), "still");
    quiet.close_all();
    // Only the busy relay is left: its two sockets and its client's end.
    EXPECT_TRUE(poll_until([&] { return proxy.counters().active_connections == 1; }, 5s))
        << proxy.counters().active_connections;
    EXPECT_TRUE(poll_until([&] { return open_fd_count(::getpid()) <= before + silent.held() + 11; }, 5s))
        << open_fd_count(::getpid()) - before;
}
