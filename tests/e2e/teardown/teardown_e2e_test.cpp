// Sessions started and ended again and again through the headless harness, against a real sshd: once each
// kind has warmed up, the harness's descriptors, its sockets to the server, the server's connection processes
// and the harness's resident memory must come back to where they stood, however many cycles ran.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/answers.hpp"
#include "support/process_resources.hpp"
#include "support/signed_in_sshd.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;

namespace {

constexpr int kWarmUp = 20;
// A leaked connection keeps megabytes of buffers, so this stays well below what a leak of a few cycles adds,
// and well above what the allocator keeps for itself.
constexpr std::size_t kMemoryToleranceKib = 12 * 1024;

struct Usage {
    std::size_t fds = 0;
    std::size_t rss_kib = 0;
    std::size_t server_connections = 0;
};

struct Teardown : SignedInSshd {
    void SetUp() override {
        SignedInSshd::SetUp();
        if (!started()) return;
        ASSERT_GT(s.harness.pid(), 0);
    }

    pid_t harness() const { return s.harness.pid(); }
    Usage usage() const { return {open_fd_count(harness()), resident_kib(harness()), sshd.session_pids().size()}; }

    Value host(const std::string& id_key, const std::string& id) const {
        return {{id_key, id},
                {"host", "127.0.0.1"},
                {"port", sshd.port()},
                {"username", sshd.user().name},
                {"privateKey", key.private_text}};
    }

    bool has_terminal_event(const std::string& id, const std::string& event) const {
        for (const auto& e : s.harness.terminal_events(id))
            if (e.value("event", "") == event) return true;
        return false;
    }
    bool has_status(const std::string& id, const std::string& status) const {
        for (const auto& e : s.harness.events("ssh_status"))
            if (e.value("sessionId", "") == id && e.value("status", "") == status) return true;
        return false;
    }

    // Runs `cycle` (given its number) for a warm-up, notes the usage, runs `cycles` more and expects every
    // figure back at the noted level once the ended sessions have been let go.
    void expect_steady(const std::function<void(int)>& cycle, int cycles) {
        for (int i = 0; i < kWarmUp && !HasFatalFailure(); ++i) cycle(i);
        ASSERT_FALSE(HasFatalFailure());
        Usage before;
        settle(before, usage());
        for (int i = kWarmUp; i < kWarmUp + cycles && !HasFatalFailure(); ++i) cycle(i);
        ASSERT_FALSE(HasFatalFailure());
        Usage after;
        const bool settled = settle(after, before);
        EXPECT_TRUE(settled) << "descriptors " << before.fds << " -> " << after.fds << ", server connections "
                             << before.server_connections << " -> " << after.server_connections
                             << ", sockets to the server: " << describe(tcp_sockets_to(harness(), sshd.port()));
        EXPECT_LE(after.fds, before.fds);
        EXPECT_LE(after.server_connections, before.server_connections);
        EXPECT_TRUE(tcp_sockets_to(harness(), sshd.port()).empty()) << describe(tcp_sockets_to(harness(), sshd.port()));
        EXPECT_LE(after.rss_kib, before.rss_kib + kMemoryToleranceKib)
            << "resident KiB " << before.rss_kib << " -> " << after.rss_kib << " after " << cycles << " cycles";
    }

    // Waits until nothing of the harness's talks to the server any more and the counts are at most `limit`'s;
    // `out` holds the last reading.
    bool settle(Usage& out, const Usage& limit) {
        return s.harness.wait_until(
            [&] {
                out = usage();
                return tcp_sockets_to(harness(), sshd.port()).empty() && out.fds <= limit.fds &&
                       out.server_connections <= limit.server_connections;
            },
            10s);
    }
};

}  // namespace

TEST_F(Teardown, StagedConnectionsLeaveNothingBehind) {
    auto& h = s.harness;
    expect_steady(
        [&](int i) {
            const auto id = "staged-" + std::to_string(i);
            ASSERT_ANSWER_OK(h.call("ssh_connect", host("sessionId", id))) << i;
            ASSERT_ANSWER_OK(h.call("ssh_disconnect", {{"sessionId", id}})) << i;
        },
        100);
}

TEST_F(Teardown, ShellSessionsLeaveNothingBehind) {
    auto& h = s.harness;
    expect_steady(
        [&](int i) {
            const auto id = "shell-" + std::to_string(i);
            auto start = host("sessionId", id);
            start["cols"] = 80;
            start["rows"] = 24;
            ASSERT_ANSWER_OK(h.call("ssh_session_start", start)) << i;
            // Spares the shell opener its wait for the view's size.
            h.call("ssh_set_initial_size", {{"sessionId", id}, {"cols", 80}, {"rows", 24}});
            ASSERT_TRUE(h.wait_until([&] { return has_status(id, "connected"); }, 20s)) << i;
            ASSERT_ANSWER_OK(h.call("ssh_session_stop", {{"sessionId", id}})) << i;
            ASSERT_TRUE(h.wait_until([&] { return has_terminal_event(id, "ssh_disconnected"); }, 20s)) << i;
        },
        60);
}

TEST_F(Teardown, RemoteCommandConnectionsLeaveNothingBehind) {
    auto& h = s.harness;
    expect_steady(
        [&](int i) {
            // No live session named: each run dials a connection of its own and drops it.
            auto args = host("tmuxName", "absent" + std::to_string(i));
            auto killed = h.call("tmux_kill_remote_session", args);
            ASSERT_TRUE(killed["ok"].is_number_integer()) << i << " " << killed;
        },
        80);
}

TEST_F(Teardown, SftpConnectionsLeaveNothingBehind) {
    auto& h = s.harness;
    expect_steady(
        [&](int i) {
            const auto id = "files-" + std::to_string(i);
            auto args = host("sftpId", id);
            args.erase("privateKey");
            args["privateKeyPem"] = key.private_text;
            ASSERT_EQ(h.call("sftp_connect_with_host", args)["ok"], id) << i;
            ASSERT_TRUE(h.call("sftp_home", {{"sftpId", id}})["ok"].is_string()) << i;
            ASSERT_ANSWER_OK(h.call("sftp_disconnect", {{"sftpId", id}})) << i;
        },
        100);
}

TEST_F(Teardown, LocalTerminalsLeaveNothingBehind) {
    auto& h = s.harness;
    expect_steady(
        [&](int i) {
            const auto id = "local-" + std::to_string(i);
            Value args = {{"sessionId", id}, {"cols", 80}, {"rows", 24}, {"shell", "/bin/sh"}};
            ASSERT_ANSWER_OK(h.call("pty_spawn", args)) << i;
            ASSERT_ANSWER_OK(h.call("pty_kill", {{"sessionId", id}})) << i;
            ASSERT_TRUE(h.wait_until([&] { return h.exit_event(id).has_value(); }, 20s)) << i;
        },
        150);
}
