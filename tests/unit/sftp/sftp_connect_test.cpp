// The connect limits of the SFTP service: an own connection to a server that never answers, and the "sftp"
// subsystem on a terminal's channel that is refused or never answered. A previous entry survives each.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>

#include "paths/paths.hpp"
#include "services/known_hosts/known_hosts.hpp"
#include "services/sftp/sftp_service.hpp"
#include "services/ssh/ssh_connect.hpp"
#include "support/socks_servers.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"
#include "unit/sftp/local_server.hpp"

using orv::rt::block_on;
using namespace std::chrono_literals;

namespace {

// A terminal's channel whose "sftp" subsystem request is refused, or never answered.
class HeldChannel : public orv::SshChannel {
public:
    explicit HeldChannel(bool refuse) : refuse_(refuse) {}
    orv::rt::Task<std::optional<orv::ChannelMessage>> recv() override { co_return std::nullopt; }
    Poll try_recv(orv::ChannelMessage&) override { return Poll::Ended; }
    void notify_when_ready(std::function<void()> ready) override { ready(); }
    orv::rt::Task<orv::Status> write(std::vector<std::uint8_t>, std::optional<orv::rt::CancelToken>) override {
        co_return orv::fail(std::string("channel closed"));
    }
    orv::rt::Task<orv::Status> request_pty(std::string, std::uint16_t, std::uint16_t) override {
        co_return orv::Status{};
    }
    orv::rt::Task<orv::Status> request_env(std::string, std::string) override { co_return orv::Status{}; }
    orv::rt::Task<orv::Status> request_shell() override { co_return orv::Status{}; }
    orv::rt::Task<orv::Status> request_exec(std::string) override { co_return orv::Status{}; }
    // Records the name first, so a test can check it after a refusal too. Without a refusal it
    // sleeps for an hour, far past the 300 ms limit the tests set, so only the caller's own limit
    // can end the wait in time.
    orv::rt::Task<orv::Status> request_subsystem(std::string name) override {
        subsystem = name;
        if (refuse_) co_return orv::fail(std::string("Channel request subsystem failed"));
        co_await orv::rt::sleep(std::chrono::hours(1));
        co_return orv::Status{};
    }
    orv::rt::Task<orv::Status> window_change(std::uint16_t, std::uint16_t) override { co_return orv::Status{}; }
    orv::rt::Task<orv::Status> send_eof() override { co_return orv::Status{}; }
    orv::rt::Task<void> close() override {
        closed = true;
        co_return;
    }

    std::string subsystem;
    // Atomic because a test polls it from its own thread while the close may still be running
    // elsewhere.
    std::atomic<bool> closed{false};

private:
    bool refuse_;
};

// Holds a service that already has a working session under "id", so that a test can fail a second
// connect under the same id and then check that the first session still answers.
struct Service {
    // Declared first and so destroyed last: the directory outlives the service whose known hosts
    // are rooted in it.
    orv::testing::TempDir data;
    std::shared_ptr<orv::SftpService> sftp;
    pid_t pid = -1;

    explicit Service(orv::SftpTimings t) : sftp(std::make_shared<orv::SftpService>(t)) {
        auto paths = std::make_shared<orv::Paths>(data.path());
        paths->set_user("acc-1", "acc-1");
        sftp->set_known_hosts(std::make_shared<orv::KnownHostsService>(paths));
        // An earlier session under the id that the connects below use.
        auto child = orv::testing::start_sftp_server();
        // A constructor can't use ASSERT, so a failed setup shows as a pid of -1, which tests
        // check with ASSERT_GT(s.pid, 0).
        if (!child) return;
        pid = child->pid;
        if (!block_on(sftp->connect_stream("id", child->stream))) pid = -1;
    }
    ~Service() {
        // Sessions are closed while their server still runs; only then is the child told to stop
        // and reaped.
        block_on(sftp->disconnect_all());
        sftp.reset();
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Asks the server for the home directory, so it takes a live session, not just a remaining
    // entry under the id.
    bool earlier_session_answers() { return block_on(sftp->home("id")).has_value(); }
};

orv::SftpTimings short_limits() {
    orv::SftpTimings t;
    t.connect_limit = 300ms;
    return t;
}

}  // namespace

TEST(SftpConnect, AServerThatNeverAnswersTimesOutAndIsLetGo) {
    Service s(short_limits());
    ASSERT_GT(s.pid, 0);
    orv::testing::TcpEchoServer silent(false);
    orv::SshConnectParams p;
    p.host = "127.0.0.1";
    p.port = silent.port();
    p.username = "u";
    p.password = "p";
    auto t0 = std::chrono::steady_clock::now();
    auto r = block_on(s.sftp->connect_with_host("id", p));
    // Ten times the 300 ms limit, which leaves room for a busy machine yet still fails if the
    // limit is not applied.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SFTP connection timed out");
    EXPECT_EQ(silent.connections(), 1u);
    // The abandoned attempt closes its socket.
    for (int i = 0; i < 200 && silent.open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    // The close may come after the error has been returned, so the loop above gives it up to 200 ×
    // 10 ms = 2 s.
    EXPECT_EQ(silent.open_connections(), 0u);
    EXPECT_TRUE(s.earlier_session_answers());
}

// The private key opens before the dial and outside the connect limit: a derivation that outlasts the limit is
// not cut by it, and a key that does not open is said so, with nothing dialled.
TEST(SftpConnect, TheKeyOpensBeforeTheDialOutsideTheLimit) {
    Service s(short_limits());
    orv::testing::TcpEchoServer silent(false);
    // The 64 derivation rounds are there to make opening the key slower than the 300 ms limit,
    // even though the passphrase tried is wrong.
    const auto key = orv::testing::make_key_pair(s.data.path(), "slow", "ed25519", 0, "right", "", 64);
    orv::SshConnectParams p;
    p.host = "127.0.0.1";
    p.port = silent.port();
    p.username = "u";
    p.private_key_pem = key.private_path.string();
    p.passphrase = "wrong";
    auto t0 = std::chrono::steady_clock::now();
    auto r = block_on(s.sftp->connect_with_host("k", p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SFTP failed to parse private key: wrong passphrase");
    // Guards the test itself: if the derivation finished within the limit, the error above would
    // not show that the limit leaves it alone. On a machine fast enough to fail here, the key
    // needs more rounds.
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 300ms) << "64 rounds take longer than the limit";
    EXPECT_EQ(silent.connections(), 0u);
}

// This service never gets set_known_hosts, unlike the one in Service. The connect must fail on
// that before it opens a socket, hence the count of zero connections.
TEST(SftpConnect, WithoutKnownHostsNothingIsDialled) {
    auto sftp = std::make_shared<orv::SftpService>();
    orv::testing::TcpEchoServer silent(false);
    orv::SshConnectParams p;
    p.host = "127.0.0.1";
    p.port = silent.port();
    p.username = "u";
    EXPECT_EQ(block_on(sftp->connect_with_host("x", p)).error(), "Known-hosts service unavailable");
    EXPECT_EQ(silent.connections(), 0u);
}

TEST(SftpConnect, TheSubsystemOnATerminalChannelIsBoundedAndReleasesTheChannel) {
    Service s(short_limits());
    ASSERT_GT(s.pid, 0);
    auto refused = std::make_shared<HeldChannel>(true);
    auto r = block_on(s.sftp->connect_multiplexed("id", refused));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SFTP subsystem request failed: Channel request subsystem failed");
    EXPECT_EQ(refused->subsystem, "sftp");
    // Checked without polling: on a refusal the channel has to be closed by the time the connect
    // returns.
    EXPECT_TRUE(refused->closed);

    auto silent = std::make_shared<HeldChannel>(false);
    auto t0 = std::chrono::steady_clock::now();
    r = block_on(s.sftp->connect_multiplexed("id", silent));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SFTP subsystem timed out");
    // After a timeout the close may lag behind the result, so it gets up to 2 s.
    for (int i = 0; i < 200 && !silent->closed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(silent->closed);
    // Both failed attempts used the earlier session's id, so this shows that neither replaced nor
    // removed it.
    EXPECT_TRUE(s.earlier_session_answers());
}
