// The time a connection has to authenticate, at the product's settings, against the real OpenSSH client: a
// login whose key passphrase is typed long after the server accepted the key gets in, while a peer's flood of
// silent connections holds only the places left and gives them back when it ends; many logins at once from one
// device all get in, as OpenSSH's sshd lets them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "mesh_ssh_fixture.hpp"
#include "support/loopback_server.hpp"

namespace orv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Connections of a peer that the test names: their own ports are known before they connect.
class NamedFlood {
public:
    bool holds(std::uint16_t port) const {
        std::lock_guard l(m_);
        return ports_.contains(port);
    }
    // A connection that stays silent; -1 when the server refused it at once.
    void open(std::uint16_t to) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        {
            std::lock_guard l(m_);
            ports_.insert(ntohs(a.sin_port));
        }
        a.sin_port = htons(to);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
        fds_.push_back(fd);
    }
    std::size_t held() const {
        std::size_t n = 0;
        for (int fd : fds_)
            if (fd >= 0 && !ended_by_peer(fd)) ++n;
        return n;
    }
    void close_all() {
        for (int& fd : fds_)
            if (fd >= 0) ::close(std::exchange(fd, -1));
    }
    ~NamedFlood() { close_all(); }

private:
    mutable std::mutex m_;
    std::set<std::uint16_t> ports_;
    std::vector<int> fds_;
};

class MeshSshGrace : public MeshSshFixture {
protected:
    // Polls `done` every 20 ms until it holds or `limit` passed.
    static bool settles(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        for (auto end = Clock::now() + limit; !done(); std::this_thread::sleep_for(20ms))
            if (Clock::now() > end) return false;
        return true;
    }
};

TEST_F(MeshSshGrace, APassphraseTypedLongAfterTheKeyWasAcceptedLogsInWhileASilentFloodStaysBounded) {
    const MeshSshSettings product;
    start_server(product);
    NamedFlood flood;
    server->set_peer_identifier([&flood](const mesh_ssh::Endpoint& e) {
        return flood.holds(e.port) ? std::string("flooder") : std::string("owner");
    });

    // A key whose passphrase the owner types half a minute after OpenSSH asked for it, which it does once the
    // server has accepted the public key.
    constexpr auto kTyping = 31s;
    auto slow = make_key_pair(dir.path(), "slow", "ed25519", 0, "a long passphrase");
    server->set_authorized_pubkeys({client.public_line, slow.public_line});
    const auto askpass = dir / "askpass.sh";
    write_file(askpass, "#!/bin/sh\nsleep " + std::to_string(kTyping.count()) + "\necho 'a long passphrase'\n");
    ::chmod(askpass.c_str(), 0700);
    auto args = ssh_args({}, "mesh", slow.private_path.string());
    std::replace(args.begin(), args.end(), std::string("BatchMode=yes"), std::string("BatchMode=no"));
    args.insert(args.end(), {"127.0.0.1", "echo typed"});
    const auto asked = Clock::now();
    auto typed = std::async(std::launch::async, [&] {
        ProcessOptions o;
        o.args = args;
        o.env = {{"HOME", (dir / "home").string()},
                 {"SSH_ASKPASS", askpass.string()},
                 {"SSH_ASKPASS_REQUIRE", "force"},
                 {"DISPLAY", ":0"}};
        o.timeout = 90s;
        return run_process("/usr/bin/ssh", o);
    });

    // Meanwhile a peer floods the port with connections that never say anything: it takes the places left,
    // the rest of it is refused, and the owner's other logins each get a place of the flood's, served all the
    // while.
    constexpr std::size_t kFlood = 100;
    for (std::size_t i = 0; i < kFlood; ++i) flood.open(port);
    EXPECT_TRUE(settles([&] { return flood.held() < product.max_unauthenticated; }, 10s)) << flood.held();
    EXPECT_GT(flood.held(), 0u);
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        auto other = ssh({}, "echo other");
        EXPECT_EQ(other.exit_code, 0) << other.err;
        EXPECT_EQ(other.out, "other\n");
        EXPECT_LT(Clock::now() - start, 10s);
    }

    auto login = typed.get();
    EXPECT_EQ(login.exit_code, 0) << login.err;
    EXPECT_EQ(login.out, "typed\n");
    EXPECT_GE(Clock::now() - asked, kTyping);

    // The flood's places come back as soon as it ends, long before the grace would end them.
    EXPECT_LT(flood.held(), product.max_unauthenticated);
    flood.close_all();
    EXPECT_TRUE(settles([&] { return server->connection_count() == 0; }, 10s)) << server->connection_count();
}

// Sixteen logins at once from one device, as `xargs -P`, parallel copies and file managers open them: places
// are free, so all of them get in, although each is more than the device's share.
TEST_F(MeshSshGrace, SixteenLoginsAtOnceFromOneDeviceAllGetIn) {
    const MeshSshSettings product;
    auto settings = quick_settings();
    ASSERT_EQ(settings.max_unauthenticated, product.max_unauthenticated);
    ASSERT_LT(settings.max_unauthenticated_per_peer, 16u);
    start_server(settings);
    server->set_peer_identifier([](const mesh_ssh::Endpoint&) { return std::string("device"); });
    std::vector<std::future<ProcessResult>> logins;
    for (int i = 0; i < 16; ++i) logins.push_back(ssh_async({}, "echo in-" + std::to_string(i)));
    for (int i = 0; i < 16; ++i) {
        auto r = logins[i].get();
        EXPECT_EQ(r.exit_code, 0) << i << ": " << r.err;
        EXPECT_EQ(r.out, "in-" + std::to_string(i) + "\n");
    }
}

// A peer's silent flood takes every place left to it; three logins of another peer still get in, each within
// 10 s: the first takes a place the flood gives up, the others the place it left.
TEST_F(MeshSshGrace, ASilentFloodOfOnePeerLeavesAnotherPeersLoginsGettingIn) {
    auto settings = quick_settings();
    start_server(settings);
    NamedFlood flood;
    server->set_peer_identifier([&flood](const mesh_ssh::Endpoint& e) {
        return flood.holds(e.port) ? std::string("flooder") : std::string("owner");
    });
    constexpr std::size_t kFlood = 100;
    for (std::size_t i = 0; i < kFlood; ++i) flood.open(port);
    EXPECT_TRUE(settles([&] { return flood.held() <= settings.max_unauthenticated; }, 10s)) << flood.held();
    EXPECT_GT(flood.held(), settings.max_unauthenticated_per_peer);
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        auto other = ssh({}, "echo other");
        EXPECT_EQ(other.exit_code, 0) << other.err;
        EXPECT_EQ(other.out, "other\n");
        EXPECT_LT(Clock::now() - start, 10s);
    }
    EXPECT_EQ(flood.held(), settings.max_unauthenticated - 1);
    flood.close_all();
    EXPECT_TRUE(settles([&] { return server->connection_count() == 0; }, 10s)) << server->connection_count();
}

}  // namespace
}  // namespace orv::testing
