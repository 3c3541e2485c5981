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
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// Accepts every connection on a loopback port and keeps it open without a word until the object goes.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("silent server: listen");
        port_ = ntohs(a.sin_port);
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

}  // namespace orv::testing
