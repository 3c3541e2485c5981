// The lifecycle of managed sessions against a real sshd, with the retry waits shortened: status sequences,
// give-up rules, reconnects with the bootstrap gate, and a restarted id that the replaced task leaves alone.
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "app_state/app_state.hpp"
#include "flows/session_lifecycle.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/records/records.hpp"
#include "services/sessions/session_manager.hpp"
#include "services/ssh/key_unlock.hpp"
#include "services/ssh/ssh_connection.hpp"
#include "services/store/database.hpp"
#include "session_state.hpp"
#include "session_support.hpp"
#include "support/event_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/process_resources.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace orv {
namespace {

using namespace testing;
using namespace std::chrono_literals;

LifecycleTimings quick() {
    LifecycleTimings t;
    t.retry_waits = {100ms, 200ms, 300ms};
    return t;
}

// A loopback port whose connections the kernel completes but nobody ever reads or answers: an SSH dial to
// it waits for a server banner that never comes.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        auto* raw = reinterpret_cast<sockaddr*>(&addr);
        if (fd_ < 0 || ::bind(fd_, raw, len) != 0 || ::listen(fd_, 8) != 0 || ::getsockname(fd_, raw, &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// The CPU time this process has spent, over all its threads.
std::chrono::nanoseconds process_cpu_time() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
        ASSERT_EQ(sshd.start(), std::nullopt);
        app.state = session_state(data);
        app.state->sessions->set_timings(quick());
        app.handle.events->attach(events);
    }
    void TearDown() override {
        if (!app.state) return;
        app.state->sessions->cancel_all();
        app.state->ssh->disconnect_all();
        rt::block_on(app.state->port_forwards->stop_all());
        std::this_thread::sleep_for(100ms);
    }

    SessionConfig config(std::uint16_t port = 0) const { return session_config(sshd, port); }
    Status start(const std::string& id, SessionConfig c) { return rt::block_on(start_managed_session(app, id, c)); }

    std::vector<json::Value> statuses(const std::string& id) const {
        std::vector<json::Value> out;
        for (const auto& e : events->events())
            if (e.name == "ssh_status" && e.payload["sessionId"] == id) out.push_back(e.payload);
        return out;
    }
    std::vector<std::string> lines(const std::string& id) const { return status_line(statuses(id)); }
    std::size_t count(const std::string& id, const std::string& status) const {
        std::size_t n = 0;
        for (const auto& e : statuses(id))
            if (e["status"] == status) ++n;
        return n;
    }
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }
    std::string text(const std::string& id) const {
        std::string t;
        for (const auto& e : events->events())
            if (e.name == "ssh_data" && e.payload["sessionId"] == id) t += e.payload["data"].get<std::string>();
        return t;
    }

    TempDir data;
    SshdServer sshd;
    App app;
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
};

TEST_F(Lifecycle, FourFailedConnectsThenOneErrorAndTheEntryIsGone) {
    LogCapture logs;
    ASSERT_TRUE(start("c", config(free_loopback_port())));
    ASSERT_TRUE(wait_for([&] { return count("c", "error") == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lines("c"), (std::vector<std::string>{"connecting/null/tcp_handshake", "reconnecting/0/100",
                                                    "connecting/1/tcp_handshake", "reconnecting/1/200",
                                                    "connecting/2/tcp_handshake", "reconnecting/2/300",
                                                    "connecting/3/tcp_handshake", "error/3"}));
    EXPECT_FALSE(app.state->sessions->current_instance("c"));
    EXPECT_EQ(logs.count("[SessionMgr] [c] connect failed attempt:"), 4u);
    EXPECT_TRUE(logs.contains("WARN [SessionMgr] [c] max retries reached attempt:3"));
    EXPECT_TRUE(logs.contains("INFO [SessionMgr] [c] lifecycle ended instance:1"));
}

TEST_F(Lifecycle, AChangedHostKeyIsNeverRetried) {
    ASSERT_TRUE(start("k", config()));
    ASSERT_TRUE(wait_for([&] { return count("k", "connected") == 1; }));
    rt::block_on(app.state->sessions->stop("k"));
    ASSERT_EQ(sshd.restart_with_new_host_key(), std::nullopt);
    events = std::make_shared<EventRecorder>();
    app.handle.events->attach(events);
    ASSERT_TRUE(start("k", config()));
    ASSERT_TRUE(wait_for([&] { return count("k", "error") == 1; }));
    std::this_thread::sleep_for(300ms);
    auto all = statuses("k");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(lines("k")[0], "connecting/null/tcp_handshake");
    EXPECT_EQ(all[1]["attempt"], nullptr);
    EXPECT_NE(all[1]["reason"].get<std::string>().find("HOST_KEY_CHANGED:"), std::string::npos);
}

// A refused login is tried once: a server that locks accounts after a few failures must not see four.
TEST_F(Lifecycle, ARefusedPasswordOrKeyIsNotRetried) {
    const auto stranger = make_key_pair(data.path(), "stranger", "ed25519");
    struct Case {
        std::string id;
        std::function<void(SessionConfig&)> spoil;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"pw", [](SessionConfig& c) { c.password = "not-the-password"; }, "Password auth failed: result="},
        {"key",
         [&](SessionConfig& c) {
             c.password.reset();
             c.private_key = stranger.private_text;
         },
         "Key auth failed: result="},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.id);
        LogCapture logs;
        auto c = config();
        k.spoil(c);
        ASSERT_TRUE(start(k.id, c));
        ASSERT_TRUE(wait_for([&] { return count(k.id, "error") == 1; }));
        std::this_thread::sleep_for(300ms);
        auto all = statuses(k.id);
        ASSERT_EQ(all.size(), 2u) << json::compact(json::Value(all));
        EXPECT_EQ(lines(k.id)[0], "connecting/null/tcp_handshake");
        EXPECT_NE(all[1]["reason"].get<std::string>().find(k.reason), std::string::npos);
        EXPECT_EQ(count(k.id, "reconnecting"), 0u);
        EXPECT_EQ(logs.count("connect failed attempt:"), 1u);
        EXPECT_FALSE(app.state->sessions->current_instance(k.id));
    }
}

// No retry opens a key that did not open: a missing or wrong passphrase, or a file that is not a key, ends the
// attempts at once, before anything is dialled.
TEST_F(Lifecycle, AKeyThatDoesNotOpenIsNotRetried) {
    const auto locked = make_key_pair(data.path(), "locked", "ed25519", 0, "right");
    struct Case {
        std::string id;
        std::optional<std::string> passphrase;
        std::string key;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, locked.private_text,
         "Failed to parse private key: the key is encrypted and no passphrase was given"},
        {"wrong", "wrong", locked.private_text, "Failed to parse private key: wrong passphrase"},
        {"junk", std::nullopt, "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
         "Failed to parse private key: invalid or unsupported key data"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.id);
        auto c = config();
        c.password.reset();
        c.private_key = k.key;
        c.passphrase = k.passphrase;
        ASSERT_TRUE(start(k.id, c));
        ASSERT_TRUE(wait_for([&] { return count(k.id, "error") == 1; }));
        std::this_thread::sleep_for(300ms);
        // One attempt: its connecting phases (a loaded machine may take over a quarter of a second to derive the
        // wrong passphrase's key, and the tab then says that it unlocks it), then the error.
        auto all = statuses(k.id);
        ASSERT_GE(all.size(), 2u) << json::compact(json::Value(all));
        for (std::size_t i = 0; i + 1 < all.size(); ++i)
            EXPECT_EQ(all[i]["status"], "connecting") << json::compact(json::Value(all));
        EXPECT_EQ(all.back()["reason"], k.reason);
        EXPECT_FALSE(app.state->sessions->current_instance(k.id));
    }
    EXPECT_EQ(app.state->ssh->connection_count(), 0u);
}

// A key whose passphrase takes seconds to derive: the tab hears that the key is being unlocked, a stop ends
// the wait at once, and the derivation then ends by itself and gives its pool thread back. Left alone, the
// same key opens the session.
TEST_F(Lifecycle, ASlowKeyIsUnlockedOffTheRuntimeAndAStopEndsTheWaitAtOnce) {
    LogCapture logs;
    const auto slow = make_key_pair(data.path(), "slow", "ed25519", 0, "slow one", "", 300);
    sshd.set_authorized_keys({slow.public_line});
    auto c = config();
    c.password.reset();
    c.private_key = slow.private_path.string();
    c.passphrase = "slow one";
    ASSERT_TRUE(start("u", c));
    ASSERT_TRUE(wait_for([&] { return lines("u").size() == 2; }));
    EXPECT_EQ(lines("u"), (std::vector<std::string>{"connecting/null/tcp_handshake", "connecting/null/unlock_key"}));
    EXPECT_EQ(key_unlocks_in_progress(), 1u);
    // The runtime's workers are free meanwhile.
    const auto ticked = std::chrono::steady_clock::now();
    rt::block_on(rt::sleep(10ms));
    EXPECT_LT(std::chrono::steady_clock::now() - ticked, 500ms);
    const auto asked = std::chrono::steady_clock::now();
    rt::block_on(app.state->sessions->stop("u"));
    EXPECT_TRUE(wait_for([&] { return logs.contains("INFO [SessionMgr] [u] lifecycle ended instance:1"); }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(wait_for([] { return key_unlocks_in_progress() == 0; }, 60s));
    EXPECT_EQ(lines("u").size(), 2u);
    EXPECT_FALSE(app.state->ssh->connect_params("u"));
    EXPECT_EQ(app.state->ssh->connection_count(), 0u);
    EXPECT_TRUE(wait_ssh_owner_threads_ended(5s));

    ASSERT_TRUE(start("v", c));
    ASSERT_TRUE(wait_for([&] { return count("v", "connected") == 1; }, 60s));
    EXPECT_EQ(lines("v"), (std::vector<std::string>{"connecting/null/tcp_handshake", "connecting/null/unlock_key",
                                                    "connecting/null/tcp_handshake", "connecting/null/open_shell",
                                                    "connected/null"}));
}

// Forty tabs with a costly key, each stopped a second after it started: the derivations that had not begun
// never begin (the derivation pool begins none after the stops), and those that run take a few threads of
// their own. Meanwhile a snippet save (the store's work on the blocking pool) answers at once and a tab with a
// plain key connects.
TEST_F(Lifecycle, StoppedCostlyKeyUnlocksHoldNoOtherWork) {
    const auto costly = make_key_pair(data.path(), "costly", "ed25519", 0, "costly one", "", 500);
    const auto plain = make_key_pair(data.path(), "plain", "ed25519");
    sshd.set_authorized_keys({costly.public_line, plain.public_line});
    auto c = config();
    c.password.reset();
    c.private_key = costly.private_path.string();
    c.passphrase = "costly one";
    constexpr int kTabs = 40;
    const auto begun_before = key_derivations_begun();
    for (int i = 0; i < kTabs; ++i) ASSERT_TRUE(start("costly-" + std::to_string(i), c));
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < kTabs; ++i) rt::block_on(app.state->sessions->stop("costly-" + std::to_string(i)));
    const auto stopped = std::chrono::steady_clock::now();
    const auto cpu_at_stop = process_cpu_time();
    // A derivation of 500 rounds takes seconds: within the second before the stops, no more began than the
    // pool has threads.
    const auto begun_at_stop = key_derivations_begun() - begun_before;
    EXPECT_GE(begun_at_stop, 1u);
    EXPECT_LE(begun_at_stop, rt::Runtime::kDerivationThreads);

    // Both asked at once, right after the stops.
    const auto asked = std::chrono::steady_clock::now();
    auto p = config();
    p.password.reset();
    p.private_key = plain.private_path.string();
    ASSERT_TRUE(start("plain", p));
    Snippet snippet;
    snippet.id = "s1";
    snippet.label = "list";
    snippet.command = "ls -la";
    auto saved = rt::block_on(rt::spawn_blocking(
        [db = app.state->db, snippet] { return command_coverage::save_snippet(*db, snippet, std::nullopt, false); }));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_TRUE(wait_for([&] { return count("plain", "connected") == 1; }, 5s))
        << json::Value(statuses("plain")).dump();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    for (int i = 0; i < kTabs; ++i) EXPECT_EQ(count("costly-" + std::to_string(i), "connected"), 0u);
    // The derivations that ran end within their cost, no more than a few cores at work meanwhile; the rest
    // never began.
    EXPECT_TRUE(wait_for([] { return key_unlocks_in_progress() == 0; }, 60s));
    EXPECT_EQ(key_derivations_begun() - begun_before, begun_at_stop) << "stopped unlocks that had not begun derived";
    const auto cpu = process_cpu_time() - cpu_at_stop;
    const auto wall = std::chrono::steady_clock::now() - stopped;
    EXPECT_LT(cpu, wall * (rt::Runtime::kDerivationThreads + 1))
        << std::chrono::duration<double>(cpu).count() << " s of CPU in " << std::chrono::duration<double>(wall).count()
        << " s";
}

TEST_F(Lifecycle, ADroppedSessionReconnectsAndTheStartupCommandRunsAgain) {
    auto c = config();
    c.startup_command = "echo TYPED-$((6*7))";
    ASSERT_TRUE(start("r", c));
    ASSERT_TRUE(wait_for([&] { return text("r").find("TYPED-42") != std::string::npos; }));
    auto pids = sshd.session_pids();
    ASSERT_FALSE(pids.empty());
    SshdServer::signal_tree(pids.back(), SIGKILL);
    ASSERT_TRUE(wait_for([&] { return count("r", "connected") == 2; }));
    auto l = lines("r");
    ASSERT_GE(l.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(l.begin() + 3, l.begin() + 7),
              (std::vector<std::string>{"reconnecting/0/100", "connecting/1/tcp_handshake", "connecting/1/open_shell",
                                        "connected/1"}));
    ASSERT_TRUE(wait_for([&] {
        auto t = text("r");
        return t.find("TYPED-42") != t.rfind("TYPED-42");
    })) << text("r");
}

TEST_F(Lifecycle, BootstrapGateFailureReportsAnErrorAndTypesNothing) {
    auto c = config();
    c.startup_command = "echo GATED-$((1+1))";
    ASSERT_TRUE(start("g", c));
    ASSERT_TRUE(wait_for([&] { return text("g").find("GATED-2") != std::string::npos; }));
    // The coverage policy turns unreadable while the session runs: the next shell's bootstrap refuses.
    write_file(vault_coverage::coverage_file_path(app.state->db->path()), "not json");
    auto pids = sshd.session_pids();
    ASSERT_FALSE(pids.empty());
    SshdServer::signal_tree(pids.back(), SIGKILL);
    ASSERT_TRUE(wait_for([&] { return count("g", "error") == 1; }));
    // The refusal comes from the ready callback, so the "connected" of the same attempt may follow it.
    const auto all = statuses("g");
    const auto error =
        std::find_if(all.begin(), all.end(), [](const json::Value& s) { return s["status"] == "error"; });
    ASSERT_NE(error, all.end());
    EXPECT_EQ((*error)["reason"], "COMMAND_BODY_UNAVAILABLE") << json::Value(all).dump();
    EXPECT_EQ((*error)["attempt"], 1);
    std::this_thread::sleep_for(500ms);
    auto t = text("g");
    EXPECT_EQ(t.find("GATED-2"), t.rfind("GATED-2"));
    // The session itself stays up.
    EXPECT_TRUE(app.state->ssh->has_live_session("g"));
    EXPECT_EQ(app.state->sessions->current_instance("g"), 1u);
}

TEST_F(Lifecycle, StopWhileConnectingEmitsNothingMoreAndLeavesNoConnection) {
    ASSERT_TRUE(start("s", config()));
    rt::block_on(app.state->sessions->stop("s"));
    std::this_thread::sleep_for(1500ms);
    auto l = lines("s");
    ASSERT_FALSE(l.empty());
    for (const auto& line : l) EXPECT_TRUE(line.starts_with("connecting")) << line;
    EXPECT_FALSE(app.state->ssh->connect_params("s"));
    EXPECT_EQ(app.state->ssh->connection_count(), 0u);
}

// A dial to a server that never answers would only give up after the connect timeout; a stop ends the
// lifecycle at once and nothing more is reported for the session.
TEST_F(Lifecycle, StopDuringADialToASilentServerEndsTheLifecycleAtOnce) {
    LogCapture logs;
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    ASSERT_TRUE(start("q", config(silent.port())));
    ASSERT_TRUE(wait_for([&] { return count("q", "connecting") == 1; }));
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(logs.contains("[SessionMgr] [q] lifecycle ended")) << "the dial did not wait";
    const auto asked = std::chrono::steady_clock::now();
    rt::block_on(app.state->sessions->stop("q"));
    EXPECT_TRUE(wait_for([&] { return logs.contains("INFO [SessionMgr] [q] lifecycle ended instance:1"); }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lines("q"), (std::vector<std::string>{"connecting/null/tcp_handshake"}));
    EXPECT_FALSE(app.state->sessions->current_instance("q"));
    EXPECT_FALSE(app.state->ssh->connect_params("q"));
}

// The server is frozen while the dial runs, the session is stopped, then the server thaws: the stop ended the
// dial where it waited, so it neither logs in later nor lands in the registry after the lifecycle gave up on it.
TEST_F(Lifecycle, AnAbandonedDialNeverLandsInTheRegistry) {
    LogCapture logs;
    const pid_t listener = sshd.listener_pid();
    ::kill(listener, SIGSTOP);
    ASSERT_TRUE(start("d", config()));
    ASSERT_TRUE(wait_for([&] { return count("d", "connecting") == 1; }));
    std::this_thread::sleep_for(300ms);
    rt::block_on(app.state->sessions->stop("d"));
    ASSERT_TRUE(wait_for([&] { return tcp_sockets_to(::getpid(), sshd.port()).empty(); }, 2s))
        << describe(tcp_sockets_to(::getpid(), sshd.port()));
    ::kill(listener, SIGCONT);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(logs.contains("[SSH] [d] authenticated"));
    EXPECT_FALSE(app.state->ssh->staged("d"));
    EXPECT_FALSE(app.state->ssh->connect_params("d"));
    EXPECT_EQ(lines("d"), (std::vector<std::string>{"connecting/null/tcp_handshake"}));
    // A new start under the id while an old dial is still frozen: the old dial ends with its replaced task, and
    // only the new session logs in and ends up registered.
    ::kill(listener, SIGSTOP);
    ASSERT_TRUE(start("d", config()));
    ASSERT_TRUE(wait_for([&] { return count("d", "connecting") == 2; }));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(start("d", config()));
    ::kill(listener, SIGCONT);
    ASSERT_TRUE(wait_for([&] { return count("d", "connected") == 1; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(logs.count("[SSH] [d] authenticated"), 1u);
    EXPECT_FALSE(app.state->ssh->staged("d"));
    EXPECT_TRUE(app.state->ssh->has_live_session("d"));
    EXPECT_EQ(count("d", "connected"), 1u);
    EXPECT_TRUE(wait_for([&] { return sshd.session_pids().size() == 1; }, 5s)) << sshd.session_pids().size();
}

// A start of the same id while the first dial still runs, and again once connected: the replaced tasks
// neither report for the id, nor disconnect it, nor leave their connection in the registry.
TEST_F(Lifecycle, RestartsOfTheSameIdLeaveTheNewestSessionAlone) {
    LogCapture logs;
    ASSERT_TRUE(start("same", config()));
    ASSERT_TRUE(start("same", config()));
    ASSERT_TRUE(wait_for([&] { return count("same", "connected") == 1; }));
    ASSERT_TRUE(start("same", config()));
    ASSERT_TRUE(wait_for([&] { return count("same", "connected") == 2; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count("same", "connected"), 2u);
    EXPECT_EQ(count("same", "disconnected"), 0u);
    EXPECT_EQ(count("same", "reconnecting"), 0u);
    EXPECT_EQ(app.state->sessions->current_instance("same"), 3u);
    EXPECT_TRUE(app.state->ssh->has_live_session("same"));
    EXPECT_EQ(app.state->ssh->connection_count(), 1u);
    EXPECT_FALSE(app.state->ssh->staged("same"));
    EXPECT_TRUE(logs.contains("[SessionMgr] [same] lifecycle ended instance:1"));
    EXPECT_TRUE(logs.contains("[SessionMgr] [same] lifecycle ended instance:2"));
    // Only the newest shell's connection is still open on the server.
    EXPECT_TRUE(wait_for([&] { return sshd.session_pids().size() == 1; }, 5s))
        << sshd.session_pids().size() << ::testing::PrintToString(logs.lines());
}

TEST_F(Lifecycle, RemoteExitEndsWithoutReconnectAndDisconnectsTheForwards) {
    LogCapture logs;
    ASSERT_TRUE(start("x", config()));
    ASSERT_TRUE(wait_for([&] { return count("x", "connected") == 1; }));
    auto port = rt::block_on(app.state->port_forwards->start_local("fx", "x", 0, "127.0.0.1", 9));
    ASSERT_TRUE(port);
    ASSERT_TRUE(wait_for([&] { return !text("x").empty(); }));
    std::string cmd = "exit 3\r";
    ASSERT_TRUE(rt::block_on(app.state->ssh->write("x", std::vector<std::uint8_t>(cmd.begin(), cmd.end()))));
    ASSERT_TRUE(wait_for([&] { return count("x", "disconnected") == 1; })) << ::testing::PrintToString(logs.lines());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(statuses("x").back()["reason"], "remote exit status:3");
    EXPECT_EQ(lines("x").size(), 4u);
    EXPECT_EQ(rt::block_on(app.state->port_forwards->get("fx"))->status, "disconnected");
    EXPECT_FALSE(app.state->sessions->current_instance("x"));
}

}  // namespace
}  // namespace orv
