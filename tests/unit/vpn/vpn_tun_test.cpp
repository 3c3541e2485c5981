// The VPN mode "tun" against a real sshd exit on loopback, with a stand-in tunnel helper (the real one would
// change this machine's routes): the helper gets the bound proxy port and the pinned exit as its bypass, the
// stop removes its stop file and it ends, a helper that dies is reported once with the error status, and the
// exit's pin and the launch's failures are the start's errors.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/events.hpp"
#include "services/vpn/vpn_service.hpp"
#include "support/event_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/ssh_env.hpp"
#include "support/terminal_recorder.hpp"

namespace fs = std::filesystem;
using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDiedError = "TUN helper exited unexpectedly — traffic is NOT tunneled";

class VpnTun : public SshEnv {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the launch runs the helper directly only as root (else pkexec)";
        SshEnv::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto dir = work.path();
        fs::create_directories(dir / "bin" / "ot-tun-helper");
        fs::create_directories(dir / "vpn-data" / "logs");
        const auto helper = dir / "bin" / "ot-tun-helper" / "ot_tun_helper";
        write_file(helper, "#!/bin/sh\nd=" + dir.string() +
                               "\ncase \" $* \" in *\" --probe \"*) echo 'ot-tun-helper probe-ok version:0.1.0'; exit "
                               "$(cat $d/probe_exit 2>/dev/null || echo 0);; esac\n"
                               "printf '%s\\n' \"$@\" > $d/args\n"
                               "while [ $# -gt 0 ]; do case \"$1\" in --ready-file) ready=$2;; --stop-file) stop=$2;; "
                               "esac; shift; done\n"
                               "printf '%s' $$ > $d/pid\nprintf '%s' $(cat $d/ready_text 2>/dev/null || echo $$) > "
                               "\"$ready\"\nwhile [ -e \"$stop\" ]; do sleep "
                               "0.05; done\nexit 0\n");
        fs::permissions(helper, fs::perms::owner_all);
        tun = std::make_shared<TunManager>(dir / "vpn-data");
        tun->set_program_path(dir / "bin" / "orvantix_terminal");
        VpnTimings t{std::chrono::hours(1), 30, 2000ms, 200ms, {}};
        t.tun_launch.ready_checks = 20;
        t.tun_launch.ready_pause = 50ms;
        svc = std::make_shared<VpnService>(dir / "vpn-data", tun, known_hosts, t);
        auto app = std::make_shared<EventEmitter>();
        app->attach(events);
        svc->attach_app_handle(app);
    }
    void TearDown() override {
        if (svc) rt::block_on(vpn_service::shutdown(svc));
        svc.reset();
        SshEnv::TearDown();
    }

    ProxyConfig tun_config(const std::string& host = "127.0.0.1") const {
        auto p = std::make_shared<SshConnectParams>(params());
        p->host = host;
        ProxyConfig c;
        c.listen_host = "127.0.0.1";
        c.egress = SshEgressConfig{"host-1", "Exit", p};
        return c;
    }
    std::vector<std::string> args() const {
        std::vector<std::string> lines;
        std::string text = read_file(work.path() / "args");
        for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        return lines;
    }
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& e : events->events())
            if (e.name == "vpn:status") out.push_back(json::plain(e.payload)["state"].get<std::string>());
        return out;
    }
    std::size_t count_of(const std::string& state) const {
        auto s = states();
        return static_cast<std::size_t>(std::count(s.begin(), s.end(), state));
    }
    std::uint32_t helper_pid() const { return static_cast<std::uint32_t>(std::stoul(read_file(work.path() / "pid"))); }

    TempDir work;
    std::shared_ptr<TunManager> tun;
    std::shared_ptr<VpnService> svc;
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
};

TEST_F(VpnTun, TheHelperGetsTheProxyAndThePinnedExitAndEveryStopEndsIt) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        LogCapture log;
        auto started = rt::block_on(vpn_service::start(svc, tun_config(), "tun"));
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(started->mode, "tun");
        EXPECT_EQ(started->state, VpnState::Running);
        const auto port = started->listen_addr->substr(started->listen_addr->rfind(':') + 1);
        auto a = args();
        ASSERT_GE(a.size(), 18u);
        EXPECT_EQ(a[0], "--proxy");
        EXPECT_EQ(a[1], "socks5://127.0.0.1:" + port);
        const std::vector<std::string> tail(a.begin() + 8, a.end());
        const std::vector<std::string> expected = {
            "--dns",          "virtual",
            "--dns-addr",     "8.8.8.8",
            "--max-sessions", "2000",
            "--log-file",     (work.path() / "vpn-data" / "logs" / "ot-tun-helper.log").string(),
            "--bypass",       "127.0.0.1/32"};
        EXPECT_EQ(tail, expected);
        EXPECT_TRUE(log.contains("[VPN] started listen:" + *started->listen_addr +
                                 " egress:ssh auth:false system_proxy:false tun:true"));
        const auto pid = helper_pid();
        EXPECT_TRUE(tun_manager::process_alive(pid));
        rt::block_on(svc->tun_helper_stop());
        EXPECT_EQ(rt::block_on(vpn_service::current_status(svc)).state, VpnState::Stopped);
        EXPECT_TRUE(log.contains(fmt::format("stopping TUN helper (removing sentinel) helper_pid:{}", pid)));
        // The next start waits for the helper asked to stop; here the test does.
        EXPECT_TRUE(rt::block_on(tun_manager::wait_previous_stopped(tun, 5000ms)));
        EXPECT_FALSE(tun_manager::process_alive(pid));
    }
    EXPECT_EQ(count_of("error"), 0u);

    // The release before an update waits for the helper's exit.
    ASSERT_TRUE(rt::block_on(vpn_service::start(svc, tun_config(), "tun")));
    LogCapture log;
    const auto pid = helper_pid();
    EXPECT_TRUE(rt::block_on(svc->release_helper_for_update(5000ms)));
    EXPECT_TRUE(log.contains(fmt::format("[VPN] TUN helper exited before update install pid:{}", pid)));
    EXPECT_FALSE(tun_manager::process_alive(pid));
}

TEST_F(VpnTun, AHelperThatDiesIsReportedOnceWithTheErrorStatus) {
    LogCapture log;
    auto config = tun_config();
    config.tun_dns_mode = "overTcp";
    config.tun_dns_server = "1.1.1.1";
    config.tun_max_sessions = 64;
    auto started = rt::block_on(vpn_service::start(svc, config, "tun"));
    ASSERT_TRUE(started) << started.error();
    auto a = args();
    EXPECT_EQ(std::vector<std::string>(a.begin() + 8, a.begin() + 14),
              (std::vector<std::string>{"--dns", "over-tcp", "--dns-addr", "1.1.1.1", "--max-sessions", "64"}));
    const auto addr = *started->listen_addr;
    const auto pid = helper_pid();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return count_of("error") == 1; }, 10s)) << ::testing::PrintToString(states());
    EXPECT_TRUE(log.contains(fmt::format("WARN [VPN] TUN helper pid:{} died unexpectedly", pid)));
    auto now = rt::block_on(vpn_service::current_status(svc));
    EXPECT_EQ(now.state, VpnState::Error);
    EXPECT_EQ(now.last_error, kDiedError);
    EXPECT_EQ(now.mode, "tun");
    EXPECT_EQ(now.listen_addr, addr);
    for (const auto& e : events->events()) {
        auto p = json::plain(e.payload);
        if (p["state"] == "error") {
            EXPECT_EQ(p["lastError"], kDiedError);
        }
    }
    // The watcher has ended: several check intervals later there is still one error event.
    const auto seen = events->events().size();
    EXPECT_FALSE(wait_for([&] { return events->events().size() > seen; }, 1000ms));
    EXPECT_EQ(count_of("error"), 1u);
    rt::block_on(svc->tun_helper_stop());
    EXPECT_EQ(states().back(), "stopped");
    EXPECT_EQ(rt::block_on(vpn_service::current_status(svc)).state, VpnState::Stopped);
}

TEST_F(VpnTun, AnExitNamedByHostNameIsDialledAtTheAddressTheHelperBypasses) {
    auto config = tun_config("localhost");
    const auto given = std::get<SshEgressConfig>(config.egress).params;
    auto started = rt::block_on(vpn_service::start(svc, config, "tun"));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(json::plain(started->egress_state)["kind"], "connected");
    auto a = args();
    EXPECT_EQ(std::vector<std::string>(a.end() - 2, a.end()), (std::vector<std::string>{"--bypass", "127.0.0.1/32"}));
    EXPECT_EQ(std::count(a.begin(), a.end(), "--bypass"), 1);
    // The pin works on the start's own copy of the exit's parameters.
    EXPECT_EQ(given->host, "localhost");
    rt::block_on(svc->tun_helper_stop());
}

TEST_F(VpnTun, AHelperWithoutProcessIdIsNotWatchedAndTheReleaseGivesItTimeToGo) {
    write_file(work.path() / "ready_text", "text");
    LogCapture log;
    auto started = rt::block_on(vpn_service::start(svc, tun_config(), "tun"));
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(log.contains("tun:true"));
    const auto pid = helper_pid();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(rt::block_on(svc->release_helper_for_update(5000ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_TRUE(log.contains("stopping TUN helper (removing sentinel) helper_pid:unknown"));
    EXPECT_FALSE(log.contains("exited before update install"));
    EXPECT_TRUE(wait_for([&] { return !tun_manager::process_alive(pid); }, 5s));
    EXPECT_EQ(count_of("error"), 0u);
}

TEST_F(VpnTun, PinAndLaunchFailuresAreTheStartsErrorAndLeaveNothingRunning) {
    struct Case {
        std::string host;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"::1", "Full VPN needs an IPv4 address for the SSH exit"},
        {"no-such-exit.invalid", "TUN: could not resolve the exit host no-such-exit.invalid for the bypass/pin"},
    };
    for (const auto& c : cases) {
        auto r = rt::block_on(vpn_service::start(svc, tun_config(c.host), "tun"));
        ASSERT_FALSE(r) << c.host;
        EXPECT_EQ(r.error(), c.error);
    }
    auto bad = tun_config();
    bad.tun_max_sessions = 0;
    EXPECT_EQ(rt::block_on(vpn_service::start(svc, bad, "tun")).error(),
              "invalid tunMaxSessions 0 (expected 1..=65535)");

    // A probe that fails ends the start after the proxy was up; its port is closed again.
    write_file(work.path() / "probe_exit", "3");
    auto r = rt::block_on(vpn_service::start(svc, tun_config(), "tun"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("TUN helper launch failed: ")) << r.error();
    EXPECT_EQ(rt::block_on(vpn_service::current_status(svc)).state, VpnState::Stopped);
    EXPECT_FALSE(fs::exists(work.path() / "args"));
}

}  // namespace
