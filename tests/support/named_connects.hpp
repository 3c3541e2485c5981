// CONNECT requests that name their target host, for a local proxy's tests on loopback, the reading of the
// proxy's reply within a time limit, and client sockets closed together.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::testing {

// A SOCKS5 greeting without authentication and a CONNECT to `host`:`port`, the host sent as a name.
inline std::string socks_by_name(const std::string& host, std::uint16_t port) {
    std::string s = {5, 1, 0, 5, 1, 0, 3, static_cast<char>(host.size())};
    s += host;
    s += static_cast<char>(port >> 8);
    s += static_cast<char>(port & 0xFF);
    return s;
}

inline std::string http_connect(const std::string& host, std::uint16_t port) {
    return "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Client sockets, closed with the object.
class ClientSockets {
public:
    ClientSockets() = default;
    ClientSockets(const ClientSockets&) = delete;
    ClientSockets& operator=(const ClientSockets&) = delete;
    ~ClientSockets() {
        for (int fd : fds_) ::close(fd);
    }
    int add(int fd) {
        fds_.push_back(fd);
        return fd;
    }
    const std::vector<int>& all() const { return fds_; }

private:
    std::vector<int> fds_;
};

// Up to `n` bytes that arrive within `limit`, fewer when the peer closes first.
inline std::string read_within(int fd, std::size_t n, std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[512];
    while (got.size() < n) {
        auto r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

// The REP byte of a SOCKS5 CONNECT's reply (after the method's two bytes) within `limit`; -1 without one.
inline int socks_reply_within(int fd, std::chrono::milliseconds limit) {
    auto got = read_within(fd, 12, limit);
    return got.size() == 12 ? static_cast<unsigned char>(got[3]) : -1;
}

}  // namespace orv::testing
