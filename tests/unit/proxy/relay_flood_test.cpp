// The relay gate and a flood of relays to a server that accepts and never answers, on loopback: the proxy
// holds no more relays than its caps (in all and per client address) and only the two sockets of each silent
// one; a relay stays open however long it is quiet while there is room, and a new relay beyond a cap ends
// the longest-quiet relay of its own address at that address's share, else of the address holding the most,
// so a flood costs its own relays and another client still gets through. A relay whose client half closed and
// then went away ends at both ends.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "proxy_test_support.hpp"
#include "services/proxy/relay_gate.hpp"
#include "support/process_resources.hpp"
#include "support/relay_flood.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kTotal = 100;
constexpr std::size_t kPerSource = 60;

namespace asio = boost::asio;

// One relay's place as a connection holds it: the slot and the token through which the gate ends it.
struct Held {
    std::optional<proxy_server::RelaySlot> slot;
    rt::CancelToken end;
    bool ended() const { return end.is_cancelled(); }
};

Held take(proxy_server::RelayGate& gate, const char* address) {
    Held h;
    auto slot = gate.acquire(asio::ip::make_address(address), h.end);
    if (slot) h.slot.emplace(std::move(*slot));
    return h;
}

// The relay moves a byte now; a moment passes first, so that the order of moves is the order of calls.
void talks(Held& h) {
    std::this_thread::sleep_for(2ms);
    h.slot->last_moved()->now();
}

// A word to the echo server through an open relay and back.
bool echoes(int fd, const std::string& word) {
    std::string got(word.size(), '\0');
    return ::send(fd, word.data(), word.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(word.size()) &&
           ::recv(fd, got.data(), got.size(), MSG_WAITALL) == static_cast<ssize_t>(got.size()) && got == word;
}

// This machine's own relays through a proxy to an echo server: three quiet sessions that talked once and thirty
// relays that talk; closed with the object.
struct LocalRelays {
    std::vector<AskedRelay> quiet, talking;
    ~LocalRelays() {
        for (const auto& r : quiet) ::close(r.fd);
        for (const auto& r : talking) ::close(r.fd);
    }
    // Whether all of them opened and echoed their first word.
    bool open(std::uint16_t proxy, std::uint16_t port) {
        for (int i = 0; i < 3; ++i) quiet.push_back(ask_relay(proxy, "127.0.0.1", port));
        for (int i = 0; i < 30; ++i) talking.push_back(ask_relay(proxy, "127.0.0.1", port));
        bool ok = true;
        for (const auto& r : quiet) ok = ok && r.rep == 0x00 && echoes(r.fd, "login");
        for (const auto& r : talking) ok = ok && r.rep == 0x00 && echoes(r.fd, "hello");
        return ok;
    }
};

// Whether the proxy closed the relay's client socket within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

TEST(RelayGate, ANewRelayEndsTheLongestQuietRelayOfTheAddressHoldingTheMost) {
    auto gate = proxy_server::RelayGate::create({4, 4}, 0);
    // Y's relay is the quietest of all, but X holds the most.
    auto y1 = take(*gate, "127.0.0.3");
    auto x1 = take(*gate, "127.0.0.2");
    auto x2 = take(*gate, "127.0.0.2");
    auto x3 = take(*gate, "127.0.0.2");
    talks(x1);
    ASSERT_TRUE(y1.slot && x1.slot && x2.slot && x3.slot);
    auto z1 = take(*gate, "127.0.0.4");
    ASSERT_TRUE(z1.slot);
    EXPECT_TRUE(x2.ended());
    EXPECT_FALSE(x1.ended() || x3.ended() || y1.ended());
    // Once the ended relay has gone, X still holds the most; x3 has been quiet longer than x1.
    x2.slot.reset();
    auto y2 = take(*gate, "127.0.0.3");
    ASSERT_TRUE(y2.slot);
    EXPECT_TRUE(x3.ended());
    EXPECT_FALSE(x1.ended() || y1.ended() || z1.ended());
    x3.slot.reset();
    EXPECT_EQ(gate->live(), 4u);
}

TEST(RelayGate, AnAddressAtItsShareEndsItsOwnLongestQuietRelayAndNoOneElses) {
    auto gate = proxy_server::RelayGate::create({10, 2}, 0);
    auto y1 = take(*gate, "127.0.0.3");
    auto x1 = take(*gate, "127.0.0.2");
    auto x2 = take(*gate, "127.0.0.2");
    talks(x1);
    auto x3 = take(*gate, "127.0.0.2");
    ASSERT_TRUE(x3.slot);
    EXPECT_TRUE(x2.ended());
    EXPECT_FALSE(x1.ended() || y1.ended());
    // IPv6 clients count by their /64: two addresses of one network share one share.
    auto v1 = take(*gate, "2001:db8::1");
    auto v2 = take(*gate, "2001:db8::2");
    auto v3 = take(*gate, "2001:db8:0:1::1");
    auto v4 = take(*gate, "2001:db8::3");
    ASSERT_TRUE(v4.slot);
    EXPECT_TRUE(v1.ended());
    EXPECT_FALSE(v2.ended() || v3.ended());
}

TEST(RelayGate, RelaysStillWindingDownHoldTheirPlacesOnlyWithinABoundAndAreNotEndedTwice) {
    auto gate = proxy_server::RelayGate::create({8, 8}, 0);
    std::vector<Held> held;
    for (int i = 0; i < 8; ++i) held.push_back(take(*gate, "127.0.0.2"));
    // Each new relay ends one that has not been ended yet, while those keep their sockets a moment.
    auto first = take(*gate, "127.0.0.3");
    auto second = take(*gate, "127.0.0.3");
    ASSERT_TRUE(first.slot && second.slot);
    EXPECT_TRUE(held[0].ended() && held[1].ended());
    EXPECT_FALSE(held[2].ended());
    EXPECT_EQ(gate->live(), 10u);
    // Beyond the cap and an eighth of it, the next one is refused until some have gone.
    auto refused = take(*gate, "127.0.0.4");
    EXPECT_FALSE(refused.slot);
    EXPECT_FALSE(held[2].ended());
    held[0].slot.reset();
    held[1].slot.reset();
    auto third = take(*gate, "127.0.0.4");
    ASSERT_TRUE(third.slot);
    EXPECT_TRUE(held[2].ended());
    EXPECT_EQ(gate->live(), 9u);
}

// All from one address, as the tunnel's flows are: while the gate has room a relay stays open however long it
// is quiet; once it is full, the relay quiet the longest gives way to a new one, neither the oldest nor one
// that has talked since.
TEST(ProxyRelayCaps, AQuietRelayStaysOpenUntilTheGateIsFullAndThenTheLongestQuietGivesWay) {
    EchoUpstream up;
    RunningProxy proxy(nullptr, {}, proxy_server::RelayLimits{3, 3});
    auto a = ask_relay(proxy.port(), "127.0.0.2", up.port());
    auto b = ask_relay(proxy.port(), "127.0.0.2", up.port());
    auto c = ask_relay(proxy.port(), "127.0.0.2", up.port());
    ASSERT_EQ(a.rep, 0x00);
    ASSERT_EQ(b.rep, 0x00);
    ASSERT_EQ(c.rep, 0x00);
    ASSERT_TRUE(echoes(a.fd, "a"));
    EXPECT_FALSE(closed_within(b.fd, 300ms));
    auto d = ask_relay(proxy.port(), "127.0.0.2", up.port());
    ASSERT_EQ(d.rep, 0x00);
    EXPECT_TRUE(closed_within(b.fd, 5s));
    for (int fd : {c.fd, d.fd, a.fd}) EXPECT_TRUE(echoes(fd, "still")) << fd;
    // Now c has been quiet the longest.
    auto e = ask_relay(proxy.port(), "127.0.0.2", up.port());
    ASSERT_EQ(e.rep, 0x00);
    EXPECT_TRUE(closed_within(c.fd, 5s));
    for (int fd : {a.fd, d.fd, e.fd}) EXPECT_TRUE(echoes(fd, "again")) << fd;
    EXPECT_TRUE(poll_until([&] { return proxy.counters().active_connections == 3; }, 5s))
        << proxy.counters().active_connections;
    for (int fd : {a.fd, b.fd, c.fd, d.fd, e.fd}) ::close(fd);
}

TEST(ProxyRelayCaps, AFloodOfSilentRelaysIsCappedHeldCheaplyAndStarvesNobody) {
    SilentServer silent;
    EchoUpstream up;
    const auto before = open_fd_count(::getpid());
    RunningProxy proxy(nullptr, {}, proxy_server::RelayLimits{kTotal, kPerSource});
    RelayFlood first;
    RelayFlood second;
    // One client address holds its share at most: each relay beyond it ends the longest-quiet of its own.
    EXPECT_EQ(first.add(proxy.port(), "127.0.0.2", silent.port(), kPerSource + 40), kPerSource + 40);
    EXPECT_TRUE(poll_until([&] { return first.closed() == 40; }, 10s)) << first.closed();
    EXPECT_EQ(first.closed(0, 40), 40u);
    // Another address takes what is left of the total; then each of its new relays ends the longest-quiet
    // one of the address holding the most, so the two end up with about half each.
    EXPECT_EQ(second.add(proxy.port(), "127.0.0.3", silent.port(), kPerSource), kPerSource);
    EXPECT_EQ(first.odd() + second.odd(), 0u);
    const auto open_of = [](const RelayFlood& f) { return f.size() - f.closed(); };
    ASSERT_TRUE(poll_until(
        [&] { return open_of(first) + open_of(second) == kTotal && proxy.counters().active_connections == kTotal; },
        10s))
        << open_of(first) << " + " << open_of(second);
    EXPECT_GE(open_of(first), kTotal / 2 - 1);
    EXPECT_GE(open_of(second), kTotal / 2 - 1);
    // Those that gave way were each address's oldest.
    EXPECT_EQ(first.closed(0, first.closed()), first.closed());
    EXPECT_EQ(second.closed(0, second.closed()), second.closed());
    ASSERT_TRUE(poll_until([&] { return silent.ended() == 2 * kPerSource + 40 - kTotal; }, 10s)) << silent.ended();
    // Each silent relay holds its two sockets in the proxy, nothing else (the test's own ends aside).
    const auto proxy_fds = open_fd_count(::getpid()) - before - first.size() - second.size() - silent.held();
    EXPECT_LE(proxy_fds, 2 * kTotal + 16) << proxy_fds << " descriptors for " << kTotal << " relays";
    // A client of another address still gets its relays, on either protocol.
    RawClient http(proxy.port());
    http.send("CONNECT 127.0.0.1:" + std::to_string(up.port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(http.recv_n(proxy_server::kReply200.size()), std::string(proxy_server::kReply200));
    http.send("ping");
    EXPECT_EQ(http.recv_n(4), "ping");
    RawClient socks(proxy.port());
    socks.send(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(up.port()));
    EXPECT_EQ(socks.recv_n(12), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    socks.send("pong");
    EXPECT_EQ(socks.recv_n(4), "pong");
    EXPECT_TRUE(poll_until([&] { return proxy.counters().active_connections == kTotal; }, 5s))
        << proxy.counters().active_connections;
}

// A client that half closes keeps its relay for the answer that follows; one that then goes away (as the
// keep-alive finds out in the end: its host answers with a reset) has its relay ended at both ends, though
// the server stays silent.
TEST(ProxyRelayCaps, AHalfClosedRelayWaitsForItsAnswerAndEndsAtBothEndsOnceItsClientHasGone) {
    LoopbackServer late([](int fd, std::size_t) {
        char buf[256];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {}
        ::send(fd, "late", 4, MSG_NOSIGNAL);
        ::close(fd);
    });
    SilentServer silent;
    RunningProxy proxy;
    auto waits = ask_relay(proxy.port(), "127.0.0.2", late.port());
    ASSERT_EQ(waits.rep, 0x00);
    ASSERT_EQ(::send(waits.fd, "ask", 3, MSG_NOSIGNAL), 3);
    ::shutdown(waits.fd, SHUT_WR);
    char got[8] = {};
    EXPECT_EQ(::recv(waits.fd, got, sizeof got, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(got, 4), "late");
    ::close(waits.fd);

    auto gone = ask_relay(proxy.port(), "127.0.0.2", silent.port());
    ASSERT_EQ(gone.rep, 0x00);
    ASSERT_TRUE(poll_until([&] { return silent.held() == 1; }, 5s));
    // The end of the client's stream reaches the server, and the relay stays for the server's answer.
    ::shutdown(gone.fd, SHUT_WR);
    ASSERT_TRUE(poll_until([&] { return silent.ended() == 1; }, 5s));
    EXPECT_EQ(proxy.counters().active_connections, 1u);
    linger reset{1, 0};
    ::setsockopt(gone.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(gone.fd);
    EXPECT_TRUE(poll_until([&] { return proxy.counters().active_connections == 0; }, 5s));
    // The proxy let go of its socket to the server too.
    EXPECT_TRUE(poll_until([&] { return tcp_sockets_to(::getpid(), silent.port()).empty(); }, 5s));
}

// This machine's own relays under a flood of 10,000 CONNECTs from 128 other addresses, with a cap that the
// flood fills many times over: 127.0.0.1 holds the most relays (every desktop program and every tunnelled flow
// comes from there), three of them quiet sessions that talked once and thirty talking every 5 s, and yet each
// one answers afterwards, because the flood's relays, which never moved a byte, give way first. Another
// client is served while the flood goes on.
TEST(ProxyRelayFlood, AFloodFromManyAddressesCostsItsOwnSilentRelaysNotTheQuietOrTalkingRelaysOfThisMachine) {
    ASSERT_TRUE(raise_fd_limit(16384)) << "the flood needs 16384 descriptors";
    constexpr std::size_t kCap = 200;
    SilentServer silent;
    FullBacklog busy;
    EchoUpstream up;
    RunningProxy proxy(nullptr, {}, proxy_server::RelayLimits{kCap, 0});
    LocalRelays local;
    ASSERT_TRUE(local.open(proxy.port(), up.port()));
    const auto& [quiet, talking] = local;

    std::size_t served = 0, rounds = 0;
    {
        ConnectFlood flood(proxy.port(), {silent.port(), busy.port()}, 128, 10'000);
        auto next_talk = std::chrono::steady_clock::now() + 5s;
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (!flood.sent_all() && std::chrono::steady_clock::now() < until) {
            auto other = ask_relay(proxy.port(), "127.0.0.200", up.port());
            ++rounds;
            if (other.rep == 0x00 && echoes(other.fd, "other")) ++served;
            ::close(other.fd);
            if (std::chrono::steady_clock::now() >= next_talk) {
                for (const auto& r : talking) EXPECT_TRUE(echoes(r.fd, "talk")) << "during the flood";
                next_talk += 5s;
            }
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(flood.sent_all()) << "the flood was not sent in time";
        const auto t = flood.tally();
        EXPECT_EQ(t.other, 0u);
        EXPECT_TRUE(poll_until([&] { return flood.open() <= kCap; }, 10s)) << flood.open() << " of the flood's open";
        EXPECT_EQ(served, rounds) << "another client's relays during the flood";
        for (const auto& r : quiet) EXPECT_TRUE(echoes(r.fd, "still here")) << "a quiet session";
        for (const auto& r : talking) EXPECT_TRUE(echoes(r.fd, "still talking")) << "a talking relay";
    }
}

// This machine's relays under a flood of 2,600 CONNECTs from 128 other addresses, silent or moving a byte each
// way (the target greets with one, the client sends one): 127.0.0.1 holds the most relays, and yet its three
// quiet sessions and thirty relays that talk every 5 s all answer afterwards, 200 new local fetches started
// with the flood nearly all get through, and the other addresses are still served from what is left.
TEST(ProxyRelayFlood, ThisMachinesRelaysGiveWayOnlyToItsOwnWhetherTheFloodIsSilentOrMovesBytes) {
    ASSERT_TRUE(raise_fd_limit(16384)) << "the flood needs 16384 descriptors";
    constexpr std::size_t kCap = 200;
    constexpr std::size_t kFetches = 200;
    EchoUpstream up;
    for (const bool talking_flood : {false, true}) {
        SCOPED_TRACE(talking_flood ? "a flood that moves a byte each way" : "a silent flood");
        SilentServer target(talking_flood ? "g" : "");
        RunningProxy proxy(nullptr, {}, proxy_server::RelayLimits{kCap, 0});
        LocalRelays local;
        ASSERT_TRUE(local.open(proxy.port(), up.port()));
        const auto& [quiet, talking] = local;
        std::atomic<std::size_t> fetched{0};
        {
            ConnectFlood flood(proxy.port(), {target.port()}, 128, 2600, 8, talking_flood);
            // The local fetches, started with the flood, a few at a time.
            std::vector<std::jthread> fetchers;
            for (std::size_t t = 0; t < 8; ++t)
                fetchers.emplace_back([&] {
                    for (std::size_t i = 0; i < kFetches / 8; ++i) {
                        auto r = ask_relay(proxy.port(), "127.0.0.1", up.port());
                        if (r.rep == 0x00 && echoes(r.fd, "fetch")) ++fetched;
                        if (r.fd >= 0) ::close(r.fd);
                    }
                });
            auto next_talk = std::chrono::steady_clock::now() + 5s;
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (!flood.sent_all() && std::chrono::steady_clock::now() < until) {
                if (std::chrono::steady_clock::now() >= next_talk) {
                    for (const auto& r : talking) EXPECT_TRUE(echoes(r.fd, "talk")) << "during the flood";
                    next_talk += 5s;
                }
                std::this_thread::sleep_for(20ms);
            }
            fetchers.clear();
            ASSERT_TRUE(flood.sent_all()) << "the flood was not sent in time";
            const auto t = flood.tally();
            EXPECT_EQ(t.other, 0u);
            EXPECT_GT(t.opened, kCap) << "the other addresses were served";
            EXPECT_GE(fetched.load(), kFetches * 95 / 100) << "new local fetches during the flood";
            for (const auto& r : quiet) EXPECT_TRUE(echoes(r.fd, "still here")) << "a quiet session";
            for (const auto& r : talking) EXPECT_TRUE(echoes(r.fd, "still talking")) << "a talking relay";
            // Another address is served beside the flood.
            auto other = ask_relay(proxy.port(), "127.0.0.200", up.port());
            EXPECT_TRUE(other.rep == 0x00 && echoes(other.fd, "other"));
            if (other.fd >= 0) ::close(other.fd);
        }
    }
}
