// A flood of relays to a server that accepts and never answers, on loopback: the proxy opens no more of them
// than its caps (in all and per client address), refuses the rest with the protocol's own reply, holds only
// the two sockets of each silent relay, lets another client through meanwhile, and closes every relay that
// moved nothing for its idle limit, also those whose client has gone.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proxy_test_support.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kTotal = 100;
constexpr std::size_t kPerSource = 60;
constexpr auto kIdle = 1500ms;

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

// Accepts every connection and keeps it open without a word until it goes.
class SilentServer {
public:
    SilentServer() {
        fd_ = listen_loopback(port_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard l(m_);
                held_.push_back(c);
            }
        });
    }
    ~SilentServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int c : held_) ::close(c);
    }
    std::uint16_t port() const { return port_; }
    std::size_t held() const {
        std::lock_guard l(m_);
        return held_.size();
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<int> held_;
};

// A SOCKS5 client from `source` that asks for a relay to `port`; the reply code, or -1.
struct Asked {
    int fd = -1;
    int rep = -1;
};
Asked ask_relay(std::uint16_t proxy, const char* source, std::uint16_t port) {
    Asked a;
    a.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(a.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(proxy);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto request = bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(port);
    if (::bind(a.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(a.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(a.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return a;
    std::string got;
    char buf[16];
    while (got.size() < 12) {
        auto n = ::recv(a.fd, buf, 12 - got.size(), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    if (got.size() == 12) a.rep = static_cast<unsigned char>(got[3]);
    return a;
}

class Flood {
public:
    ~Flood() { close_all(); }
    // `count` relays asked for from `source`; how many were opened.
    std::size_t add(std::uint16_t proxy, const char* source, std::uint16_t port, std::size_t count) {
        std::size_t opened = 0;
        for (std::size_t i = 0; i < count; ++i) {
            auto a = ask_relay(proxy, source, port);
            EXPECT_TRUE(a.rep == 0x00 || a.rep == 0x01) << a.rep;
            if (a.rep == 0x00) {
                ++opened;
                fds_.push_back(a.fd);
            } else {
                ::close(a.fd);
            }
        }
        return opened;
    }
    std::size_t size() const { return fds_.size(); }
    void close_all() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }
    // How many the proxy has closed, without waiting.
    std::size_t closed() const {
        std::size_t n = 0;
        for (int fd : fds_) {
            pollfd p{fd, POLLIN, 0};
            char c;
            if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++n;
        }
        return n;
    }

private:
    std::vector<int> fds_;
};

}  // namespace

TEST(ProxyRelayCaps, AFloodOfSilentRelaysIsCappedRefusedHeldCheaplyAndStarvesNobody) {
    SilentServer silent;
    EchoUpstream up;
    const auto before = open_fds();
    RunningProxy proxy(nullptr, {}, proxy_server::RelayLimits{kTotal, kPerSource, 5s});
    Flood flood;
    // One client address gets its own share and no more: the rest are refused as a general failure.
    EXPECT_EQ(flood.add(proxy.port(), "127.0.0.2", silent.port(), kPerSource + 40), kPerSource);
    // Another address gets what is left of the total.
    EXPECT_EQ(flood.add(proxy.port(), "127.0.0.3", silent.port(), kPerSource), kTotal - kPerSource);
    ASSERT_TRUE(wait_for([&] { return silent.held() == kTotal; }, 10s)) << silent.held();
    // Each silent relay holds its two sockets in the proxy, nothing else (the test's own ends aside).
    const auto proxy_fds = open_fds() - before - flood.size() - silent.held();
    EXPECT_LE(proxy_fds, 2 * kTotal + 16) << proxy_fds << " descriptors for " << kTotal << " relays";
    // Over the total, HTTP is answered 503 and nothing is opened.
    RawClient over(proxy.port());
    over.send("CONNECT 127.0.0.1:" + std::to_string(silent.port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(over.recv_all(), std::string(proxy_server::kReply503));
    EXPECT_EQ(silent.held(), kTotal);
    // Once the relays have ended (their clients gone, then their idle limit), another client gets through.
    flood.close_all();
    ASSERT_TRUE(wait_for([&] { return proxy.counters().active_connections == 0; }, 15s));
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
    const auto before = open_fds();
    // Silent from the start, and silent after a first exchange.
    Flood quiet;
    ASSERT_EQ(quiet.add(proxy.port(), "127.0.0.2", silent.port(), 20), 20u);
    RawClient talked(proxy.port());
    talked.send(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(up.port()));
    ASSERT_EQ(talked.recv_n(12), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    talked.send(std::string(20000, 'x'));
    ASSERT_EQ(talked.recv_n(20000), std::string(20000, 'x'));
    // Clients that have gone, leaving the upstream open and silent.
    Flood gone;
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
    EXPECT_TRUE(wait_for([&] { return quiet.closed() == quiet.size(); }, 5s)) << quiet.closed();
    EXPECT_EQ(talked.recv_all(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kIdle);
    busy.send("still");
    EXPECT_EQ(busy.recv_n(5), "still");
    quiet.close_all();
    // Only the busy relay is left: its two sockets and its client's end.
    EXPECT_TRUE(wait_for([&] { return proxy.counters().active_connections == 1; }, 5s))
        << proxy.counters().active_connections;
    EXPECT_TRUE(wait_for([&] { return open_fds() <= before + silent.held() + 11; }, 5s)) << open_fds() - before;
}
