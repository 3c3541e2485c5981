// A live SSH session in the registry, backed by a real connection to the test sshd (password login), for
// the forward tests; and plain blocking socket helpers for the local clients and the targets behind sshd.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "services/ssh/ssh_connection.hpp"
#include "services/ssh/ssh_service.hpp"
#include "support/loopback_server.hpp"
#include "support/sshd_server.hpp"

namespace orv::testing {

inline Result<std::shared_ptr<SshConnection>> password_connection(const SshdServer& sshd) {
    int fd = tcp_connect(sshd.port());
    if (fd < 0) return fail(std::string("connect failed"));
    const std::string user = sshd.user().name;
    const std::string password = sshd.user().password;
    SshEstablish establish = [user, password](ssh_session s) -> Status {
        int no = 0;
        ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
        ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
        ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
        if (ssh_connect(s) != SSH_OK) return fail(std::string(ssh_get_error(s)));
        if (ssh_userauth_password(s, nullptr, password.c_str()) != SSH_AUTH_SUCCESS)
            return fail(std::string(ssh_get_error(s)));
        return {};
    };
    return rt::block_on(start_ssh_connection(fd, SshClientConfig{}, std::move(establish)));
}

// Registers `conn` as the live session `id` (no actor: nothing reads the command channel).
inline void register_live(SshService& ssh, const std::string& id, std::shared_ptr<SshConnection> conn) {
    auto [channel, sender] = make_session_commands(rt::executor());
    auto slot = std::make_shared<ConnectionSlot>();
    slot->connection = std::move(conn);
    SshConnectParams p;
    p.host = "127.0.0.1";
    ssh.insert_live(id, LiveSession{p, sender, slot});
}

// A listening loopback socket; accept() it yourself.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int accept_one() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

inline bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        auto w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads until end of stream (or error); the bytes read.
inline std::string read_to_end(int fd, std::size_t cap = std::string::npos) {
    std::string out;
    char buf[65536];
    while (out.size() < cap) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Sets a receive time limit so a stalled read fails instead of hanging the test.
inline void recv_limit(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace orv::testing
