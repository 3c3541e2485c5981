// A flood of relays through a local proxy, on loopback: a server that accepts every connection and never says
// a word, and SOCKS5 clients bound to a source address of their own that ask the proxy for a relay to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process_resources.hpp"

namespace orv::testing {

// Polls `done` every 10 ms for at most `limit`.
inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Accepts every connection on a loopback port and keeps it open without a word (or after `greeting` alone)
// until the object goes.
class SilentServer {
public:
    explicit SilentServer(std::string greeting = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("silent server: listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, greeting] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                if (!greeting.empty()) (void)::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL);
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
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    std::uint16_t port() const { return port_; }
    // The connections it holds, those whose other end has gone included.
    std::size_t held() const {
        std::lock_guard l(m_);
        return held_.size();
    }
    // Of those, the ones whose other end has closed them.
    std::size_t ended() const {
        std::lock_guard l(m_);
        std::size_t n = 0;
        for (int c : held_) {
            pollfd p{c, POLLIN, 0};
            char b;
            if (::poll(&p, 1, 0) > 0 && ::recv(c, &b, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) ++n;
        }
        return n;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<int> held_;
};

// A loopback listener whose backlog is full and which never accepts: a further connect to it gets no answer
// to its SYN, as from a server too busy to take more.
class FullBacklog {
public:
    // On 127.0.0.1 and a free port, or on [::1] (`AF_INET6`, IPv6 only) and `port`; with `every_address`, on
    // every IPv4 address of the machine (127.0.0.0/8 whole) and a free port.
    explicit FullBacklog(int family = AF_INET, std::uint16_t port = 0, bool every_address = false) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (family == AF_INET6) {
            const int on = 1;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(port);
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(every_address ? INADDR_ANY : INADDR_LOOPBACK);
            v4->sin_port = htons(port);
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("full backlog: listen");
        if (every_address) reinterpret_cast<sockaddr_in*>(&a)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port stands at the same place in both families' addresses.
        port_ = ntohs(a.sin6_port);
        for (int i = 0; i < 4; ++i) {
            int c = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
            fillers_.push_back(c);
        }
    }
    ~FullBacklog() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;
    std::uint16_t port() const { return port_; }
    // The listening socket, for a test that takes its connections after all (the fillers first).
    int listener() const { return fd_; }
    // The local ports of the connections that fill the backlog: any other socket to `port()` is someone else's.
    std::set<std::uint16_t> filler_ports() const {
        std::set<std::uint16_t> out;
        for (int c : fillers_) {
            sockaddr_in6 a{};
            socklen_t len = sizeof a;
            if (::getsockname(c, reinterpret_cast<sockaddr*>(&a), &len) == 0) out.insert(ntohs(a.sin6_port));
        }
        return out;
    }
    // The connections of process `pid` to it that are not its fillers (a proxy's dials), each counted once by
    // its local port (a read of the socket table taken while others change may repeat a row).
    std::size_t dials_of(pid_t pid) const {
        const auto fillers = filler_ports();
        std::set<std::uint16_t> ports;
        for (const auto& s : tcp_sockets_to(pid, port_))
            if (!fillers.contains(s.local_port)) ports.insert(s.local_port);
        return ports.size();
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// A connection to the proxy on 127.0.0.1:`port` from `source` (an address of the loopback net) that has sent
// `first`; -1 when it could not be made.
inline int connect_from(std::uint16_t port, const char* source, const std::string& first) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        (!first.empty() &&
         ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size()))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A SOCKS5 client from `source` that asked the proxy on 127.0.0.1:`proxy` for a relay to 127.0.0.1:`port`: its
// socket and the reply's code, or -1 when no whole reply came within 10 s.
struct AskedRelay {
    int fd = -1;
    int rep = -1;
};
inline AskedRelay ask_relay(std::uint16_t proxy, const char* source, std::uint16_t port) {
    // No authentication, then CONNECT to 127.0.0.1:port.
    const char request[] = {
        5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
    AskedRelay a;
    a.fd = connect_from(proxy, source, std::string(request, sizeof request));
    if (a.fd < 0) return a;
    timeval tv{10, 0};
    ::setsockopt(a.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The method's two bytes, then the reply's ten for an IPv4 address.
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

// The relays of a flood that the proxy opened, kept open (silent) until the object goes.
class RelayFlood {
public:
    RelayFlood() = default;
    RelayFlood(const RelayFlood&) = delete;
    RelayFlood& operator=(const RelayFlood&) = delete;
    ~RelayFlood() { close_all(); }
    // `count` relays asked for from `source`; how many were opened. Every other answer must be a refusal
    // (general failure): a missing or other reply counts in `odd`.
    std::size_t add(std::uint16_t proxy, const char* source, std::uint16_t port, std::size_t count) {
        std::size_t opened = 0;
        for (std::size_t i = 0; i < count; ++i) {
            auto a = ask_relay(proxy, source, port);
            if (a.rep == 0x00) {
                ++opened;
                fds_.push_back(a.fd);
                continue;
            }
            if (a.rep != 0x01) ++odd_;
            if (a.fd >= 0) ::close(a.fd);
        }
        return opened;
    }
    std::size_t size() const { return fds_.size(); }
    std::size_t odd() const { return odd_; }
    void close_all() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }
    // How many the proxy has closed, without waiting; of those opened `first` to before `last` if given.
    std::size_t closed(std::size_t first = 0, std::size_t last = SIZE_MAX) const {
        std::size_t n = 0;
        for (std::size_t i = first; i < std::min(last, fds_.size()); ++i) {
            pollfd p{fds_[i], POLLIN, 0};
            char c;
            if (::poll(&p, 1, 0) > 0 && ::recv(fds_[i], &c, 1, MSG_DONTWAIT) <= 0) ++n;
        }
        return n;
    }

private:
    std::vector<int> fds_;
    std::size_t odd_ = 0;
};

// A flood of HTTP CONNECTs through a local proxy on 127.0.0.1:`proxy` from many loopback addresses at once:
// `count` requests in all, from 127.0.0.2 onwards (`sources` addresses in turn), to 127.0.0.1 at each of
// `targets` in turn, sent by a few threads that keep each connection open until the proxy ends it, and then
// close their end; the proxy's answers are counted. With `talk`, each client sends a byte once its relay
// stands.
class ConnectFlood {
public:
    struct Tally {
        std::size_t sent = 0;       // connections made and requests sent
        std::size_t unsent = 0;     // connections that could not be made
        std::size_t opened = 0;     // answered 200
        std::size_t refused = 0;    // answered 503
        std::size_t timed_out = 0;  // answered 504
        std::size_t other = 0;      // any other answer
        std::size_t ended = 0;      // closed by the proxy, answered or not
    };

    ConnectFlood(std::uint16_t proxy, std::vector<std::uint16_t> targets, std::size_t sources, std::size_t count,
                 std::size_t threads = 8, bool talk = false)
        : proxy_(proxy), targets_(std::move(targets)), sources_(sources), count_(count), talk_(talk) {
        for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this, t, threads] { run(t, threads); });
    }
    ~ConnectFlood() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    ConnectFlood(const ConnectFlood&) = delete;
    ConnectFlood& operator=(const ConnectFlood&) = delete;

    bool sent_all() const {
        std::lock_guard l(m_);
        return tally_.sent + tally_.unsent == count_;
    }
    Tally tally() const {
        std::lock_guard l(m_);
        return tally_;
    }
    // The connections the proxy has not ended yet.
    std::size_t open() const {
        std::lock_guard l(m_);
        return tally_.sent - tally_.ended;
    }

private:
    struct Held {
        int fd;
        bool answered = false;
    };

    void run(std::size_t first, std::size_t step) {
        std::vector<Held> held;
        for (std::size_t i = first; i < count_ && !stop_; i += step) {
            const auto source = "127.0.0." + std::to_string(2 + i % sources_);
            const auto target = targets_[i % targets_.size()];
            const auto request = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
            const int fd = connect_from(proxy_, source.c_str(), request);
            {
                std::lock_guard l(m_);
                ++(fd < 0 ? tally_.unsent : tally_.sent);
            }
            if (fd >= 0) held.push_back({fd});
            if (held.size() % 32 == 0) sweep(held, 0);
        }
        while (!stop_) sweep(held, 50);
        for (const auto& h : held) ::close(h.fd);
    }

    // Takes the answers and ends that came, waiting at most `wait_ms` for the first.
    void sweep(std::vector<Held>& held, int wait_ms) {
        std::vector<pollfd> fds;
        for (const auto& h : held) fds.push_back({h.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), wait_ms) <= 0) return;
        std::vector<Held> kept;
        Tally seen;
        for (std::size_t i = 0; i < held.size(); ++i) {
            auto h = held[i];
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                kept.push_back(h);
                continue;
            }
            char buf[64];
            const auto n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0 && !h.answered) {
                h.answered = true;
                const std::string head(buf, static_cast<std::size_t>(n));
                if (talk_ && head.starts_with("HTTP/1.1 200")) (void)::send(h.fd, "b", 1, MSG_NOSIGNAL);
                ++(head.starts_with("HTTP/1.1 200")   ? seen.opened
                   : head.starts_with("HTTP/1.1 503") ? seen.refused
                   : head.starts_with("HTTP/1.1 504") ? seen.timed_out
                                                      : seen.other);
            }
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                ::close(h.fd);
                ++seen.ended;
                continue;
            }
            kept.push_back(h);
        }
        held.swap(kept);
        std::lock_guard l(m_);
        tally_.opened += seen.opened;
        tally_.refused += seen.refused;
        tally_.timed_out += seen.timed_out;
        tally_.other += seen.other;
        tally_.ended += seen.ended;
    }

    const std::uint16_t proxy_;
    const std::vector<std::uint16_t> targets_;
    const std::size_t sources_;
    const std::size_t count_;
    const bool talk_;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    Tally tally_;
    std::vector<std::thread> threads_;  // last: they use the above
};

}  // namespace orv::testing
