// The sshd fixture itself: the other SSH tests rely on it starting, logging the user in, restarting with a new
// host key and exposing its session processes.
#include <gtest/gtest.h>

#include <signal.h>

#include "support/process.hpp"
#include "support/socks_servers.hpp"
#include "support/sshd_server.hpp"

using namespace orv::testing;

namespace {

ProcessResult ssh_run(const SshdServer& s, const TestKeyPair& key, const std::string& command,
                      std::vector<std::string> extra = {}) {
    ProcessOptions o;
    o.args = {"-F", "/dev/null",
              "-p", std::to_string(s.port()),
              "-i", key.private_path.string(),
              "-o", "IdentitiesOnly=yes",
              "-o", "BatchMode=yes",
              "-o", "StrictHostKeyChecking=no",
              "-o", "UserKnownHostsFile=/dev/null",
              "-o", "LogLevel=ERROR"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.args.push_back(s.user().name + "@127.0.0.1");
    o.args.push_back(command);
    o.timeout = std::chrono::seconds(20);
    return run_process("/usr/bin/ssh", o);
}

}  // namespace

TEST(SshdFixture, LogsTheUserInWithAKeyAndRestartsWithANewHostKey) {
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    SshdServer server;
    ASSERT_EQ(server.start(), std::nullopt);
    TempDir keys;
    auto key = make_key_pair(keys.path(), "id", "ed25519");
    server.set_authorized_keys({key.public_line});

    auto r = ssh_run(server, key, "id -un; echo $HOME");
    ASSERT_EQ(r.exit_code, 0) << r.err << server.log();
    EXPECT_EQ(r.out, "orvtest\n" + server.user().home.string() + "\n");

    const auto old_key = server.host_public_key();
    const auto port = server.port();
    ASSERT_EQ(server.restart_with_new_host_key(), std::nullopt);
    EXPECT_EQ(server.port(), port);
    EXPECT_NE(server.host_public_key(), old_key);
    EXPECT_EQ(ssh_run(server, key, "true").exit_code, 0);

    server.set_authorized_keys({});
    EXPECT_NE(ssh_run(server, key, "true").exit_code, 0);
}

TEST(SshdFixture, ExposesTheSessionProcessesAndStopEndsThem) {
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    SshdServer server;
    ASSERT_EQ(server.start(), std::nullopt);
    TempDir keys;
    auto key = make_key_pair(keys.path(), "id", "ed25519");
    server.set_authorized_keys({key.public_line});

    std::thread client([&] { ssh_run(server, key, "sleep 30"); });
    std::vector<pid_t> sessions;
    for (int i = 0; i < 500 && sessions.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sessions = server.session_pids();
    }
    ASSERT_EQ(sessions.size(), 1u);
    auto started = std::chrono::steady_clock::now();
    server.stop();  // ends the session too, so the client returns long before its sleep
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(child_pids(sessions[0]).empty());
}

TEST(SshdFixture, SshDashDIsARealSocksProxy) {
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    SshdServer server;
    ASSERT_EQ(server.start(), std::nullopt);
    SshSocksProxy proxy(server);
    ASSERT_EQ(proxy.start(), std::nullopt);
    EXPECT_GT(proxy.port(), 0);
}
