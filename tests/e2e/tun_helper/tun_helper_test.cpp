// The tunnel helper as the main program runs it: its command line and exit codes, and, in two namespaces
// the test makes, the tunnel itself with a real SSH exit (`ssh -D` to sshd), its DNS, its stop signals and
// the bypass route on the physical uplink.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tun_net.hpp"

namespace fs = std::filesystem;
using namespace orv::testing;
using namespace std::chrono_literals;

namespace {

const std::string kHelper = ORV_TUN_HELPER_PATH;

ProcessResult helper(const std::vector<std::string>& args) {
    ProcessOptions opts;
    opts.args = args;
    opts.timeout = 10s;
    return run_process(kHelper, opts);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct CliCase {
    std::vector<std::string> args;
    int code;
    std::string out;  // expected in standard output
    std::string err;  // expected in standard error
};

TEST(TunHelperCommandLine, AnswersProbesAndRefusesBadOptionsWithTheirCodes) {
    const std::string probe = "ot-tun-helper probe-ok version:0.1.0\n";
    std::vector<CliCase> cases = {
        {{"--probe"}, 0, probe, ""},
        {{"--bypass", "nonsense", "--probe", "--unknown"}, 0, probe, ""},
        {{"--probe=1", "--proxy", "socks5://127.0.0.1:1"}, 2, "", "Usage"},
        {{}, 2, "", "--proxy is required"},
        {{"--version"}, 0, "ot-tun-helper 0.1.0", ""},
        {{"--proxy", "socks5://127.0.0.1:1", "--mtu", "70000"}, 2, "", "Usage"},
        {{"--proxy", "socks5://127.0.0.1:1", "--parent-pid", "-1"}, 2, "", "Usage"},
        {{"--proxy", "socks5://10.0.0.5:1080"},
         1,
         "",
         "[ot-tun-helper] fatal: --proxy must be a loopback address, got 10.0.0.5:1080"},
        {{"--proxy", "socks5://[::2]:1080"}, 1, "", "got [::2]:1080"},
        {{"--proxy", "http//x"}, 1, "", "[ot-tun-helper] fatal: invalid --proxy 'http//x': "},
        {{"--proxy", "socks5://127.0.0.1:1", "--dns", "TCP"}, 1, "", "fatal: invalid --dns 'TCP'"},
        {{"--proxy", "socks5://127.0.0.1:1", "--dns-addr", "x"},
         1,
         "",
         "fatal: invalid --dns-addr 'x' (must be an IP)"},
        {{"--proxy", "socks5://127.0.0.1:1", "--bypass", "203.0.113.7/32", "--bypass", "10.8.0.1/16"},
         1,
         "",
         "fatal: invalid --bypass CIDR '10.8.0.1/16'"},
    };
    for (const auto& c : cases) {
        auto r = helper(c.args);
        std::string name = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.exit_code, c.code) << name << "\n" << r.out << r.err;
        if (c.out == probe) {
            EXPECT_EQ(r.out, probe) << name;
        } else if (!c.out.empty()) {
            EXPECT_TRUE(contains(r.out, c.out)) << name << ": " << r.out;
        }
        if (!c.err.empty()) {
            EXPECT_TRUE(contains(r.err, c.err)) << name << ": " << r.err;
        }
        if (c.code == 1) {
            EXPECT_TRUE(contains(r.err, " ERROR ")) << name << ": " << r.err;
        }
    }
}

TEST(TunHelperCommandLine, CredentialsInTheProxyUrlNeverReachTheLog) {
    TempDir dir;
    auto log = dir.path() / "helper.log";
    auto r = helper({"--proxy", "socks5://alice:s3cret@10.1.2.3:1080", "--log-file", log.string()});
    EXPECT_EQ(r.exit_code, 1);
    auto text = read_file(log);
    EXPECT_TRUE(contains(text, "--proxy must be a loopback address")) << text;
    EXPECT_FALSE(contains(text, "s3cret")) << text;
    r = helper({"--proxy", "socks5://alice:s3cret@10.1.2.3", "--log-file", log.string()});
    EXPECT_FALSE(contains(read_file(log), "s3cret"));
}

TEST(TunHelperCommandLine, LogFileThatIsASymlinkIsNotFollowed) {
    TempDir dir;
    auto target = dir.path() / "precious";
    write_file(target, "keep me\n");
    auto link = dir.path() / "helper.log";
    fs::create_symlink(target, link);
    auto r = helper({"--proxy", "socks5://10.1.2.3:1080", "--log-file", link.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "[ot-tun-helper] cannot open --log-file " + link.string() + ": ")) << r.err;
    EXPECT_EQ(read_file(target), "keep me\n");
}

class TunHelper : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = tun_net_unavailable()) GTEST_SKIP() << *why;
        net_ = std::make_unique<TunNet>();
        stop_file_ = net_->dir() / "tun-active-1";
        ready_file_ = net_->dir() / "tun-ready-1";
        log_file_ = net_->dir() / "ot-tun-helper.log";
        write_file(stop_file_, "active");
    }

    std::vector<std::string> base_args() const {
        return {kHelper,
                "--proxy",
                "socks5://127.0.0.1:41080",
                "--stop-file",
                stop_file_.string(),
                "--ready-file",
                ready_file_.string(),
                "--log-file",
                log_file_.string(),
                "--bypass",
                "203.0.113.7/32"};
    }

    pid_t start_helper(std::vector<std::string> extra = {}, const std::map<std::string, std::string>& env = {},
                       bool clear_ready = true) {
        // As the launcher does: a stale ready file goes first.
        if (clear_ready) fs::remove(ready_file_);
        auto args = base_args();
        args.insert(args.end(), extra.begin(), extra.end());
        return net_->start_in(net_->a(), args, net_->dir() / "helper.out", env);
    }

    void wait_ready(pid_t pid) {
        auto ready = [&] { return fs::exists(ready_file_); };
        ASSERT_TRUE(wait_until(ready, 10s)) << log();
        auto content = read_file(ready_file_);
        // The whole content is the helper's process id (ip netns exec runs it in its own place).
        EXPECT_EQ(content, std::to_string(pid));
    }

    std::string log() const { return read_file(log_file_); }

    Ran curl_in_a(const std::string& url, const std::string& extra = "") {
        std::vector<std::string> argv{"/usr/sbin/ip", "netns",       "exec", net_->a(), "/usr/bin/curl",
                                      "-sS",          "--max-time",  "8",    "-o",      "/dev/null",
                                      "-w",           "%{http_code}"};
        if (!extra.empty()) argv.push_back(extra);
        argv.push_back(url);
        return run_cmd(argv);
    }

    // Nothing of the tunnel is left in A: no TUN device, no half-default or bypass route, the resolver back.
    void expect_clean() {
        EXPECT_FALSE(contains(net_->links_a(), "ottun"));
        auto routes = net_->routes_a();
        EXPECT_FALSE(contains(routes, "0.0.0.0/1")) << routes;
        EXPECT_FALSE(contains(routes, "128.0.0.0/1")) << routes;
        EXPECT_FALSE(contains(routes, "203.0.113.7")) << routes;
        EXPECT_EQ(net_->resolv_conf_a(), "nameserver 192.0.2.1\n");
    }

    std::unique_ptr<TunNet> net_;
    fs::path stop_file_, ready_file_, log_file_;
};

TEST_F(TunHelper, CarriesTcpToTheExitWithVirtualDnsAndStopsWhenTheStopFileGoes) {
    net_->start_exit_services();
    net_->start_socks_proxy();
    pid_t pid = start_helper();
    wait_ready(pid);
    auto routes = net_->routes_a();
    EXPECT_TRUE(contains(routes, "203.0.113.7 via 192.0.2.1 dev")) << routes;
    EXPECT_TRUE(contains(routes, "proto static metric 1")) << routes;
    EXPECT_TRUE(contains(net_->resolv_conf_a(), "nameserver 198.18.0.1"));

    // By address: the service sees the exit (B's own address), not A.
    auto r = curl_in_a("http://198.51.100.10:8080/");
    EXPECT_EQ(r.out, "200") << r.out << log();
    auto logged = [&] { return contains(read_file(net_->http_log()), "198.51.100.10 - - "); };
    EXPECT_TRUE(wait_until(logged, 5s)) << read_file(net_->http_log());
    EXPECT_FALSE(contains(read_file(net_->http_log()), "192.0.2.2"));
    // By name: the name reaches the exit as a domain CONNECT and is resolved there.
    r = curl_in_a("http://svc.test:8080/");
    EXPECT_EQ(r.out, "200") << r.out << log();
    // ssh names the channel's target when the channel closes, which may be just after curl's end.
    auto by_name = [&] { return contains(read_file(net_->ssh_log()), "for svc.test port 8080"); };
    EXPECT_TRUE(wait_until(by_name, 5s)) << read_file(net_->ssh_log());

    fs::remove(stop_file_);
    EXPECT_EQ(net_->wait_exit(pid, 5s), 0) << log();
    auto text = log();
    EXPECT_TRUE(contains(text, "[ot-tun-helper] stop-file removed — shutting down")) << text;
    EXPECT_TRUE(contains(text, "[ot-tun-helper] stopped cleanly (sessions:2)")) << text;
    EXPECT_TRUE(contains(text,
                         " INFO ot_tun_helper: [ot-tun-helper] starting proxy:socks5://127.0.0.1:41080 "
                         "parent_pid:0 bypass:1 dns:virtual dns_addr:8.8.8.8 mtu:65535 max_sessions:2000"))
        << text;
    expect_clean();
}

std::size_t open_fds(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

TEST_F(TunHelper, ManyFlowsGiveBackTheirDescriptorsAndTheSessionCapHolds) {
    net_->start_exit_services();
    net_->start_socks_proxy();
    pid_t pid = start_helper();
    wait_ready(pid);
    ASSERT_EQ(curl_in_a("http://198.51.100.10:8080/").out, "200") << log();
    auto baseline = open_fds(pid);
    for (int round = 0; round < 40; ++round) {
        auto r = curl_in_a(round % 2 ? "http://198.51.100.10:8080/" : "http://svc.test:8080/");
        ASSERT_EQ(r.out, "200") << round << " " << r.out << log();
    }
    // Each flow's proxy connection is closed once both of its directions ended.
    auto settled = [&] { return open_fds(pid) <= baseline; };
    EXPECT_TRUE(wait_until(settled, 5s)) << open_fds(pid) << " against " << baseline;
    fs::remove(stop_file_);
    ASSERT_EQ(net_->wait_exit(pid, 5s), 0) << log();
    EXPECT_TRUE(contains(log(), "[ot-tun-helper] stopped cleanly (sessions:41)")) << log();

    // No session allowed: flows are refused, the tunnel stays up.
    write_file(stop_file_, "active");
    pid = start_helper({"--max-sessions", "0"});
    wait_ready(pid);
    EXPECT_NE(curl_in_a("http://198.51.100.10:8080/").out, "200");
    EXPECT_TRUE(contains(log(), "[ottun] session limit 0 reached, dropping 198.51.100.10:8080")) << log();
    fs::remove(stop_file_);
    EXPECT_EQ(net_->wait_exit(pid, 5s), 0) << log();
    expect_clean();
}

TEST_F(TunHelper, OverTcpDnsAsksTheExitsResolver) {
    net_->start_exit_services();
    net_->start_socks_proxy();
    net_->start_dnsmasq();
    pid_t pid = start_helper({"--dns", "over-tcp", "--dns-addr", "198.51.100.10"});
    wait_ready(pid);
    auto r = curl_in_a("http://svc.test:8080/");
    EXPECT_EQ(r.out, "200") << r.out << log();
    // The query reached dnsmasq over TCP from the exit itself.
    auto asked = [&] { return contains(read_file(net_->dnsmasq_log()), "query[A] svc.test from 198.51.100.10"); };
    EXPECT_TRUE(wait_until(asked, 5s)) << read_file(net_->dnsmasq_log());
    fs::remove(stop_file_);
    EXPECT_EQ(net_->wait_exit(pid, 5s), 0) << log();
    expect_clean();
}

TEST_F(TunHelper, StopFileGoneAtStartStartsNothing) {
    fs::remove(stop_file_);
    pid_t pid = start_helper();
    EXPECT_EQ(net_->wait_exit(pid, 5s), 0);
    EXPECT_TRUE(contains(log(), "[ot-tun-helper] stop-file already gone at startup — not starting")) << log();
    EXPECT_FALSE(fs::exists(ready_file_));
    expect_clean();
}

struct StopCase {
    std::string name;
    std::string line;
};

TEST_F(TunHelper, ParentDeathAndSignalsEndItCleanly) {
    // The parent: a process of the test's that it ends.
    pid_t parent = net_->start_in(net_->a(), {"/usr/bin/sleep", "600"}, net_->dir() / "parent.out");
    pid_t pid = start_helper({"--parent-pid", std::to_string(parent)});
    wait_ready(pid);
    net_->stop(parent);
    EXPECT_EQ(net_->wait_exit(pid, 5s), 0) << log();
    EXPECT_TRUE(
        contains(log(), "[ot-tun-helper] parent " + std::to_string(parent) + " exited (handle wait) — shutting down"))
        << log();
    expect_clean();

    for (int sig : {SIGINT, SIGTERM}) {
        pid = start_helper();
        wait_ready(pid);
        ::kill(pid, sig);
        EXPECT_EQ(net_->wait_exit(pid, 5s), 0) << log();
        EXPECT_TRUE(contains(log(), "[ot-tun-helper] signal received — shutting down")) << log();
        expect_clean();
    }
}

TEST_F(TunHelper, AParentThatIsNoProcessIsPolledAndEndsIt) {
    pid_t pid = start_helper({"--parent-pid", "4194000"});
    EXPECT_EQ(net_->wait_exit(pid, 8s), 0) << log();
    auto text = log();
    EXPECT_TRUE(
        contains(text, "[ot-tun-helper] event-driven parent watch unavailable pid:4194000 — falling back to polling"))
        << text;
    EXPECT_TRUE(contains(text, "[ot-tun-helper] parent 4194000 gone (poll) — shutting down")) << text;
    expect_clean();
}

TEST_F(TunHelper, WatchdogEndsAStopThatHangsWithCodeThree) {
    // A stand-in `ip` that hangs when the tunnel's half-default routes are removed; everything else goes to
    // the real one.
    auto bin = net_->dir() / "bin";
    fs::create_directories(bin);
    write_file(bin / "ip", "#!/bin/sh\ncase \"$*\" in *\"route del\"*\"/1 dev\"*) " + hang_while_test_runs() +
                               ";; esac\nexec /usr/sbin/ip \"$@\"\n");
    fs::permissions(bin / "ip", fs::perms::owner_all);
    pid_t pid = start_helper({}, {{"PATH", bin.string() + ":/usr/sbin:/usr/bin:/bin"}});
    wait_ready(pid);
    auto asked = std::chrono::steady_clock::now();
    fs::remove(stop_file_);
    EXPECT_EQ(net_->wait_exit(pid, 15s), 3) << log();
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, 8s);
    EXPECT_LE(took, 11s);
    EXPECT_TRUE(contains(log(), "[ot-tun-helper] graceful shutdown incomplete after 8s — hard exit")) << log();
}

TEST_F(TunHelper, AnEngineThatCannotStartEndsWithOneFatalLineAndNoReadyFile) {
    // A stand-in `ip` that refuses to number the device.
    auto bin = net_->dir() / "bin";
    fs::create_directories(bin);
    write_file(bin / "ip",
               "#!/bin/sh\ncase \"$*\" in \"addr add\"*) echo 'RTNETLINK answers: Operation not permitted' >&2; "
               "exit 2;; esac\nexec /usr/sbin/ip \"$@\"\n");
    fs::permissions(bin / "ip", fs::perms::owner_all);
    pid_t pid = start_helper({}, {{"PATH", bin.string() + ":/usr/sbin:/usr/bin:/bin"}});
    EXPECT_EQ(net_->wait_exit(pid, 5s), 1) << log();
    auto text = log();
    auto first = text.find(" ERROR ");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(first, text.rfind(" ERROR ")) << text;
    EXPECT_TRUE(contains(text,
                         "[ot-tun-helper] fatal: ottun exited during startup: ip addr add 10.0.0.33/32 dev ottun0: "
                         "RTNETLINK answers: Operation not permitted"))
        << text;
    EXPECT_FALSE(fs::exists(ready_file_));
    expect_clean();
}

TEST_F(TunHelper, ReadyFileThroughASymlinkIsRefusedAndTheHelperStopsItself) {
    auto target = net_->dir() / "precious";
    write_file(target, "keep me");
    fs::create_symlink(target, ready_file_);
    pid_t pid = start_helper({}, {}, false);
    EXPECT_EQ(net_->wait_exit(pid, 10s), 0) << log();
    EXPECT_TRUE(contains(log(), "[ot-tun-helper] ready-file write failed (")) << log();
    EXPECT_TRUE(contains(log(), " ERROR ")) << log();
    EXPECT_EQ(read_file(target), "keep me");
    expect_clean();
}

TEST_F(TunHelper, BypassRouteFollowsTheUplinkAndLeavesWithTheTunnel) {
    pid_t pid = start_helper();
    wait_ready(pid);
    auto on_first = [&] { return contains(net_->routes_a(), "203.0.113.7 via 192.0.2.1 dev"); };
    ASSERT_TRUE(wait_until(on_first, 10s)) << net_->routes_a();
    net_->move_uplink();
    auto moved = [&] {
        auto routes = net_->routes_a();
        return contains(routes, "203.0.113.7 via 100.64.2.1 dev") && !contains(routes, "203.0.113.7 via 192.0.2.1");
    };
    EXPECT_TRUE(wait_until(moved, 10s)) << net_->routes_a() << log();
    EXPECT_TRUE(contains(log(), "re-installing bypass routes reason:UplinkChanged")) << log();
    EXPECT_TRUE(contains(log(), "local_v4:100.64.2.2 gateway:100.64.2.1")) << log();

    // A route of someone else's to the bypass network is never touched; the refresh says so every cycle.
    run_cmd({"/usr/sbin/ip", "-n", net_->a(), "route", "append", "203.0.113.7/32", "via", "192.0.2.1", "metric", "1"});
    auto refused = [&] {
        return contains(log(), "bypass missing or conflicting, retaining unknown routes cidr:203.0.113.7");
    };
    EXPECT_TRUE(wait_until(refused, 10s)) << log();
    run_cmd({"/usr/sbin/ip", "-n", net_->a(), "route", "del", "203.0.113.7/32", "via", "192.0.2.1"});

    fs::remove(stop_file_);
    EXPECT_EQ(net_->wait_exit(pid, 8s), 0) << log();
    expect_clean();
}

TEST_F(TunHelper, AKilledHelpersResolverIsRestoredByTheNextRun) {
    pid_t pid = start_helper();
    wait_ready(pid);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(net_->wait_exit(pid, 5s), -1);
    // The device went with the process; the resolver it set stays until the next run.
    EXPECT_FALSE(contains(net_->links_a(), "ottun"));
    EXPECT_TRUE(contains(net_->resolv_conf_a(), "nameserver 198.18.0.1"));
    write_file(stop_file_, "active");
    pid = start_helper();
    wait_ready(pid);
    fs::remove(stop_file_);
    EXPECT_EQ(net_->wait_exit(pid, 5s), 0) << log();
    EXPECT_EQ(net_->resolv_conf_a(), "nameserver 192.0.2.1\n");
    EXPECT_FALSE(contains(net_->links_a(), "ottun"));
}

TEST_F(TunHelper, StartsAndStopsManyTimesLeavingNothing) {
    for (int round = 0; round < 5; ++round) {
        write_file(stop_file_, "active");
        pid_t pid = start_helper();
        wait_ready(pid);
        fs::remove(stop_file_);
        ASSERT_EQ(net_->wait_exit(pid, 5s), 0) << log();
        expect_clean();
    }
}

}  // namespace
