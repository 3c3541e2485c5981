// The names the proxy's direct road looks up through the system resolver, with a name server on port 53 of
// loopback in the test's own namespaces that answers some names and never answers the others: lookups run
// side by side, so an address or an answered name goes through at once while many silent names wait; a client
// beyond its share of lookups, beyond the total or past the deadline gets the protocol's failure reply instead
// of waiting, and a browser's burst of names from one address is not cut.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy_test_support.hpp"
#include "services/proxy/happy_eyeballs.hpp"
#include "services/proxy/name_lookup.hpp"
#include "support/log_capture.hpp"
#include "support/named_connects.hpp"
#include "support/private_resolver.hpp"
#include "support/process_resources.hpp"
#include "support/relay_flood.hpp"
#include "support/stub_name_server.hpp"
#include "support/tun_net.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Whether a SOCKS5 client has had no more than the method's two bytes, and its connection is open.
bool no_reply_yet(int fd) {
    char buf[16];
    auto n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    return n == 2 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// The lines in which the proxy said why it ended a connection.
std::string ended_lines(const LogCapture& log) {
    std::string out;
    for (const auto& line : log.lines())
        if (line.find(" ended:") != std::string::npos) out += line + "\n";
    return out;
}

#define ENTER_PRIVATE_RESOLVER(world, resolv_conf)                       \
    if (auto why = PrivateResolver::unavailable()) GTEST_SKIP() << *why; \
    PrivateResolver world(resolv_conf)

}  // namespace

TEST(ProxyNameLookups, AnAddressAndANameAreAnsweredAtOnceWhileThirtySlowNamesArePending) {
    // The relay cap follows the descriptor limit; the program raises its own at start.
    // The resolver waits 4 s for a silent name, longer than this test asks of it.
    ENTER_PRIVATE_RESOLVER(world, "nameserver 127.0.0.1\noptions timeout:4 attempts:1\n");
    ASSERT_TRUE(raise_fd_limit(8192)) << "the proxy's relay cap needs 8192 descriptors";
    StubNameServer dns;
    EchoUpstream up;
    auto lookups = NameLookups::create({});
    RunningProxy proxy(nullptr, {}, {}, lookups);
    ClientSockets slow;
    for (int i = 0; i < 30; ++i)
        slow.add(
            connect_from(proxy.port(), "127.0.0.2", socks_by_name("slow" + std::to_string(i) + ".test", up.port())));
    ASSERT_TRUE(poll_until([&] { return dns.silent_names() >= 30; }, 5s)) << dns.silent_names();
    ASSERT_EQ(lookups->in_flight(), 30u);

    // An address needs no lookup.
    auto asked = Clock::now();
    RawClient by_address(proxy.port());
    by_address.send(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(up.port()));
    EXPECT_EQ(by_address.recv_n(12), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_LT(Clock::now() - asked, 1s);
    by_address.send("ping");
    EXPECT_EQ(by_address.recv_n(4), "ping");

    // A name its server answers.
    asked = Clock::now();
    RawClient by_name(proxy.port());
    by_name.send(http_connect("web.ok.test", up.port()));
    EXPECT_EQ(by_name.recv_n(proxy_server::kReply200.size()), proxy_server::kReply200);
    EXPECT_LT(Clock::now() - asked, 1s);
    by_name.send("pong");
    EXPECT_EQ(by_name.recv_n(4), "pong");

    // A browser's burst of names from one address, all at once beside the slow ones: none is refused.
    ClientSockets burst;
    for (int i = 0; i < 32; ++i)
        burst.add(
            connect_from(proxy.port(), "127.0.0.1", socks_by_name("p" + std::to_string(i) + ".ok.test", up.port())));
    for (int fd : burst.all()) EXPECT_EQ(socks_reply_within(fd, 5s), 0x00);

    // The slow ones still wait for their server, and their clients for an answer.
    EXPECT_EQ(lookups->in_flight(), 30u);
    for (int fd : slow.all()) EXPECT_TRUE(no_reply_yet(fd));
    // The listener's stop ends the waits at once; each place is given back once the resolver has given up.
    proxy.token().cancel();
    EXPECT_TRUE(poll_until([&] { return lookups->in_flight() == 0; }, 6s)) << lookups->in_flight();
}

TEST(ProxyNameLookups, AClientOverItsShareOrTheTotalOrPastTheDeadlineIsRefusedNotHeld) {
    // The resolver gives up on a silent name after 1 s; the deadline is its budget with the margin.
    ENTER_PRIVATE_RESOLVER(world, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    StubNameServer dns;
    EchoUpstream up;
    constexpr auto kResolverGivesUp = 1s;
    const auto kDeadline = kResolverGivesUp + kResolverMargin;
    auto lookups = NameLookups::create(LookupLimits{8, 3, 1500ms, 2});
    RunningProxy proxy(nullptr, {}, {}, lookups);
    const auto asked = Clock::now();
    ClientSockets held;
    const auto hold = [&](const char* source, int count, bool http) {
        for (int i = 0; i < count; ++i) {
            const auto name = std::string("held") + std::to_string(held.all().size()) + ".test";
            held.add(connect_from(proxy.port(), source,
                                  http ? http_connect(name, up.port()) : socks_by_name(name, up.port())));
        }
    };
    hold("127.0.0.2", 3, false);
    ASSERT_TRUE(poll_until([&] { return dns.silent_names() >= 3; }, 5s)) << dns.silent_names();

    // Beyond its share, a client is refused at once, whichever protocol it speaks.
    ClientSockets refused;
    auto over = refused.add(connect_from(proxy.port(), "127.0.0.2", socks_by_name("over.ok.test", up.port())));
    EXPECT_EQ(socks_reply_within(over, 1s), 0x04);
    auto over_http = refused.add(connect_from(proxy.port(), "127.0.0.2", http_connect("over.ok.test", up.port())));
    EXPECT_EQ(read_within(over_http, 100, 1s), proxy_server::kReply502);

    // Other addresses have shares of their own, up to the total.
    hold("127.0.0.3", 3, false);
    hold("127.0.0.4", 2, true);
    ASSERT_TRUE(poll_until([&] { return lookups->in_flight() == 8; }, 5s)) << lookups->in_flight();
    // Beyond the total, an address that holds no lookup still gets one, from a small room of its own.
    auto late = refused.add(connect_from(proxy.port(), "127.0.0.5", socks_by_name("late.ok.test", up.port())));
    EXPECT_EQ(socks_reply_within(late, 1s), 0x00);
    hold("127.0.0.5", 1, false);
    hold("127.0.0.6", 1, false);
    ASSERT_TRUE(poll_until([&] { return lookups->in_flight() == 10; }, 5s)) << lookups->in_flight();
    // Not a second one while it holds the first, nor anyone's once the room is taken.
    auto second = refused.add(connect_from(proxy.port(), "127.0.0.5", socks_by_name("second.ok.test", up.port())));
    EXPECT_EQ(socks_reply_within(second, 1s), 0x04);
    auto room_taken = refused.add(connect_from(proxy.port(), "127.0.0.7", socks_by_name("taken.ok.test", up.port())));
    EXPECT_EQ(socks_reply_within(room_taken, 1s), 0x04);
    // An address needs no place.
    const auto literal = bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(up.port());
    auto by_address = refused.add(connect_from(proxy.port(), "127.0.0.7", literal));
    EXPECT_EQ(socks_reply_within(by_address, 1s), 0x00);
    EXPECT_EQ(dns.answered_names(), 1u);

    // When the resolver gives up (before the deadline) every held client gets its failure reply, and their
    // places are free again.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(socks_reply_within(held.all()[i], 5s), 0x04) << i;
    for (std::size_t i = 6; i < 8; ++i) EXPECT_EQ(read_within(held.all()[i], 100, 5s), proxy_server::kReply502) << i;
    for (std::size_t i = 8; i < 10; ++i) EXPECT_EQ(socks_reply_within(held.all()[i], 5s), 0x04) << i;
    EXPECT_GE(Clock::now() - asked, kResolverGivesUp);
    EXPECT_LT(Clock::now() - asked, kDeadline + 1500ms);
    EXPECT_TRUE(poll_until([&] { return lookups->in_flight() == 0; }, 2s)) << lookups->in_flight();
    auto again = refused.add(connect_from(proxy.port(), "127.0.0.2", socks_by_name("again.ok.test", up.port())));
    EXPECT_EQ(socks_reply_within(again, 2s), 0x00);
}

// A name with an IPv6 address that never answers (preferred by the resolver) and a working IPv4 one: the
// second address is tried 250 ms after the first, and the relay stands within a second on either protocol.
TEST(ProxyDialRace, ANameWhoseFirstAddressNeverAnswersConnectsToItsSecondWithinASecond) {
    ENTER_PRIVATE_RESOLVER(world, "nameserver 127.0.0.1\n");
    StubNameServer dns;
    EchoUpstream up;
    // The IPv6 address never answers: its listener's backlog is full.
    FullBacklog hung(AF_INET6, up.port());
    LogCapture said(log::Level::Debug);
    RunningProxy proxy(nullptr, {}, {}, NameLookups::create({}));
    const std::string name = "both.dual.ok.test";
    const struct {
        const char* road;
        std::string request;
        std::string reply;
    } roads[] = {
        {"SOCKS5", socks_by_name(name, up.port()), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"CONNECT", http_connect(name, up.port()), std::string(proxy_server::kReply200)},
    };
    for (const auto& r : roads) {
        SCOPED_TRACE(r.road);
        const auto asked = Clock::now();
        RawClient c(proxy.port());
        c.send(r.request);
        const auto reply = c.recv_n(r.reply.size());
        if (reply != r.reply) poll_until([&] { return said.contains(" ended:"); }, 2s);
        EXPECT_EQ(reply, r.reply) << "the proxy's account of it: " << ended_lines(said);
        EXPECT_LT(Clock::now() - asked, 1s);
        c.send("ping");
        EXPECT_EQ(c.recv_n(4), "ping");
    }
}

// 600 names that get no answer, from 128 addresses each under its share, fill every place of the total; the
// fetches by name of a client whose address holds no lookup are still served, one after another.
TEST(ProxyNameLookups, AClientHoldingNoLookupIsServedWhileSixHundredSlowNamesFromManyAddressesFillTheTotal) {
    // The resolver waits 15 s for a silent name, longer than this test asks of it.
    ENTER_PRIVATE_RESOLVER(world, "nameserver 127.0.0.1\noptions timeout:15 attempts:1\n");
    ASSERT_TRUE(raise_fd_limit(8192)) << "600 waiting clients and their lookups need descriptors";
    StubNameServer dns;
    EchoUpstream up;
    auto lookups = NameLookups::create(LookupLimits{512, 64, 20s});
    RunningProxy proxy(nullptr, {}, {}, lookups);
    ClientSockets slow;
    for (int i = 0; i < 600; ++i) {
        const auto source = "127.0.0." + std::to_string(2 + i % 128);
        slow.add(
            connect_from(proxy.port(), source.c_str(), socks_by_name("slow" + std::to_string(i) + ".test", up.port())));
    }
    ASSERT_TRUE(poll_until([&] { return lookups->in_flight() >= 512; }, 10s)) << lookups->in_flight();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const auto asked = Clock::now();
        ClientSockets fetch;
        auto fd = fetch.add(connect_from(proxy.port(), "127.0.0.200",
                                         http_connect("web" + std::to_string(round) + ".ok.test", up.port())));
        EXPECT_EQ(read_within(fd, proxy_server::kReply200.size(), 2s), proxy_server::kReply200);
        EXPECT_LT(Clock::now() - asked, 1s);
    }
    // The slow ones still wait.
    EXPECT_GE(lookups->in_flight(), 512u);
}

// A name whose answer holds 4,094 addresses that never answer (getent lists them at once), asked for by 40
// clients that leave after 5 s: each dial keeps only a handful of attempts in flight, every one of them ends
// within a second or two of its client leaving, and the descriptors are all back long before 15 s; fetches of
// another client by address and by name go through all along.
TEST(ProxyDialRace, DialsToANameOfThousandsOfDeadAddressesStayFewAndEndWithTheirClients) {
    ENTER_PRIVATE_RESOLVER(world, "nameserver 127.0.0.1\n");
    ASSERT_TRUE(raise_fd_limit(16384)) << "an unbounded race would need thousands of descriptors";
    // Every address of 127.0.0.0/8 on this port gets no answer to its SYN.
    FullBacklog dead(AF_INET, 0, true);
    constexpr int kAddresses = 4094;
    std::string hosts = "127.0.0.1 localhost web.ok.test\n";
    for (int i = 0; i < kAddresses; ++i)
        hosts += "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " dead.test\n";
    world.use("hosts", hosts);
    world.use("nsswitch.conf", "hosts: files\n");
    const auto listed = run_cmd({"/usr/bin/getent", "ahosts", "dead.test"});
    ASSERT_EQ(listed.code, 0);
    ASSERT_GE(std::count(listed.out.begin(), listed.out.end(), '\n'), kAddresses);
    EchoUpstream up;
    RunningProxy proxy(nullptr, {}, {}, NameLookups::create({}));
    const auto dials = [&] { return dead.dials_of(::getpid()); };
    // Another client's fetch by address and by name, each echoed.
    const auto fetches = [&] {
        const std::string by_address = bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(up.port());
        for (const auto& request : {by_address, http_connect("web.ok.test", up.port())}) {
            RawClient c(proxy.port());
            c.send(request);
            const auto reply_size = request.starts_with("CONNECT") ? proxy_server::kReply200.size() : 12u;
            if (c.recv_n(reply_size).size() != reply_size) return false;
            c.send("ping");
            if (c.recv_n(4) != "ping") return false;
        }
        return true;
    };
    // Counted once the proxy's runtime has made what it keeps for good.
    ASSERT_TRUE(fetches());
    const auto baseline = open_fd_count(::getpid());
    constexpr int kClients = 40;
    std::size_t most_dials = 0;
    {
        ClientSockets clients;
        for (int i = 0; i < kClients; ++i)
            clients.add(
                connect_from(proxy.port(), "127.0.0.1",
                             i % 2 ? http_connect("dead.test", dead.port()) : socks_by_name("dead.test", dead.port())));
        const auto leave = Clock::now() + 5s;
        while (Clock::now() < leave) {
            EXPECT_TRUE(fetches()) << "while the dials run";
            most_dials = std::max(most_dials, dials());
            std::this_thread::sleep_for(200ms);
        }
    }
    EXPECT_GT(most_dials, std::size_t{kClients});
    EXPECT_LE(most_dials, kClients * happy_eyeballs::kAttemptsAtOnce);
    const auto left = Clock::now();
    EXPECT_TRUE(poll_until([&] { return dials() == 0; }, 2s)) << dials() << " dials after the clients left";
    while (Clock::now() - left < 3s) EXPECT_TRUE(fetches()) << "after the clients left";
    EXPECT_TRUE(poll_until([&] { return open_fd_count(::getpid()) <= baseline; }, 12s))
        << open_fd_count(::getpid()) << " descriptors open, " << baseline << " before";
}

// A client that leaves while its name is looked up is let go at once: its waiter does not stay for the
// resolver, whose thread alone goes on until the resolver gives up.
TEST(ProxyNameLookups, AClientThatLeavesWhileItsNameIsLookedUpIsLetGoAtOnce) {
    ENTER_PRIVATE_RESOLVER(world, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    StubNameServer dns;
    EchoUpstream up;
    auto lookups = NameLookups::create({});
    RunningProxy proxy(nullptr, {}, {}, lookups);
    for (const auto& request : {socks_by_name("gone.test", up.port()), http_connect("gone-too.test", up.port())}) {
        SCOPED_TRACE(request);
        const auto before = dns.silent_names();
        {
            ClientSockets client;
            client.add(connect_from(proxy.port(), "127.0.0.2", request));
            ASSERT_TRUE(poll_until([&] { return dns.silent_names() > before; }, 5s));
            ASSERT_EQ(proxy.counters().active_connections, 1u);
        }
        EXPECT_TRUE(poll_until([&] { return proxy.counters().active_connections == 0; }, 1500ms))
            << "the connection stayed for the resolver";
    }
}

namespace {

// A proxy whose lookups meet a resolver that waits 30 s for a silent name (longer than the tests ask of it), and
// the clients of its slow names.
struct SlowNames {
    StubNameServer dns;
    EchoUpstream up;
    std::shared_ptr<NameLookups> lookups = NameLookups::create({});
    RunningProxy proxy{nullptr, {}, {}, lookups};
    ClientSockets slow;
    int asked = 0;

    void hold(const std::string& source) {
        slow.add(connect_from(proxy.port(), source.c_str(),
                              socks_by_name("slow" + std::to_string(slow.all().size()) + ".test", up.port())));
    }
    // Whether a fresh name that the server answers at once is answered from `source`.
    bool answered(const char* source) {
        ClientSockets fetch;
        const auto name = "web" + std::to_string(asked++) + ".ok.test";
        auto fd = fetch.add(connect_from(proxy.port(), source, http_connect(name, up.port())));
        return read_within(fd, proxy_server::kReply200.size(), 2s) == proxy_server::kReply200;
    }
};

}  // namespace

// This machine's programs all come from 127.0.0.1, and are not capped as one stranger: with 80 slow names of
// theirs in flight, a name the server answers at once is answered too.
TEST(ProxyNameLookups, EightySlowNamesOfThisMachineRefuseNoneOfItsOtherNames) {
    ENTER_PRIVATE_RESOLVER(world, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    ASSERT_TRUE(raise_fd_limit(8192)) << "the waiting clients and their lookups need descriptors";
    SlowNames names;
    for (int i = 0; i < 80; ++i) names.hold("127.0.0.1");
    EXPECT_TRUE(poll_until([&] { return names.lookups->in_flight() == 80; }, 10s)) << names.lookups->in_flight();
    EXPECT_TRUE(names.answered("127.0.0.1")) << "beside 80 slow names of this machine";
}

// 512 slow names from eight addresses and one more from each of 128 others: the names of this machine and of an
// address that holds none, each asked every second for 10 s, are all answered.
TEST(ProxyNameLookups, ThisMachineAndANewAddressAreAnsweredBesideSlowNamesFromManyAddresses) {
    ENTER_PRIVATE_RESOLVER(world, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    ASSERT_TRUE(raise_fd_limit(8192)) << "the waiting clients and their lookups need descriptors";
    SlowNames names;
    for (int i = 0; i < 8 * 64; ++i) names.hold("127.0.0." + std::to_string(2 + i % 8));
    for (int i = 0; i < 128; ++i) names.hold("127.0.1." + std::to_string(2 + i));
    ASSERT_TRUE(poll_until([&] { return names.lookups->in_flight() == 512 + 128; }, 10s)) << names.lookups->in_flight();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const auto next = Clock::now() + 1s;
        EXPECT_TRUE(names.answered("127.0.2.1")) << "an address that holds no lookup";
        EXPECT_TRUE(names.answered("127.0.0.1")) << "this machine";
        std::this_thread::sleep_until(next);
    }
    EXPECT_EQ(names.lookups->in_flight(), 512u + 128);
}
