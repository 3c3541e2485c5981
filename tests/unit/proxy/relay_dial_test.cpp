// How the proxy opens and keeps a relay straight out, on loopback: a dial to a target that never answers
// gives up at its limit with the protocol's own reply and gives its place back, a target that is the proxy's
// own listening address is refused (however it is named, for a listener on loopback and on all addresses),
// and both sockets of an open relay keep TCP keep-alive.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/tcp.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proxy_test_support.hpp"
#include "services/proxy/socket_pump.hpp"
#include "support/named_connects.hpp"
#include "support/process_resources.hpp"
#include "support/relay_flood.hpp"
#include "support/temp_dir.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;

std::string socks_connect(const std::string& host, std::uint16_t port) {
    return bytes({5, 1, 0, 5, 1, 0, 3, static_cast<int>(host.size())}) + host + port_bytes(port);
}

const std::string kSocksOk = bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

std::string socks_refused(int rep) { return bytes({5, 0, 5, rep, 0, 1, 0, 0, 0, 0, 0, 0}); }

// The first IPv4 address of this machine that is not a loopback one, if it has any.
std::optional<std::string> own_lan_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (auto* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto a = asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
        if (!a.is_loopback()) found = a.to_string();
    }
    ::freeifaddrs(list);
    return found;
}

// The TCP socket of this process whose local and peer ports are these (0: any).
std::optional<int> socket_with(std::uint16_t local_port, std::uint16_t peer_port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
            continue;
        if ((local_port == 0 || ntohs(local.sin_port) == local_port) &&
            (peer_port == 0 || ntohs(peer.sin_port) == peer_port))
            return fd;
    }
    return std::nullopt;
}

std::uint16_t local_port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT of a socket.
std::vector<int> keep_alive_of(int fd) {
    std::vector<int> out;
    const std::pair<int, int> options[] = {{SOL_SOCKET, SO_KEEPALIVE},
                                           {IPPROTO_TCP, TCP_KEEPIDLE},
                                           {IPPROTO_TCP, TCP_KEEPINTVL},
                                           {IPPROTO_TCP, TCP_KEEPCNT}};
    for (auto [level, name] : options) {
        int v = -1;
        socklen_t len = sizeof v;
        ::getsockopt(fd, level, name, &v, &len);
        out.push_back(v);
    }
    return out;
}

}  // namespace

TEST(ProxyDial, ADialThatGetsNoAnswerGivesUpAtItsLimitWithTheProtocolsOwnReply) {
    constexpr auto kLimit = 1000ms;
    FullBacklog busy;
    EchoUpstream up;
    RunningProxy proxy(nullptr, {}, {}, nullptr, kLimit);
    struct Case {
        const char* road;
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {"SOCKS5", socks_connect("127.0.0.1", busy.port()), socks_refused(0x04)},
        {"CONNECT", http_connect("127.0.0.1", busy.port()), std::string(proxy_server::kReply504)},
        {"absolute URL", "GET http://127.0.0.1:" + std::to_string(busy.port()) + "/ HTTP/1.1\r\n\r\n",
         std::string(proxy_server::kReply504)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        const auto asked = std::chrono::steady_clock::now();
        RawClient hung(proxy.port());
        hung.send(c.request);
        // Meanwhile an ordinary relay opens at once.
        RawClient ordinary(proxy.port());
        ordinary.send(socks_connect("127.0.0.1", up.port()));
        EXPECT_EQ(ordinary.recv_n(12), kSocksOk);
        ordinary.send("ping");
        EXPECT_EQ(ordinary.recv_n(4), "ping");
        EXPECT_EQ(hung.recv_all(), c.reply);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_GE(took, kLimit);
        EXPECT_LT(took, kLimit + 3s);
    }
    // The dials gave their places back.
    EXPECT_TRUE(poll_until([&] { return proxy.counters().active_connections == 0; }, 5s))
        << proxy.counters().active_connections;
}

// A dial whose connection ends before it has an answer (its relay gave way to a newer one, or the session
// stopped) lets go of its socket at once, not at its limit.
TEST(ProxyDial, ADialWhoseConnectionEndsLetsGoOfItsSocketAtOnce) {
    FullBacklog busy;
    EchoUpstream up;
    const auto dials = [&] { return busy.dials_of(::getpid()); };
    auto proxy =
        std::make_unique<RunningProxy>(nullptr, proxy_server::StartupLimits{}, proxy_server::RelayLimits{2, 2});
    // Dials of an address other than this machine's own, whose relays give way to no other address's.
    ClientSockets dialling;
    const int first = dialling.add(connect_from(proxy->port(), "127.0.0.3", socks_connect("127.0.0.1", busy.port())));
    dialling.add(connect_from(proxy->port(), "127.0.0.3", http_connect("127.0.0.1", busy.port())));
    ASSERT_TRUE(poll_until([&] { return dials() == 2; }, 5s)) << dials();
    // A relay of another address takes the place of the dial that has waited the longest.
    auto other = ask_relay(proxy->port(), "127.0.0.2", up.port());
    ASSERT_EQ(other.rep, 0x00);
    EXPECT_EQ(read_within(first, 100, 5s), bytes({5, 0}));
    EXPECT_TRUE(poll_until([&] { return dials() == 1; }, 2s)) << dials();
    ::close(other.fd);
    // The session's end takes the other dial with it.
    proxy.reset();
    EXPECT_TRUE(poll_until([&] { return dials() == 0; }, 2s)) << dials();
}

TEST(ProxyOwnAddress, TheProxysOwnListeningAddressIsNoTargetHoweverItIsNamed) {
    EchoUpstream up;
    const auto lan = own_lan_address();
    for (const char* listen : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(listen);
        RunningProxy proxy(nullptr, {}, {}, nullptr, kDialLimit, asio::ip::make_address(listen));
        std::vector<std::string> names = {"127.0.0.1", "localhost"};
        if (std::string(listen) == "0.0.0.0") {
            names.push_back("127.0.0.9");
            if (lan) names.push_back(*lan);
        }
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            RawClient socks(proxy.port());
            socks.send(socks_connect(name, proxy.port()));
            EXPECT_EQ(socks.recv_all(), socks_refused(0x02));
            RawClient http(proxy.port());
            http.send(http_connect(name, proxy.port()));
            EXPECT_EQ(http.recv_all(), std::string(proxy_server::kReply403));
        }
        // Another port of the same address is an ordinary target.
        RawClient ordinary(proxy.port());
        ordinary.send(http_connect("localhost", up.port()));
        EXPECT_EQ(ordinary.recv_n(proxy_server::kReply200.size()), std::string(proxy_server::kReply200));
        ordinary.send("ping");
        EXPECT_EQ(ordinary.recv_n(4), "ping");
        // Every refused relay has gone; none came back as a new client that stays.
        EXPECT_TRUE(poll_until([&] { return proxy.counters().active_connections == 1; }, 5s))
            << proxy.counters().active_connections;
    }
}

// With the system's settings, given at least ten minutes before a silent peer counts as gone.
TEST(ProxyRelaySockets, BothSocketsOfAnOpenRelayKeepTcpKeepAlive) {
    EchoUpstream up;
    RunningProxy proxy;
    const auto sysctl = [](const char* name) {
        return std::stoi(read_file(std::filesystem::path("/proc/sys/net/ipv4") / name));
    };
    const auto k = socket_pump::lasting_keep_alive(
        {sysctl("tcp_keepalive_time"), sysctl("tcp_keepalive_intvl"), sysctl("tcp_keepalive_probes")});
    const std::vector<int> expected = {1, k.idle, k.interval, k.probes};
    for (const auto& request : {socks_connect("127.0.0.1", up.port()), http_connect("127.0.0.1", up.port())}) {
        SCOPED_TRACE(request);
        ASSERT_TRUE(poll_until([&] { return proxy.counters().active_connections == 0; }, 5s));
        RawClient client(proxy.port());
        client.send(request);
        ASSERT_FALSE(client.recv_n(request.starts_with("CONNECT") ? proxy_server::kReply200.size() : 12).empty());
        client.send("ping");
        ASSERT_EQ(client.recv_n(4), "ping");
        const auto to_client = socket_with(proxy.port(), local_port_of(client.fd()));
        const auto to_target = socket_with(0, up.port());
        ASSERT_TRUE(to_client && to_target);
        EXPECT_EQ(keep_alive_of(*to_client), expected);
        EXPECT_EQ(keep_alive_of(*to_target), expected);
    }
}
