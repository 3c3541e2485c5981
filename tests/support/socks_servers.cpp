#include "support/socks_servers.hpp"

#include "support/process_resources.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace orv::testing {
namespace {

int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(a.sin_port);
    return fd;
}

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

int connect_to(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (auto* ai = res; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    return fd;
}

// Stops an accept loop: shut the listener down (wakes accept) and every open connection, then join.
void stop_all(int& listen_fd, std::thread& acceptor, std::mutex& m, std::vector<std::thread>& workers,
              std::vector<int>& fds) {
    ::shutdown(listen_fd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    ::close(listen_fd);
    listen_fd = -1;
    std::vector<std::thread> to_join;
    {
        std::lock_guard l(m);
        for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
        to_join.swap(workers);
    }
    for (auto& t : to_join) t.join();
}

// ssh itself must hold the listening socket: another test's server may have taken the port we picked.
bool ssh_listens_on(pid_t pid, std::uint16_t port) {
    for (const auto& s : tcp_sockets_of(pid))
        if (s.state == "LISTEN" && s.local_port == port) return true;
    return false;
}

}  // namespace

void relay_sockets(int a, int b, std::atomic<std::uint64_t>* a_to_b) {
    std::vector<std::uint8_t> buf(65536);
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(p[i].fd, buf.data(), buf.size());
            if (n <= 0) return;
            if (!write_all(p[1 - i].fd, buf.data(), static_cast<std::size_t>(n))) return;
            if (i == 0 && a_to_b) *a_to_b += static_cast<std::uint64_t>(n);
        }
    }
}

// ---- ssh -D ----

SshSocksProxy::SshSocksProxy(SshdServer& server, const std::vector<std::string>& other_keys) : server_(server) {
    key_ = make_key_pair(dir_.path(), "proxy_key", "ed25519");
    auto keys = other_keys;
    keys.push_back(key_.public_line);
    server_.set_authorized_keys(keys);
}

SshSocksProxy::~SshSocksProxy() { stop(); }

std::optional<std::string> SshSocksProxy::start() {
    if (pid_ > 0) return std::nullopt;
    std::string last = "ssh -D did not start listening";
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto failed = start_once();
        if (!failed) return std::nullopt;
        last = *failed;
    }
    return last;
}

std::optional<std::string> SshSocksProxy::start_once() {
    port_ = free_loopback_port();
    std::vector<std::string> args{"/usr/bin/ssh",
                                  "-F",
                                  "/dev/null",
                                  "-N",
                                  "-D",
                                  "127.0.0.1:" + std::to_string(port_),
                                  "-p",
                                  std::to_string(server_.port()),
                                  "-i",
                                  key_.private_path.string(),
                                  "-o",
                                  "IdentitiesOnly=yes",
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=/dev/null",
                                  "-o",
                                  "ExitOnForwardFailure=yes",
                                  "-o",
                                  "LogLevel=ERROR",
                                  server_.user().name + "@127.0.0.1"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::string("cannot start ssh: ") + std::strerror(rc);
    pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ssh_listens_on(pid_, port_)) return std::nullopt;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return "ssh -D exited before listening";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return "ssh -D did not start listening";
}

void SshSocksProxy::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// ---- scripted SOCKS5 server ----

ScriptedSocksServer::ScriptedSocksServer(SocksScript script) : script_(std::move(script)) {
    listen_fd_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedSocksServer::~ScriptedSocksServer() {
    stopping_ = true;
    stop_all(listen_fd_, acceptor_, mutex_, workers_, open_fds_);
    for (int fd : open_fds_) ::close(fd);
}

std::vector<SocksRequest> ScriptedSocksServer::requests() const {
    std::lock_guard l(mutex_);
    return requests_;
}

void ScriptedSocksServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        ++connections_;
        std::lock_guard l(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void ScriptedSocksServer::record(const SocksRequest& req) {
    std::lock_guard l(mutex_);
    requests_.push_back(req);
}

void ScriptedSocksServer::serve(int fd) {
    SocksRequest req;
    std::uint8_t head[2];
    auto finish = [fd] { ::shutdown(fd, SHUT_RDWR); };
    if (!read_exact(fd, head, 2)) return finish();
    req.greeting.assign(head, head + 2);
    std::vector<std::uint8_t> methods(head[1]);
    if (!read_exact(fd, methods.data(), methods.size())) return finish();
    req.greeting.insert(req.greeting.end(), methods.begin(), methods.end());
    if (script_.close_after_greeting) {
        record(req);
        return finish();
    }
    if (!write_all(fd, script_.method_reply.data(), script_.method_reply.size())) return finish();
    std::uint8_t rh[4];
    if (!read_exact(fd, rh, 4)) {
        record(req);
        return finish();
    }
    req.command = rh[1];
    req.address_type = rh[3];
    if (rh[3] == 1) {
        std::uint8_t a[4];
        if (!read_exact(fd, a, 4)) return finish();
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, a, text, sizeof text);
        req.host = text;
    } else if (rh[3] == 4) {
        std::uint8_t a[16];
        if (!read_exact(fd, a, 16)) return finish();
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, a, text, sizeof text);
        req.host = text;
    } else if (rh[3] == 3) {
        std::uint8_t len = 0;
        if (!read_exact(fd, &len, 1)) return finish();
        req.host.resize(len);
        if (!read_exact(fd, reinterpret_cast<std::uint8_t*>(req.host.data()), len)) return finish();
    }
    std::uint8_t pb[2];
    if (!read_exact(fd, pb, 2)) return finish();
    req.port = static_cast<std::uint16_t>(pb[0] << 8 | pb[1]);
    record(req);
    if (!script_.reply_code) return finish();
    int target = -1;
    std::uint8_t code = *script_.reply_code;
    if (code == 0 && script_.relay) {
        target = connect_to(req.host, req.port);
        if (target < 0) code = 5;
    }
    std::vector<std::uint8_t> reply = script_.raw_reply;
    if (reply.empty()) reply = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    if (!write_all(fd, reply.data(), reply.size()) || target < 0) {
        if (target >= 0) ::close(target);
        // Keep the connection until the client closes it, so it reads the reply before EOF.
        std::uint8_t sink[256];
        while (::read(fd, sink, sizeof sink) > 0) {}
        return finish();
    }
    relay_sockets(fd, target, &from_clients_);
    ::close(target);
    finish();
}

// ---- echo ----

TcpEchoServer::TcpEchoServer(bool echo) : echo_(echo) {
    listen_fd_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpEchoServer::~TcpEchoServer() {
    stopping_ = true;
    stop_all(listen_fd_, acceptor_, mutex_, workers_, open_fds_);
    for (int fd : open_fds_) ::close(fd);
}

void TcpEchoServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        ++connections_;
        std::lock_guard l(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        ++open_;
        workers_.emplace_back([this, fd] {
            std::vector<std::uint8_t> buf(65536);
            for (;;) {
                ssize_t n = ::read(fd, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || (echo_ && !write_all(fd, buf.data(), static_cast<std::size_t>(n)))) break;
            }
            ::shutdown(fd, SHUT_WR);
            --open_;
        });
    }
}

}  // namespace orv::testing
