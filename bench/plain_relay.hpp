// A yardstick for relays on this machine: the least a TCP relay on loopback can do, with nothing of ours in
// it. Every connection to its port is joined to `target` on loopback by two threads, one per direction,
// each moving the bytes with blocking splice(2) through a kernel pipe of its own. Stops with the object.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/sigpipe.hpp"

namespace orv::testing {

class PlainRelay {
public:
    explicit PlainRelay(std::uint16_t target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("plain relay bind");
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~PlainRelay() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        accept_thread_.join();
        std::lock_guard l(m_);
        for (auto& t : workers_) t.join();
    }
    PlainRelay(const PlainRelay&) = delete;
    PlainRelay& operator=(const PlainRelay&) = delete;

    std::uint16_t port() const { return port_; }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void accept_loop() {
        while (!stopping_) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback(target_);
            if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(upstream);
                ::close(client);
                continue;
            }
            std::lock_guard l(m_);
            workers_.emplace_back([client, upstream] {
                std::thread up([client, upstream] { move(client, upstream); });
                move(upstream, client);
                up.join();
                ::close(client);
                ::close(upstream);
            });
        }
    }

    // From `from` to `to` until end of stream, then passes the end on.
    static void move(int from, int to) {
        const platform::SigpipeHold no_signal;  // the other side may be gone
        int p[2];
        if (::pipe2(p, O_CLOEXEC) == 0) {
            for (;;) {
                auto n = ::splice(from, nullptr, p[1], nullptr, 65536, SPLICE_F_MOVE);
                if (n <= 0) break;
                while (n > 0) {
                    auto m = ::splice(p[0], nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
                    if (m <= 0) break;
                    n -= m;
                }
                if (n > 0) break;
            }
            ::close(p[0]);
            ::close(p[1]);
        }
        ::shutdown(to, SHUT_WR);
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::mutex m_;
    std::vector<std::thread> workers_;
};

}  // namespace orv::testing
