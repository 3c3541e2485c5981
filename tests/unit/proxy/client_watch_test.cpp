// The proxy's watch of a client whose upstream is not open yet (its dial straight out, its name's lookup
// included): bytes the client sends ahead (a TLS hello sent without waiting, a pipelined request) cost no CPU
// while the dial or the lookup waits, and reach the upstream whole and in order once it opens; a client that
// ends its stream or resets its connection after sending them still ends the dial or the lookup's wait at once.
// The dial waits on a listener whose backlog is full until the test opens it, the name on a name server that
// answers 10 s after each question, both in the test's own network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pty.hpp"
#include "proxy_test_support.hpp"
#include "services/proxy/name_lookup.hpp"
#include "support/named_connects.hpp"
#include "support/private_resolver.hpp"
#include "support/relay_flood.hpp"
#include "support/stub_name_server.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

#define ENTER_PRIVATE_RESOLVER(world, resolv_conf)                       \
    if (auto why = PrivateResolver::unavailable()) GTEST_SKIP() << *why; \
    PrivateResolver world(resolv_conf)

// The CPU time of this process so far, all its threads (the proxy's runtime among them), in seconds.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// A connect of this network namespace whose SYN goes unanswered tries again every second (the kernel's default
// doubles the wait after the fourth try), so a dial to a listener that opens late connects within a second of
// its opening. A kernel without the setting connects at its next try.
void retry_syns_every_second() {
    std::ofstream("/proc/sys/net/ipv4/tcp_syn_retries") << 30;
    std::ofstream("/proc/sys/net/ipv4/tcp_syn_linear_timeouts") << 30;
}

// An upstream that is too busy for a connect until `open()`: its backlog is full, so a dial's SYN gets no
// answer and is sent again. From then on its backlog has room for every connect (with none, the kernel answers
// with SYN cookies and may reset a connection whose cookie it cannot check), and it accepts every connection and
// echoes what it reads.
class LateEchoUpstream {
public:
    LateEchoUpstream() {
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("late upstream: pipe");
    }
    ~LateEchoUpstream() {
        (void)::write(stop_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        for (int c : served_) ::close(c);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    LateEchoUpstream(const LateEchoUpstream&) = delete;
    LateEchoUpstream& operator=(const LateEchoUpstream&) = delete;

    std::uint16_t port() const { return backlog_.port(); }
    // The proxy's connects to it that are in flight or made.
    std::size_t dials() const { return backlog_.dials_of(::getpid()); }
    void open() {
        if (::listen(backlog_.listener(), 64) != 0) throw std::runtime_error("late upstream: listen");
        thread_ = std::thread([this] { serve(); });
    }

private:
    void serve() {
        for (;;) {
            std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {backlog_.listener(), POLLIN, 0}};
            for (int c : served_) p.push_back({c, POLLIN, 0});
            if (::poll(p.data(), p.size(), -1) < 0 || (p[0].revents & POLLIN) != 0) return;
            if ((p[1].revents & POLLIN) != 0) {
                const int c = ::accept4(backlog_.listener(), nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) served_.push_back(c);
            }
            for (std::size_t i = 2; i < p.size(); ++i) {
                if (p[i].revents == 0) continue;
                char buf[8192];
                const auto n = ::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) (void)::send(p[i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
                ::close(p[i].fd);
                std::erase(served_, p[i].fd);
            }
        }
    }

    FullBacklog backlog_;
    int stop_[2] = {-1, -1};
    std::vector<int> served_;
    std::thread thread_;
};

enum class Road { SlowDial, SlowName };
enum class Protocol { Socks5, Connect };

// A client's request on `road`: for 127.0.0.1 at `dial_port` (a listener that is late or busy), or for `name`
// at `name_port`.
std::string request_for(Protocol protocol, Road road, const std::string& name, std::uint16_t dial_port,
                        std::uint16_t name_port) {
    const auto host = road == Road::SlowDial ? std::string("127.0.0.1") : name;
    const auto port = road == Road::SlowDial ? dial_port : name_port;
    return protocol == Protocol::Socks5 ? socks_by_name(host, port) : http_connect(host, port);
}

std::string case_name(Road road, Protocol protocol) {
    return std::string(road == Road::SlowDial ? "slow dial, " : "slow name, ") +
           (protocol == Protocol::Socks5 ? "SOCKS5, " : "CONNECT, ");
}

// What the proxy answers a request that it carried out.
std::string granted(Protocol protocol) {
    return protocol == Protocol::Socks5 ? bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0})
                                        : std::string(proxy_server::kReply200);
}

// A TLS hello's worth of bytes that tells clients apart and shows their order.
std::string hello_of(int index) {
    std::string s;
    for (int i = 0; i < 600; ++i) s += static_cast<char>('a' + (index * 7 + i) % 26);
    return s;
}

}  // namespace

// Eight clients send bytes with their request or once the proxy waits on their behalf, over a dial and a name
// that each take 10 s: the proxy's CPU over the wait stays near none (a watch that woke for the unread bytes
// kept a core busy the whole wait), and each client then gets its grant and the echo of its bytes, whole.
TEST(ProxyClientWatch, BytesSentAheadOfASlowDialOrNameCostNoCpuAndArriveWhole) {
    ENTER_PRIVATE_RESOLVER(world, "nameserver 127.0.0.1\noptions timeout:15 attempts:1\n");
    retry_syns_every_second();
    constexpr auto kWait = 10s;
    StubNameServer dns("127.0.0.1", StubNameServer::Kind::Answers, 0, kWait);
    EchoUpstream echo;
    LateEchoUpstream late;
    RunningProxy proxy(nullptr, {}, {}, NameLookups::create({}));

    struct Case {
        Protocol protocol;
        Road road;
        bool with_request;
        int fd = -1;
    };
    std::vector<Case> cases;
    for (auto road : {Road::SlowDial, Road::SlowName})
        for (auto protocol : {Protocol::Socks5, Protocol::Connect})
            for (bool with_request : {true, false}) cases.push_back({protocol, road, with_request});

    ClientSockets clients;
    const auto asked = Clock::now();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto& c = cases[i];
        auto first = request_for(c.protocol, c.road, "late" + std::to_string(i) + ".ok.test", late.port(), echo.port());
        if (c.with_request) first += hello_of(static_cast<int>(i));
        c.fd = clients.add(connect_from(proxy.port(), "127.0.0.1", first));
        ASSERT_GE(c.fd, 0);
    }
    // The others' bytes follow once the proxy waits for their dials and their names.
    ASSERT_TRUE(poll_until([&] { return late.dials() == 4 && dns.answered_names() == 4; }, 5s))
        << late.dials() << " dials, " << dns.answered_names() << " names asked";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto hello = hello_of(static_cast<int>(i));
        if (!cases[i].with_request) {
            ASSERT_EQ(::send(cases[i].fd, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
        }
    }

    // The wait, up to shortly before the names are answered and the listener opens.
    const auto cpu_before = cpu_seconds();
    const auto measured_from = Clock::now();
    std::this_thread::sleep_until(asked + kWait - 500ms);
    const auto cpu = cpu_seconds() - cpu_before;
    const auto waited = std::chrono::duration<double>(Clock::now() - measured_from).count();
    EXPECT_LT(cpu, 0.5) << "CPU seconds over " << waited << " s of waiting";
    EXPECT_EQ(echo.connections(), 0u) << "a name was answered before its time";
    late.open();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(case_name(c.road, c.protocol) +
                     (c.with_request ? "bytes with the request" : "bytes after the request"));
        const auto reply = granted(c.protocol);
        const auto hello = hello_of(static_cast<int>(i));
        EXPECT_EQ(read_within(c.fd, reply.size(), 10s), reply);
        EXPECT_EQ(read_within(c.fd, hello.size(), 5s), hello);
    }
}

// A client that sent bytes ahead and then ends its stream, or resets its connection, while its dial or its
// name's lookup waits: the proxy lets it go at once, and its dial's socket with it.
TEST(ProxyClientWatch, AClientThatEndsOrResetsAfterSendingAheadEndsItsWaitAtOnce) {
    ENTER_PRIVATE_RESOLVER(world, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    StubNameServer dns;
    EchoUpstream echo;
    FullBacklog busy;
    RunningProxy proxy(nullptr, {}, {}, NameLookups::create({}));
    int index = 0;
    for (auto road : {Road::SlowDial, Road::SlowName})
        for (auto protocol : {Protocol::Socks5, Protocol::Connect})
            for (bool reset : {false, true}) {
                SCOPED_TRACE(case_name(road, protocol) + (reset ? "reset" : "end of stream"));
                const auto request =
                    request_for(protocol, road, "gone" + std::to_string(index) + ".test", busy.port(), echo.port());
                const auto silent_before = dns.silent_names();
                platform::UniqueFd client(connect_from(proxy.port(), "127.0.0.2", request));
                const int fd = client.get();
                ASSERT_GE(fd, 0);
                ASSERT_TRUE(poll_until(
                    [&] {
                        return road == Road::SlowDial ? busy.dials_of(::getpid()) == 1
                                                      : dns.silent_names() > silent_before;
                    },
                    5s));
                const auto hello = hello_of(index++);
                ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
                if (reset) {
                    const linger abort_on_close{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
                    client.reset();
                } else {
                    ::shutdown(fd, SHUT_WR);
                }
                EXPECT_TRUE(poll_until([&] { return proxy.counters().active_connections == 0; }, 1s))
                    << "the connection stayed for its upstream";
                EXPECT_TRUE(poll_until([&] { return busy.dials_of(::getpid()) == 0; }, 1s))
                    << busy.dials_of(::getpid()) << " dials left";
            }
}
