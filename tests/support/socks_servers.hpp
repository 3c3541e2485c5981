// Peers for proxy and forwarding tests: OpenSSH's `ssh -D` as a real SOCKS5 proxy, a scripted SOCKS5 server
// that answers what a test tells it (refusals, broken replies), and a TCP echo server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sshd_server.hpp"

namespace orv::testing {

// `ssh -N -D 127.0.0.1:PORT` logged in to `server` with a key of its own (added to the server's authorized
// keys next to `other_keys`).
class SshSocksProxy {
public:
    SshSocksProxy(SshdServer& server, const std::vector<std::string>& other_keys = {});
    ~SshSocksProxy();
    SshSocksProxy(const SshSocksProxy&) = delete;
    SshSocksProxy& operator=(const SshSocksProxy&) = delete;

    // Starts ssh and waits until the proxy port accepts connections.
    std::optional<std::string> start();
    void stop();
    std::uint16_t port() const { return port_; }
    const std::string& public_line() const { return key_.public_line; }

private:
    std::optional<std::string> start_once();

    SshdServer& server_;
    TempDir dir_;
    TestKeyPair key_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// What the scripted server does with one connection.
struct SocksScript {
    // Bytes answered to the greeting (version 5, method).
    std::vector<std::uint8_t> method_reply{5, 0};
    // Close right after reading the greeting, without answering.
    bool close_after_greeting = false;
    // Reply code to the CONNECT request; none: close after reading the request.
    std::optional<std::uint8_t> reply_code = 0;
    // When set, sent instead of the usual reply (version, code, 0, IPv4 0.0.0.0:0).
    std::vector<std::uint8_t> raw_reply;
    // On success, connect to the requested target and relay both ways.
    bool relay = false;
};

struct SocksRequest {
    std::uint8_t command = 0;
    std::uint8_t address_type = 0;
    std::string host;  // domain name, or dotted IPv4 / IPv6 text
    std::uint16_t port = 0;
    std::vector<std::uint8_t> greeting;
};

class ScriptedSocksServer {
public:
    explicit ScriptedSocksServer(SocksScript script = {});
    ~ScriptedSocksServer();
    ScriptedSocksServer(const ScriptedSocksServer&) = delete;
    ScriptedSocksServer& operator=(const ScriptedSocksServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Requests seen so far.
    std::vector<SocksRequest> requests() const;
    std::size_t connections() const { return connections_; }
    // Bytes relayed from clients to their targets so far.
    std::uint64_t relayed_from_clients() const { return from_clients_; }

private:
    void accept_loop();
    void serve(int fd);
    void record(const SocksRequest& req);

    SocksScript script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::uint64_t> from_clients_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
    std::vector<SocksRequest> requests_;
};

// Echoes every byte back on each accepted connection (or, not echoing, reads and never answers).
class TcpEchoServer {
public:
    explicit TcpEchoServer(bool echo = true);
    ~TcpEchoServer();
    TcpEchoServer(const TcpEchoServer&) = delete;
    TcpEchoServer& operator=(const TcpEchoServer&) = delete;
    std::uint16_t port() const { return port_; }
    std::size_t connections() const { return connections_; }
    // Bytes relayed from clients to their targets so far.
    std::uint64_t relayed_from_clients() const { return from_clients_; }
    // Connections whose peer has not closed yet.
    std::size_t open_connections() const { return open_; }

private:
    void accept_loop();

    std::atomic<std::size_t> open_{0};
    bool echo_ = true;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::uint64_t> from_clients_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
};

// Relays bytes both ways between two sockets until either side closes; counts what goes from `a` to `b` in
// `a_to_b` when given.
void relay_sockets(int a, int b, std::atomic<std::uint64_t>* a_to_b = nullptr);

}  // namespace orv::testing
