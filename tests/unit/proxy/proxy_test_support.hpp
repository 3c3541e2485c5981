// Raw sockets for the proxy's protocol tests: an upstream that records and echoes, a blocking client, and a
// proxy listener running on the runtime.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/proxy/proxy_server.hpp"

namespace orv::testing {

inline int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0)
        throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A loopback listener that serves every connection on a thread of its own, with the connection's number in
// the order of acceptance; stops, and waits for its threads, with the object.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int fd, std::size_t index)> serve) : serve_(std::move(serve)) {
        fd_ = listen_loopback(port_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard l(m_);
                const std::size_t i = accepted_++;
                workers_.emplace_back([this, c, i] { serve_(c, i); });
            }
        });
    }
    ~LoopbackServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (auto& t : workers_) t.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    std::uint16_t port() const { return port_; }
    std::size_t accepted() const {
        std::lock_guard l(m_);
        return accepted_;
    }

private:
    std::function<void(int, std::size_t)> serve_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex m_;
    std::size_t accepted_ = 0;
    std::vector<std::thread> workers_;
};

// Echoes every byte back and keeps what each connection sent.
class EchoUpstream {
public:
    std::uint16_t port() const { return server_.port(); }
    std::vector<std::string> received() const {
        std::lock_guard l(m_);
        auto all = received_;
        all.resize(std::max(all.size(), server_.accepted()));
        return all;
    }
    std::size_t connections() const { return server_.accepted(); }

private:
    void serve(int c, std::size_t i) {
        char buf[8192];
        for (;;) {
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            {
                std::lock_guard l(m_);
                if (received_.size() <= i) received_.resize(i + 1);
                received_[i].append(buf, static_cast<std::size_t>(n));
            }
            if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) <= 0) break;
        }
        ::close(c);
    }
    mutable std::mutex m_;
    std::vector<std::string> received_;
    LoopbackServer server_{[this](int c, std::size_t i) { serve(c, i); }};  // last: its threads use the above
};

// Sends `total` bytes to every connection and closes it, or without a total until the peer goes away.
class StreamUpstream {
public:
    explicit StreamUpstream(std::uint64_t total = 0) : total_(total) {}
    std::uint16_t port() const { return server_.port(); }

private:
    void serve(int c) const {
        const std::string block(65536, 's');
        for (std::uint64_t sent = 0; total_ == 0 || sent < total_;) {
            const auto want = total_ == 0 ? block.size() : std::min<std::uint64_t>(block.size(), total_ - sent);
            auto n = ::send(c, block.data(), want, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::uint64_t>(n);
        }
        ::close(c);
    }
    std::uint64_t total_;
    LoopbackServer server_{[this](int c, std::size_t) { serve(c); }};
};

// A blocking client with a receive limit, so a test never hangs on a proxy that stays silent.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{15, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Exactly n bytes, or fewer when the proxy closed first.
    std::string recv_n(std::size_t n) const {
        std::string out;
        char buf[8192];
        while (out.size() < n) {
            auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    // Everything until the proxy closes the connection.
    std::string recv_all() const {
        std::string out;
        char buf[8192];
        for (;;) {
            auto got = ::recv(fd_, buf, sizeof buf, 0);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    void shut_write() const { ::shutdown(fd_, SHUT_WR); }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The proxy's listener on a free port of `listen` (loopback unless given), stopped with the object.
class RunningProxy {
public:
    explicit RunningProxy(std::shared_ptr<const ProxyAuthConfig> auth = nullptr,
                          proxy_server::StartupLimits startup = {}, proxy_server::RelayLimits relays = {},
                          std::shared_ptr<NameLookups> lookups = nullptr,
                          std::chrono::milliseconds dial_limit = kDialLimit,
                          boost::asio::ip::address listen = boost::asio::ip::address_v4::loopback()) {
        namespace asio = boost::asio;
        asio::ip::tcp::acceptor acceptor(rt::executor(), {listen, 0});
        port_ = acceptor.local_endpoint().port();
        shared_.auth = std::move(auth);
        shared_.startup = startup;
        shared_.relay_limits = relays;
        shared_.relay.names.lookups = std::move(lookups);
        shared_.relay.dial_limit = dial_limit;
        rt::spawn(proxy_server::serve(std::move(acceptor), shared_, token_));
    }
    ~RunningProxy() { token_.cancel(); }
    std::uint16_t port() const { return port_; }
    ProxyCounters& counters() const { return *shared_.counters; }
    const rt::CancelToken& token() const { return token_; }

private:
    ProxyShared shared_;
    rt::CancelToken token_;
    std::uint16_t port_ = 0;
};

inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

inline std::string port_bytes(std::uint16_t p) { return bytes({p >> 8, p & 0xFF}); }

}  // namespace orv::testing
