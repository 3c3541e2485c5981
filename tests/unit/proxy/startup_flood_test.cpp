// A flood of clients that connect and never finish their start, on loopback: the proxy holds no more of them
// than its cap, cuts every one at the deadline (with credentials asked for, too: the head comes before their
// check), and a client from another source still gets through while the flood is held, also one that takes
// its time between the steps of its start.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proxy_test_support.hpp"
#include "support/process_resources.hpp"
#include "support/relay_flood.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kCap = 200;
constexpr auto kDeadline = 2s;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Whether the proxy has closed the connection (end of stream or a reset), without waiting.
bool closed_by_proxy(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[64];
    for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        // A refusal the proxy wrote before it closed: read on.
    }
}

class Flood {
public:
    ~Flood() {
        for (int fd : fds_) ::close(fd);
    }
    // `count` silent clients from `source`, each sending one of `firsts` in turn.
    void add(std::uint16_t port, const char* source, std::size_t count, const std::vector<std::string>& firsts) {
        for (std::size_t i = 0; i < count; ++i) {
            int fd = connect_from(port, source, firsts[i % firsts.size()]);
            if (fd >= 0) fds_.push_back(fd);
        }
    }
    std::size_t size() const { return fds_.size(); }
    std::size_t closed() const {
        std::size_t n = 0;
        for (int fd : fds_) n += closed_by_proxy(fd) ? 1 : 0;
        return n;
    }

private:
    std::vector<int> fds_;
};

std::string userpass(const std::string& u, const std::string& p) {
    return bytes({1, static_cast<int>(u.size())}) + u + bytes({static_cast<int>(p.size())}) + p;
}

}  // namespace

TEST(ProxyStartupGate, AFloodOfSilentClientsIsCappedCutAtTheDeadlineAndStarvesNobody) {
    ASSERT_TRUE(raise_fd_limit(8192)) << "the flood needs 8192 descriptors";
    for (bool with_credentials : {false, true}) {
        SCOPED_TRACE(with_credentials ? "with credentials" : "without credentials");
        EchoUpstream up;
        auto auth =
            with_credentials ? std::make_shared<const ProxyAuthConfig>(ProxyAuthConfig{"user", "pass"}) : nullptr;
        RunningProxy proxy(auth, proxy_server::StartupLimits{kDeadline, kCap});
        const std::string greeting = with_credentials ? bytes({5, 1, 2}) : bytes({5, 1, 0});
        const std::string login = with_credentials ? userpass("user", "pass") : "";
        // Nothing at all, a bare SOCKS5 greeting, half a login, and HTTP heads that never end (one ended by bare
        // line feeds but for its last one).
        const std::vector<std::string> firsts = {"", greeting, greeting + bytes({1, 4}) + "us",
                                                 "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\n",
                                                 "CONNECT 127.0.0.1:1 HTTP/1.1\nHost: x\n"};
        const auto before = open_fds();
        Flood flood;
        flood.add(proxy.port(), "127.0.0.2", 1500, firsts);
        ASSERT_GE(flood.size(), 1400u);
        // Beyond the cap the proxy lets go of the oldest: it never holds the whole flood.
        EXPECT_TRUE(wait_for([&] { return open_fds() <= before + flood.size() + kCap + 16; }, 10s))
            << open_fds() - before - flood.size() << " descriptors of the proxy for " << flood.size()
            << " silent clients";

        // A client from another source gets through while the flood is held...
        const auto target = bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(up.port());
        RawClient socks(proxy.port());
        socks.send(greeting);
        EXPECT_EQ(socks.recv_n(2), bytes({5, greeting[2]}));
        // ...also when more of the flood arrives between the steps of its start.
        flood.add(proxy.port(), "127.0.0.2", 400, firsts);
        if (with_credentials) {
            socks.send(login);
            EXPECT_EQ(socks.recv_n(2), bytes({1, 0}));
        }
        socks.send(target);
        EXPECT_EQ(socks.recv_n(10), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
        socks.send("ping");
        EXPECT_EQ(socks.recv_n(4), "ping");
        RawClient http(proxy.port());
        std::string head = "CONNECT 127.0.0.1:" + std::to_string(up.port()) + " HTTP/1.1\r\n";
        if (with_credentials) head += "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n";
        http.send(head + "\r\n");
        EXPECT_EQ(http.recv_n(proxy_server::kReply200.size()), std::string(proxy_server::kReply200));

        // Every silent client is closed by the deadline; the two that named their target carry on after it.
        EXPECT_TRUE(wait_for([&] { return flood.closed() == flood.size(); }, kDeadline + 10s))
            << flood.closed() << " of " << flood.size() << " silent clients closed";
        socks.send("again");
        EXPECT_EQ(socks.recv_n(5), "again");
        http.send("still");
        EXPECT_EQ(http.recv_n(5), "still");
    }
}

TEST(ProxyStartupGate, EachSilentClientIsCutAtItsOwnDeadline) {
    EchoUpstream up;
    RunningProxy proxy(nullptr, proxy_server::StartupLimits{kDeadline, kCap});
    Flood early;
    early.add(proxy.port(), "127.0.0.2", 1, {""});
    // A client that names its target at once is no longer waited for.
    RawClient named(proxy.port());
    named.send(bytes({5, 1, 0}));
    EXPECT_EQ(named.recv_n(2), bytes({5, 0}));
    named.send(bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(up.port()));
    EXPECT_EQ(named.recv_n(10), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    std::this_thread::sleep_for(kDeadline / 2);
    Flood late;
    const auto late_at = std::chrono::steady_clock::now();
    late.add(proxy.port(), "127.0.0.3", 1, {bytes({5, 1, 0})});
    ASSERT_EQ(early.size() + late.size(), 2u);

    EXPECT_TRUE(wait_for([&] { return early.closed() == 1; }, kDeadline + 10s));
    EXPECT_EQ(late.closed(), 0u) << "cut at the earlier client's deadline";
    EXPECT_TRUE(wait_for([&] { return late.closed() == 1; }, kDeadline + 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - late_at, kDeadline - 100ms);
    named.send("ping");
    EXPECT_EQ(named.recv_n(4), "ping");
}
