// A loopback server that stops answering an SSH client at a chosen step of its dial, and counts how many of the
// connections it took the client has closed since: silent from the start (the client waits for the banner),
// silent after its banner (the client waits in the key exchange), or in front of a real sshd, passing the
// server's side on up to its first key-exchange packet (the client waits for the exchange's reply) or up to its
// NEWKEYS (the client waits for the answer to its login). And a port whose connects never complete.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"

namespace orv::testing {

enum class StallStep {
    Banner,       // accepts and says nothing
    KeyExchange,  // sends a banner, then nothing
    KexReply,     // relays to sshd; the server's side stops after its KEXINIT
    Login,        // relays to sshd; the server's side stops after its NEWKEYS
};

inline const char* to_string(StallStep s) {
    switch (s) {
        case StallStep::Banner:
            return "banner";
        case StallStep::KeyExchange:
            return "key exchange";
        case StallStep::KexReply:
            return "key exchange reply";
        case StallStep::Login:
            return "login";
    }
    return "?";
}

class StallingServer {
public:
    // `upstream`: the sshd port the relaying steps pass through to.
    explicit StallingServer(StallStep step, std::uint16_t upstream = 0) : step_(step), upstream_(upstream) {
        listen_fd_ = listen_on_loopback(4096, port_, "stalling server bind");
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { run(); });
    }
    ~StallingServer() {
        [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
        thread_.join();
        for (auto& c : conns_) {
            ::close(c->client);
            if (c->server >= 0) ::close(c->server);
        }
        ::close(listen_fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    StallingServer(const StallingServer&) = delete;
    StallingServer& operator=(const StallingServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Connections taken, and of those the ones the client has ended.
    std::size_t accepted() const { return accepted_.load(); }
    std::size_t closed_by_client() const { return closed_.load(); }
    // Relayed connections whose server side has stopped at the step.
    std::size_t held() const { return held_.load(); }
    // Whether `n` dials wait at the step: taken, and for the relaying steps also held there.
    bool reached(std::size_t n) const {
        const bool relayed = step_ == StallStep::KexReply || step_ == StallStep::Login;
        return (relayed ? held() : accepted()) == n;
    }

private:
    struct Conn {
        int client = -1;
        int server = -1;          // the sshd side, for the relaying steps
        std::string from_server;  // what the server sent that is not passed on yet (its cleartext start)
        bool banner_passed = false;
        bool holding = false;  // the server's side goes no further
        bool client_closed = false;
    };

    void run() {
        for (;;) {
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
            for (auto& c : conns_) {
                fds.push_back({c->client_closed ? -1 : c->client, POLLIN, 0});
                fds.push_back({c->client_closed ? -1 : c->server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) take();
            for (std::size_t i = 0; i < conns_.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
                auto& c = *conns_[i];
                if (fds[2 + 2 * i].revents) from_client(c);
                if (!c.client_closed && fds[2 + 2 * i + 1].revents) from_server(c);
            }
        }
    }

    void take() {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        auto c = std::make_unique<Conn>();
        c->client = fd;
        if (step_ == StallStep::KeyExchange) send_all(fd, "SSH-2.0-OpenSSH_9.6\r\n");
        if (step_ == StallStep::KexReply || step_ == StallStep::Login) c->server = tcp_connect(upstream_);
        conns_.push_back(std::move(c));
        ++accepted_;
    }

    void from_client(Conn& c) {
        char buf[16384];
        auto n = ::recv(c.client, buf, sizeof buf, 0);
        if (n > 0) {
            if (c.server >= 0) send_all(c.server, std::string(buf, static_cast<std::size_t>(n)));
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        c.client_closed = true;
        ++closed_;
    }

    // Passes the server's banner line and whole cleartext packets on until the step's packet has gone by.
    void from_server(Conn& c) {
        char buf[16384];
        auto n = ::recv(c.server, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ::close(c.server);
                c.server = -1;
            }
            return;
        }
        if (c.holding) return;
        c.from_server.append(buf, static_cast<std::size_t>(n));
        if (!c.banner_passed) {
            auto eol = c.from_server.find('\n');
            if (eol == std::string::npos) return;
            pass(c, eol + 1);
            c.banner_passed = true;
        }
        while (!c.holding && c.from_server.size() >= 6) {
            std::uint32_t len = 0;
            std::memcpy(&len, c.from_server.data(), 4);
            const std::size_t whole = 4 + ntohl(len);
            if (c.from_server.size() < whole) return;
            const auto type = static_cast<unsigned char>(c.from_server[5]);
            pass(c, whole);
            c.holding = step_ == StallStep::KexReply || (step_ == StallStep::Login && type == 21);
            if (c.holding) ++held_;
        }
    }

    static void pass(Conn& c, std::size_t n) {
        send_all(c.client, c.from_server.substr(0, n));
        c.from_server.erase(0, n);
    }

    static void send_all(int fd, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    StallStep step_;
    std::uint16_t upstream_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::vector<std::unique_ptr<Conn>> conns_;  // the server's thread only
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> closed_{0};
    std::atomic<std::size_t> held_{0};
    std::thread thread_;
};

// A loopback port whose connects never complete: its listener's queue is full (one connection the object made
// itself fills it) and nobody takes from it, so the kernel drops every further SYN and a client's connect waits
// in its retries.
class UnansweredPort {
public:
    UnansweredPort() {
        listen_fd_ = listen_on_loopback(0, port_, "unanswered port bind");
        // A backlog of 0 still queues one connection: this one, made without waiting, fills the queue once its
        // handshake is done.
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{filler_, POLLOUT, 0};
        ::poll(&p, 1, 5000);
    }
    ~UnansweredPort() {
        ::close(filler_);
        ::close(listen_fd_);
    }
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    int filler_ = -1;
};

}  // namespace orv::testing
