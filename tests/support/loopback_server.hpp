// A TCP listener on a free loopback port whose one thread hands every accepted connection to `serve` and
// closes it afterwards; stops with the object. And the client's side: a blocking connection to a loopback port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>

namespace orv::testing {

// A connected socket to `port` on 127.0.0.1, or -1.
inline int tcp_connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether something listens on `port` on 127.0.0.1 (the connection is closed again at once).
inline bool accepts(std::uint16_t port) {
    int fd = tcp_connect(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Whether the far side ended the connection (an end of stream or a reset); what it sent before is read away.
inline bool ended_by_peer(int fd) {
    char buf[512];
    for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return true;
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

// A TCP listener on 127.0.0.1 at a port the kernel picks, with `backlog`; its port in `port`. Throws `what` when
// it cannot listen.
inline int listen_on_loopback(int backlog, std::uint16_t& port, const char* what) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error(what);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int)> serve) {
        fd_ = listen_on_loopback(8, port_, "loopback server bind");
        thread_ = std::thread([this, serve = std::move(serve)] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                serve(c);
                ::close(c);
            }
        });
    }
    ~LoopbackServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace orv::testing
