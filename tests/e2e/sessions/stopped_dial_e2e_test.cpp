// Tabs stopped while their dial waits on a server that gets no further, through the headless harness: at every
// step of the dial (the TCP connect, the banner, the key exchange, the login) the stop closes the dial's socket
// and gives its thread back, though no step has a time limit of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "session_support.hpp"
#include "support/answers.hpp"
#include "support/held_resources.hpp"
#include "support/stalling_server.hpp"
#include "support/stopped_dials.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;

namespace {

struct StoppedTabs : ::testing::Test {
    void SetUp() override {
        if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
        ASSERT_EQ(sshd.start(), std::nullopt);
        ASSERT_TRUE(s.account);
        warm_up();
    }

    // One tab connected and closed first, so that what the harness starts once (its known-hosts worker, its
    // pools) is in the baseline, which is taken once that tab's socket is gone.
    void warm_up() {
        auto& h = s.harness;
        ASSERT_ANSWER_OK(h.call("ssh_session_start", session_args(sshd, "warm")));
        ASSERT_TRUE(wait_status_of(h, "warm", "connected", 1, InvokeDriver::kLimit));
        ASSERT_ANSWER_OK(h.call("ssh_session_stop", {{"sessionId", "warm"}}));
        ASSERT_TRUE(h.wait_until([&] { return tcp_sockets_to(h.pid(), sshd.port()).empty(); }, 10s));
        baseline = held_by(h.pid());
    }

    // Starts `n` tabs to `port` (through the SOCKS5 proxy `proxy` when given), waits until `reached` says their
    // dials wait where the case wants them, lets them wait a second and stops them all.
    void start_then_stop(const std::string& name, std::uint16_t port, std::size_t n,
                         const std::function<bool()>& reached, std::optional<std::string> proxy = std::nullopt) {
        auto& h = s.harness;
        std::vector<int> asked;
        for (std::size_t i = 0; i < n; ++i) {
            auto args = session_args(sshd, name + std::to_string(i));
            args["port"] = port;
            if (proxy) args["socks5Proxy"] = *proxy;
            asked.push_back(h.send("ssh_session_start", args));
        }
        for (int id : asked) ASSERT_ANSWER_OK(h.answer(id));
        ASSERT_TRUE(h.wait_until(reached, 30s)) << name << ": the dials did not get there";
        std::this_thread::sleep_for(1s);
        std::vector<int> stops;
        for (std::size_t i = 0; i < n; ++i)
            stops.push_back(h.send("ssh_session_stop", {{"sessionId", name + std::to_string(i)}}));
        for (int id : stops) ASSERT_ANSWER_OK(h.answer(id));
    }

    SshdServer sshd;
    SignedIn s;
    Held baseline;
};

// The server accepts and says nothing, sends its banner and then nothing, or (sshd behind a relay) stops after
// its first key-exchange packet or after its NEWKEYS: every stopped dial's connection is closed, and the
// harness holds the threads and descriptors it held before the tabs.
TEST_F(StoppedTabs, AStopEndsTheDialAtEveryStepOfItsHandshake) {
    stop_at_every_handshake_step(s.harness, baseline, sshd.port(), "t", [&](auto&&... a) { start_then_stop(a...); });
}

// A connect that the server's kernel never completes waits in its retries: the stop ends that wait too.
TEST_F(StoppedTabs, AStopEndsAConnectThatNeverCompletes) {
    UnansweredPort port;
    constexpr std::size_t kTabs = 50;
    auto& h = s.harness;
    auto reached = [&] { return tcp_sockets_to(h.pid(), port.port()).size() == kTabs; };
    start_then_stop("syn-", port.port(), kTabs, reached);
    EXPECT_TRUE(back_to_baseline(s.harness, baseline, port.port()));
}

// A SOCKS5 proxy that takes the connection and never answers the greeting: the stop ends that wait too.
TEST_F(StoppedTabs, AStopEndsADialWaitingOnItsProxy) {
    StallingServer proxy(StallStep::Banner);
    constexpr std::size_t kTabs = 50;
    auto reached = [&] { return proxy.accepted() == kTabs; };
    start_then_stop("via-", sshd.port(), kTabs, reached, "127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_TRUE(back_to_baseline(s.harness, baseline, proxy.port()));
    EXPECT_TRUE(s.harness.wait_until([&] { return proxy.closed_by_client() == kTabs; }, 5s))
        << proxy.closed_by_client() << " of " << kTabs << " connections closed";
}

}  // namespace
