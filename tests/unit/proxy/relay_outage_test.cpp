// A relay across a link that goes down for three minutes: the proxy and its client in namespace A, an echo
// server in namespace B behind a veth pair, every frame on the link dropped in both namespaces meanwhile. A's
// keep-alive settings are short (the first probe after 20 s of silence, then every 10 s, and a plain
// connection with them gives up after 3 unanswered probes): the relay's upstream probes the silent server all
// through the outage (the probes are counted where B drops them) and yet lives through it, as relays do
// for at least ten minutes, and echoes once the link is back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "proxy_test_support.hpp"
#include "services/proxy/socket_pump.hpp"
#include "support/named_connects.hpp"
#include "support/tun_net.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

constexpr auto kOutage = 180s;
constexpr const char* kServer = "192.0.2.1";

// An echo server on B's side of the link, for one connection at a time.
class EchoInB {
public:
    explicit EchoInB(const std::string& ns) {
        InNetns in(ns);
        if (!in.entered()) throw std::runtime_error("echo server: cannot enter " + ns);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, kServer, &a.sin_addr);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("echo server: listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoInB() {
        ::shutdown(fd_, SHUT_RDWR);
        {
            std::lock_guard l(m_);
            if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
        }
        thread_.join();
        ::close(fd_);
    }
    EchoInB(const EchoInB&) = delete;
    EchoInB& operator=(const EchoInB&) = delete;
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            {
                std::lock_guard l(m_);
                client_ = c;
            }
            char buf[512];
            for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
                if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
            std::lock_guard l(m_);
            client_ = -1;
            ::close(c);
        }
    }
    std::mutex m_;
    int client_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

void must(const std::vector<std::string>& argv) {
    auto r = run_cmd(argv);
    if (r.code != 0) throw std::runtime_error("failed: " + argv.back() + ": " + r.out);
}

std::vector<std::string> nft_in(const std::string& ns, const std::string& command) {
    return {"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/nft", command};
}

// Every packet that reaches `ns` over its veth or leaves it that way is dropped while the table is there: the
// link is down both ways. Those sent to `port` are counted.
void cut_link(const std::string& ns, std::uint16_t port) {
    must(nft_in(ns, "add table inet outage"));
    must(nft_in(ns, "add chain inet outage in { type filter hook input priority -300; policy accept; }"));
    must(nft_in(ns, "add chain inet outage out { type filter hook output priority -300; policy accept; }"));
    must(nft_in(ns, "add rule inet outage in iifname != \"lo\" tcp dport " + std::to_string(port) + " counter drop"));
    must(nft_in(ns, "add rule inet outage in iifname != \"lo\" drop"));
    must(nft_in(ns, "add rule inet outage out oifname != \"lo\" drop"));
}

void mend_link(const std::string& ns) { must(nft_in(ns, "delete table inet outage")); }

// The packets the input chain of `ns` counted for the server's port.
int counted(const std::string& ns) {
    auto r = run_cmd(nft_in(ns, "list chain inet outage in"));
    const auto at = r.out.find("counter packets ");
    return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 16));
}

bool echoes(const RawClient& c, const std::string& word) {
    c.send(word);
    return c.recv_n(word.size()) == word;
}

}  // namespace

TEST(KeepAliveSettings, TheSystemsSettingsGiveUpOnASilentPeerAfterTenMinutesAtTheEarliest) {
    using socket_pump::KeepAlive;
    struct Case {
        KeepAlive system;
        KeepAlive expected;
    };
    const Case cases[] = {
        // Debian's defaults already wait over two hours: kept.
        {{7200, 75, 9}, {7200, 75, 9}},
        // A minute, then four probes 15 s apart: enough probes for ten minutes.
        {{60, 15, 4}, {60, 15, 36}},
        {{20, 10, 3}, {20, 10, 58}},
        // Probes every second: the kernel takes at most 127, so they go further apart.
        {{30, 1, 9}, {30, 5, 114}},
        // Settings that cannot be had are taken at their least.
        {{0, 0, 0}, {1, 5, 120}},
    };
    for (const auto& c : cases) {
        const auto k = socket_pump::lasting_keep_alive(c.system);
        SCOPED_TRACE(std::to_string(c.system.idle) + "/" + std::to_string(c.system.interval) + "/" +
                     std::to_string(c.system.probes));
        EXPECT_EQ(k.idle, c.expected.idle);
        EXPECT_EQ(k.interval, c.expected.interval);
        EXPECT_EQ(k.probes, c.expected.probes);
        EXPECT_GE(k.idle + k.interval * k.probes, 600);
        EXPECT_LE(k.probes, 127);
    }
}

// Takes over three minutes (the outage itself): it runs beside the other tests, not among the unit tests.
TEST(RelayOutage, AnIdleRelayLivesThroughAThreeMinuteOutageOfItsLinkWhileItsKeepAliveProbesThePeer) {
    if (auto why = tun_net_unavailable()) GTEST_SKIP() << *why;
    if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "missing /usr/sbin/nft";
    TunNet net;
    must({"/usr/sbin/ip", "netns", "exec", net.a(), "/usr/sbin/sysctl", "-q", "-w", "net.ipv4.tcp_keepalive_time=20",
          "net.ipv4.tcp_keepalive_intvl=10", "net.ipv4.tcp_keepalive_probes=3"});
    EchoInB echo(net.b());
    // The proxy, its runtime's threads (started here, by the proxy's first task) and the client live in A.
    InNetns in_a(net.a());
    ASSERT_TRUE(in_a.entered());
    RunningProxy proxy;
    RawClient client(proxy.port());
    client.send(http_connect(kServer, echo.port()));
    ASSERT_EQ(client.recv_n(proxy_server::kReply200.size()), proxy_server::kReply200);
    ASSERT_TRUE(echoes(client, "before"));

    cut_link(net.b(), echo.port());
    const auto until = std::chrono::steady_clock::now() + kOutage;
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1s);
    const int probes = counted(net.b());
    mend_link(net.b());

    // With A's settings the first probe went out 20 s into the outage and then one every 10 s, none answered.
    EXPECT_GE(probes, 12) << "keep-alive probes that reached the dropped link";
    EXPECT_TRUE(echoes(client, "after the outage"));
    EXPECT_EQ(proxy.counters().active_connections, 1u);
}
