// Listed keys whose signatures do not verify, sent by the real OpenSSH client: each is refused like any other
// refused key (answered after the delay, counted toward the tries, logged) instead of going unanswered.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "mesh_ssh_fixture.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "services/sftp_wire/sftp_wire.hpp"
#include "support/log_capture.hpp"

namespace orv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// An SSH agent that lists the keys it is given and answers every signing request with a signature that does
// not verify, as a broken or hostile client would send it. The real ssh-agent signs correctly, so this one is
// ours. Agent messages are framed as SFTP packets are: a length, a type byte, then SSH strings and numbers.
class WrongSigningAgent {
public:
    WrongSigningAgent(const std::filesystem::path& socket, const std::vector<std::string>& public_lines)
        : stop_(::eventfd(0, EFD_CLOEXEC)) {
        for (const auto& line : public_lines) {
            auto first = line.find(' ');
            auto second = line.find(' ', first + 1);
            auto blob = mesh_ssh::keytext::base64_decode(line.substr(first + 1, second - first - 1));
            if (blob) blobs_.push_back(*blob);
        }
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("agent socket");
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~WrongSigningAgent() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(fd_);
        ::close(stop_);
    }
    WrongSigningAgent(const WrongSigningAgent&) = delete;
    WrongSigningAgent& operator=(const WrongSigningAgent&) = delete;

    std::size_t sign_requests() const { return signs_; }

private:
    static constexpr std::uint8_t kFailure = 5, kRequestIdentities = 11, kIdentitiesAnswer = 12, kSignRequest = 13,
                                  kSignResponse = 14;

    static std::string ssh_string(const std::string& s) {
        auto n = static_cast<std::uint32_t>(s.size());
        std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)};
        return out + s;
    }

    // Waits for `fd` or the stop; false on the stop.
    bool wait(int fd) const {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
        ::poll(p, 2, -1);
        return !(p[1].revents & POLLIN);
    }
    bool read_exact(int fd, char* to, std::size_t n) const {
        while (n > 0) {
            if (!wait(fd)) return false;
            auto got = ::recv(fd, to, n, 0);
            if (got <= 0) return false;
            to += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    void accept_loop() {
        while (wait(fd_)) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }
    void serve(int c) {
        for (;;) {
            char head[4];
            if (!read_exact(c, head, 4)) return;
            auto len = static_cast<std::uint32_t>(static_cast<unsigned char>(head[0])) << 24 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(head[1])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(head[2])) << 8 |
                       static_cast<unsigned char>(head[3]);
            if (len == 0 || len > 256 * 1024) return;
            std::string body(len, '\0');
            if (!read_exact(c, body.data(), len)) return;
            auto reply = answer(static_cast<std::uint8_t>(body[0]));
            if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
        }
    }
    std::vector<std::uint8_t> answer(std::uint8_t type) {
        if (type == kRequestIdentities) {
            sftp::Writer w(kIdentitiesAnswer);
            w.u32(static_cast<std::uint32_t>(blobs_.size()));
            for (const auto& b : blobs_) w.str(b).str("listed");
            return w.finish();
        }
        if (type == kSignRequest) {
            ++signs_;
            // A well-formed Ed25519 signature of the right length that no key made.
            return sftp::Writer(kSignResponse)
                .str(ssh_string("ssh-ed25519") + ssh_string(std::string(64, '\x5a')))
                .finish();
        }
        return sftp::Writer(kFailure).finish();  // extensions (session-bind) and the rest
    }

    int fd_ = -1;
    int stop_ = -1;
    std::vector<std::string> blobs_;
    std::atomic<std::size_t> signs_{0};
    std::thread thread_;
};

class MeshSshSignature : public MeshSshFixture {};

TEST_F(MeshSshSignature, ListedKeysWithWrongSignaturesAreRefusedAfterTheDelayAndCountedTowardTheTries) {
    auto settings = quick_settings();
    settings.rejection_delay = 300ms;
    start_server(settings);
    LogCapture logs(log::Level::Info);
    std::vector<std::string> listed;
    for (int i = 0; i < 6; ++i)
        listed.push_back(make_key_pair(dir.path(), "listed" + std::to_string(i), "ed25519").public_line);
    server->set_authorized_pubkeys(listed);
    WrongSigningAgent agent(dir / "agent.sock", listed);

    ProcessOptions o;
    o.args = {"-F",        "/dev/null",
              "-p",        std::to_string(port),
              "-o",        "IdentityAgent=" + (dir / "agent.sock").string(),
              "-o",        "BatchMode=yes",
              "-o",        "PreferredAuthentications=publickey",
              "-o",        "UserKnownHostsFile=" + (dir / "known_hosts").string(),
              "-o",        "StrictHostKeyChecking=yes",
              "-o",        "LogLevel=ERROR",
              "-l",        "mesh",
              "127.0.0.1", "true"};
    o.env = {{"HOME", (dir / "home").string()}};
    o.timeout = 20s;  // unanswered, the first wrong signature would hold the client until this kills it
    auto start = Clock::now();
    auto r = run_process("/usr/bin/ssh", o);
    auto took = Clock::now() - start;
    EXPECT_EQ(r.exit_code, 255) << r.err;
    // "none" is the first try; each key then takes two, its query (accepted: the key is listed) and its signed
    // request (refused). The tenth try, the fifth key's query, ends the connection.
    EXPECT_EQ(logs.count("[MeshSSH] auth rejected user:mesh peer:127.0.0.1:"), 4u);
    EXPECT_GE(agent.sign_requests(), 4u);
    EXPECT_LE(agent.sign_requests(), 5u);
    EXPECT_GE(took, 4 * settings.rejection_delay);
    EXPECT_LT(took, 15s);
    EXPECT_FALSE(logs.contains("[MeshSSH] auth ok"));

    // A key signed correctly still gets in afterwards.
    server->set_authorized_pubkeys({client.public_line});
    auto ok = ssh({}, "echo in");
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "in\n");
}

}  // namespace
}  // namespace orv::testing
