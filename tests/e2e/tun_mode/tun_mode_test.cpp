// The program's tun mode as a whole: the signed-in program runs in namespace A (with its stand-in web service),
// starts the real tunnel helper as root and exits through OpenSSH's sshd in namespace B. A curl in A that knows
// nothing of a proxy reaches B's server by way of the exit, by address and by name in both DNS modes; the stop
// takes the TUN device, its routes and its resolver away again, and so does the program's quit or death; a
// helper killed under the program gives the error status once; start and stop cycle without leaving devices,
// routes, files or child processes behind; DIRECT rules leave over the veth; an OpenSSH session of A's to
// B's server through the tunnel outlasts a quiet spell.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "e2e/vpn/vpn_support.hpp"
#include "support/answers.hpp"
#include "support/https_server.hpp"
#include "support/process_resources.hpp"
#include "support/text_count.hpp"
#include "support/tun_net.hpp"

namespace fs = std::filesystem;
using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServiceUrl = "http://198.51.100.10:8080/";
constexpr const char* kHelperDied = "TUN helper exited unexpectedly — traffic is NOT tunneled";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A child of `parent` as /proc shows it.
struct Child {
    pid_t pid = 0;
    std::string comm;
    bool operator<(const Child& o) const { return pid < o.pid; }
};

std::set<Child> children_of(pid_t parent) {
    std::set<Child> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_file(entry.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        // After ") " come the state and the parent's id.
        const auto ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (ppid == parent) out.insert({static_cast<pid_t>(std::stol(name)), stat.substr(open + 1, close - open - 1)});
    }
    return out;
}

std::string describe(const std::set<Child>& children) {
    std::string out;
    for (const auto& c : children) out += std::to_string(c.pid) + ":" + c.comm + " ";
    return out;
}

// The running tunnel helper among the program's children (the probe ends at once), or 0.
pid_t helper_of(pid_t program) {
    for (const auto& c : children_of(program)) {
        if (c.comm != "ot_tun_helper") continue;
        if (read_file("/proc/" + std::to_string(c.pid) + "/cmdline").find("--stop-file") != std::string::npos)
            return c.pid;
    }
    return 0;
}

bool gone(pid_t pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

class TunMode : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = tun_net_unavailable()) GTEST_SKIP() << *why;
        net_ = std::make_unique<TunNet>();
        net_->start_exit_services();
        routes_before_ = net_->routes_a();
        links_before_ = net_->links_a();
        resolv_before_ = net_->resolv_conf_a();
        inside_ = std::make_unique<InNetns>(net_->a());
        ASSERT_TRUE(inside_->entered()) << "could not enter " << net_->a();
    }

    void TearDown() override {
        // The program ends (and with it any helper) before the namespaces go.
        program_.reset();
        rules_.reset();
        inside_.reset();
        if (!net_) return;
        const std::string a = net_->a(), b = net_->b();
        net_.reset();
        // The namespaces and their resolver folders went with the fixture.
        const auto left = run_cmd({"/usr/sbin/ip", "netns", "list"}).out;
        EXPECT_FALSE(contains(left, a) || contains(left, b)) << left;
        EXPECT_FALSE(fs::exists("/etc/netns/" + a) || fs::exists("/etc/netns/" + b));
    }

    // The stop and ready files of the program's runs that are still there.
    std::vector<fs::path> helper_files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(program_->data_dir() / "vpn", ec)) out.push_back(e.path());
        return out;
    }

    // The signed-in program in A: its web service and the harness both live there, and the harness runs under
    // `ip netns exec`, so that the resolver the helper rewrites is A's own copy.
    void start_program(OwnServer own = {}, const InvokeDriver::Env& extra = {}) {
        InvokeDriver::Env env{{"ORVTERMINAL_TEST_VPN_TICK_MS", "200"}};
        for (const auto& [k, v] : extra) env[k] = v;
        program_ = std::make_unique<SignedInDesktop>(
            env, own, std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", net_->a()});
        ASSERT_TRUE(program_->account);
    }
    InvokeDriver& h() { return program_->harness; }

    // The tun start's configuration with the exit in B; `extra` adds or replaces keys.
    Value tun_config(const Value& extra) const {
        Value params = {{"host", "203.0.113.7"},
                        {"port", 22},
                        {"username", "root"},
                        {"privateKeyPem", read_file(net_->dir() / "client_key")}};
        Value c = {{"listenHost", "127.0.0.1"},
                   {"port", 0},
                   {"egress", {{"type", "ssh"}, {"hostId", "exit-b"}, {"hostLabel", "Exit B"}, {"params", params}}}};
        for (const auto& [key, value] : extra.items()) c[key] = value;
        return c;
    }

    Value start_tun(const Value& extra = Value::object()) {
        return h().call("vpn_start", {{"config", tun_config(extra)}, {"mode", "tun"}}, 60s);
    }

    // A curl in A with no proxy of its own: the machine's traffic as any program makes it. The HTTP code.
    std::string curl_service(const std::string& url = kServiceUrl) const {
        auto r = run_cmd({"/usr/sbin/ip", "netns", "exec", net_->a(), "/usr/bin/curl", "-sS", "--noproxy", "*",
                          "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", url});
        return r.out;
    }

    // The requests B's server has logged so far from `peer`.
    std::size_t requests_from(const std::string& peer) const {
        return count_of(read_file(net_->http_log()), peer + " - - ");
    }

    // A is as it was before the first start: no TUN device, no route or resolver of the tunnel.
    bool a_as_before() const {
        return net_->routes_a() == routes_before_ && net_->links_a() == links_before_ &&
               net_->resolv_conf_a() == resolv_before_;
    }
    std::string a_now() const {
        return "routes:\n" + net_->routes_a() + "links:\n" + net_->links_a() + "resolver:\n" + net_->resolv_conf_a();
    }

    std::size_t count_state(const std::string& state) {
        std::size_t n = 0;
        for (const auto& e : h().events("vpn:status"))
            if (e["state"] == state) ++n;
        return n;
    }

    std::string helper_log() const { return read_file(program_->data_dir() / "logs" / "ot-tun-helper.log"); }

    // Starts the tunnel and checks that it stands: the helper runs, A's traffic goes into the TUN and the exit's
    // own address keeps its route on the veth. The helper's process id.
    pid_t start_and_check(const Value& extra = Value::object()) {
        auto started = start_tun(extra);
        EXPECT_TRUE(started.contains("ok")) << started << helper_log();
        if (!started.contains("ok")) return 0;
        const auto& st = started["ok"];
        EXPECT_EQ(st["state"], "running");
        EXPECT_EQ(st["mode"], "tun");
        EXPECT_EQ(st["egressType"], "ssh");
        EXPECT_EQ(st["egressState"]["kind"], "connected");
        EXPECT_EQ(st["authEnabled"], false);
        const pid_t helper = helper_of(h().pid());
        EXPECT_NE(helper, 0) << describe(children_of(h().pid()));
        EXPECT_TRUE(contains(net_->links_a(), "ottun")) << a_now();
        const auto routes = net_->routes_a();
        EXPECT_TRUE(contains(routes, "0.0.0.0/1 dev ottun")) << routes;
        EXPECT_TRUE(contains(routes, "128.0.0.0/1 dev ottun")) << routes;
        EXPECT_TRUE(contains(routes, "203.0.113.7 via 192.0.2.1 dev")) << routes;
        return helper;
    }

    // Stops the tunnel: the helper ends and A is as before.
    void stop_and_check(pid_t helper) {
        EXPECT_ANSWER_OK(h().call("vpn_stop"));
        if (helper != 0) {
            EXPECT_TRUE(h().wait_until([&] { return gone(helper); }, 15s)) << helper_log();
            // It went because its stop file did.
            EXPECT_TRUE(contains(helper_log(), "[ot-tun-helper] stop-file removed — shutting down")) << helper_log();
        }
        EXPECT_TRUE(h().wait_until([&] { return a_as_before(); }, 10s)) << a_now();
        EXPECT_EQ(h().call("vpn_status")["ok"]["state"], "stopped");
    }

    std::unique_ptr<TunNet> net_;
    std::unique_ptr<InNetns> inside_;
    std::unique_ptr<HttpsServer> rules_;
    std::unique_ptr<SignedInDesktop> program_;
    std::string routes_before_, links_before_, resolv_before_;
};

TEST_F(TunMode, BsServerSeesTheExitAndTheStopTakesTheTunnelDown) {
    start_program();
    const pid_t helper = start_and_check();
    ASSERT_NE(helper, 0);
    EXPECT_TRUE(contains(net_->resolv_conf_a(), "nameserver 198.18.0.1")) << net_->resolv_conf_a();
    // The helper was started directly as root, with the launcher's command line.
    const auto cmdline = read_file("/proc/" + std::to_string(helper) + "/cmdline");
    EXPECT_TRUE(contains(cmdline, std::string("--parent-pid") + '\0' + std::to_string(h().pid()) + '\0')) << cmdline;
    EXPECT_TRUE(contains(cmdline, std::string("--bypass") + '\0' + "203.0.113.7/32")) << cmdline;

    // Through the tunnel B's server sees the exit (B's own address), never A's.
    EXPECT_EQ(curl_service(), "200") << helper_log();
    EXPECT_TRUE(h().wait_until([&] { return requests_from("198.51.100.10") == 1; }, 5s)) << read_file(net_->http_log());
    EXPECT_EQ(requests_from("192.0.2.2"), 0u);
    // The program's proxy carried it.
    EXPECT_TRUE(h().wait_until([&] { return h().call("vpn_status")["ok"]["bytesDown"].get<std::uint64_t>() > 0; }, 5s));

    stop_and_check(helper);
    const auto events = h().events("vpn:status");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["state"], "stopped");
    // A's traffic is its own again: it goes straight over the veth.
    EXPECT_EQ(curl_service(), "200");
    EXPECT_TRUE(h().wait_until([&] { return requests_from("192.0.2.2") == 1; }, 5s)) << read_file(net_->http_log());
    EXPECT_EQ(requests_from("198.51.100.10"), 1u);
}

TEST_F(TunMode, AKilledHelperGivesTheErrorStatusOnceAndTheNextRunCleansUp) {
    start_program();
    const pid_t helper = start_and_check();
    ASSERT_NE(helper, 0);
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    ASSERT_TRUE(h().wait_until([&] { return count_state("error") > 0; }, 15s));
    Value died;
    for (const auto& e : h().events("vpn:status"))
        if (e["state"] == "error") died = e;
    EXPECT_EQ(died["lastError"], kHelperDied);
    EXPECT_EQ(died["mode"], "tun");
    auto status = h().call("vpn_status")["ok"];
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["lastError"], kHelperDied);
    // The device went with the process. Nothing reports the death a second time: the watcher's next check
    // (2 s) and many status ticks (200 ms) pass.
    EXPECT_FALSE(contains(net_->links_a(), "ottun"));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(count_state("error"), 1u);
    EXPECT_TRUE(gone(helper));

    EXPECT_TRUE(contains(app_log(*program_), "[VPN] TUN helper pid:" + std::to_string(helper) + " died unexpectedly"));

    // The stop still deletes the dead helper's stop file.
    EXPECT_EQ(helper_files().size(), 1u);
    EXPECT_ANSWER_OK(h().call("vpn_stop"));
    EXPECT_EQ(h().events("vpn:status").back()["state"], "stopped");
    EXPECT_EQ(helper_files(), std::vector<fs::path>{});
    // The next run takes over what the killed one could not undo, and leaves A as it was.
    const pid_t next = start_and_check();
    ASSERT_NE(next, 0);
    EXPECT_EQ(curl_service(), "200") << helper_log();
    stop_and_check(next);
}

TEST_F(TunMode, StartAndStopCycleWithoutLeavingDevicesRoutesFilesOrChildren) {
    start_program();
    const auto children = children_of(h().pid());
    const pid_t first = start_and_check();
    ASSERT_NE(first, 0);
    EXPECT_EQ(curl_service(), "200") << helper_log();
    stop_and_check(first);
    ASSERT_TRUE(h().wait_until([&] { return children_of(h().pid()).size() == children.size(); }, 10s));
    const auto fds = open_fd_count(h().pid());
    const auto threads = thread_count(h().pid());
    std::set<pid_t> helpers{first};
    for (int round = 1; round < 5; ++round) {
        SCOPED_TRACE(round);
        const pid_t helper = start_and_check();
        ASSERT_NE(helper, 0);
        helpers.insert(helper);
        EXPECT_EQ(curl_service(), "200") << helper_log();
        stop_and_check(helper);
    }
    EXPECT_EQ(helpers.size(), 5u);
    EXPECT_EQ(requests_from("198.51.100.10"), 5u);
    EXPECT_EQ(requests_from("192.0.2.2"), 0u);
    // Every helper and probe was reaped; the exits' sockets and threads went.
    EXPECT_TRUE(h().wait_until([&] { return children_of(h().pid()).size() == children.size(); }, 10s))
        << describe(children_of(h().pid()));
    EXPECT_TRUE(
        h().wait_until([&] { return open_fd_count(h().pid()) <= fds && thread_count(h().pid()) <= threads; }, 20s))
        << "fds " << fds << " -> " << open_fd_count(h().pid()) << ", threads " << threads << " -> "
        << thread_count(h().pid());
    // No stop or ready file of any run is left.
    EXPECT_EQ(helper_files(), std::vector<fs::path>{});
    EXPECT_TRUE(a_as_before()) << a_now();
}

TEST_F(TunMode, NamesReachBsServerWithEitherDnsMode) {
    net_->start_dnsmasq();
    start_program();
    struct Case {
        const char* name;
        Value extra;
        const char* resolver;
    };
    // Virtual names go to the exit as names and are resolved there (B's hosts file); over TCP the helper asks
    // B's dnsmasq through the tunnel.
    const Case cases[] = {
        {"virtual", Value::object(), "nameserver 198.18.0.1"},
        {"over tcp", {{"tunDnsMode", "overTcp"}, {"tunDnsServer", " 198.51.100.10 "}}, "nameserver 198.51.100.10"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t helper = start_and_check(c.extra);
        ASSERT_NE(helper, 0);
        EXPECT_TRUE(contains(net_->resolv_conf_a(), c.resolver)) << net_->resolv_conf_a();
        EXPECT_EQ(curl_service("http://svc.test:8080/"), "200") << helper_log();
        EXPECT_TRUE(h().wait_until([&] { return requests_from("198.51.100.10") == seen + 1; }, 5s));
        ++seen;
        stop_and_check(helper);
    }
    EXPECT_EQ(requests_from("192.0.2.2"), 0u);
    // Only the over-tcp run asked dnsmasq.
    const auto asked = read_file(net_->dnsmasq_log());
    EXPECT_EQ(count_of(asked, "query[A] svc.test from 198.51.100.10"), 1u) << asked;
}

TEST_F(TunMode, TheProgramsEndTakesTheTunnelDown) {
    struct Case {
        const char* name;
        bool killed;
    };
    // A quit stops the helper through its stop file; a killed program is noticed by the helper itself.
    for (const Case c : {Case{"quit", false}, Case{"killed", true}}) {
        SCOPED_TRACE(c.name);
        start_program();
        const pid_t helper = start_and_check();
        ASSERT_NE(helper, 0);
        EXPECT_EQ(curl_service(), "200") << helper_log();
        if (c.killed) {
            ::kill(h().pid(), SIGKILL);
            EXPECT_TRUE(h().wait_exit(10s));
        } else {
            h().finish(20s);
            EXPECT_EQ(h().exit_code(), 0);
        }
        EXPECT_TRUE(wait_until([&] { return gone(helper); }, 15s)) << helper_log();
        EXPECT_TRUE(wait_until([&] { return a_as_before(); }, 10s)) << a_now();
        program_.reset();
    }
}

TEST_F(TunMode, DirectRulesLeaveOverTheVethNotThroughTheExit) {
    rules_ = std::make_unique<HttpsServer>([](const HttpRequest&) {
        HttpResponse r;
        r.body = "# B's service goes around the exit\nIP-CIDR,198.51.100.10/32,DIRECT\nMATCH,PROXY\n";
        return r;
    });
    start_program(OwnServer{rules_->port(), rules_->ca_pem()});
    auto started = start_tun({{"ruleUrl", rules_->origin("127.0.0.1") + "/rules.txt"}});
    ASSERT_TRUE(started.contains("ok")) << started << helper_log();
    const pid_t helper = helper_of(h().pid());
    ASSERT_NE(helper, 0);
    // The connection was made from A's veth address, bound to it while the default routes point into the TUN.
    EXPECT_EQ(curl_service(), "200") << helper_log();
    EXPECT_TRUE(h().wait_until([&] { return requests_from("192.0.2.2") == 1; }, 5s)) << read_file(net_->http_log());
    EXPECT_EQ(requests_from("198.51.100.10"), 0u);
    EXPECT_TRUE(h().wait_until([&] { return h().call("vpn_status")["ok"]["bytesDown"].get<std::uint64_t>() > 0; }, 5s));
    stop_and_check(helper);
}

// An OpenSSH session of A's own, with OpenSSH's defaults (no keep-alive of its own), to B's sshd on the
// service address: every TCP flow of A is a relay of the program's proxy through the exit, and this one
// stays usable after a quiet spell many times the former idle limit (ORVTERMINAL_TEST_PROXY_IDLE_MS once
// shortened that limit, after which the proxy closed a relay that moved nothing; set low, it would cut this
// session within the test).
TEST_F(TunMode, AnOpenSshSessionThroughTheTunnelStaysUsableAfterStayingQuiet) {
    constexpr auto kFormerIdleLimit = 1000ms;
    start_program({}, {{"ORVTERMINAL_TEST_PROXY_IDLE_MS", std::to_string(kFormerIdleLimit.count())}});
    const pid_t helper = start_and_check();
    ASSERT_NE(helper, 0);
    // A rebuild of the exit ends the flows it carries, and the first uplink probe after the start takes the
    // resolver the helper has just set for a change of the physical network and rebuilds it once: this test
    // is about quiet, so it opens its session once the exit stands again.
    const auto egress_kinds = [&] {
        std::vector<std::string> kinds;
        for (const auto& e : h().events("vpn:status")) kinds.push_back(e["egressState"]["kind"].get<std::string>());
        return kinds;
    };
    if (h().wait_until([&] { return contains(app_log(*program_), "[VPN] egress recovery requested"); }, 6s)) {
        ASSERT_TRUE(h().wait_until(
            [&] {
                const auto k = egress_kinds();
                return std::find(k.begin(), k.end(), "reconnecting") != k.end() && k.back() == "connected";
            },
            20s));
    }
    TempDir home;
    auto args = openssh_options(net_->dir() / "client_key");
    args.push_back("root@198.51.100.10");
    args.push_back(kAnsweringShell);
    LiveProcess ssh("/usr/bin/ssh", args, {{"HOME", home.path().string()}});
    ASSERT_EQ(ssh.read_line(30s), "ready") << helper_log();
    ssh.write_line("first");
    EXPECT_EQ(ssh.read_line(10s), "got first");
    // Not a byte either way for four times the former limit.
    std::this_thread::sleep_for(4 * kFormerIdleLimit);
    ssh.write_line("after the quiet");
    EXPECT_EQ(ssh.read_line(10s), "got after the quiet");
    ssh.close_input();
    EXPECT_EQ(ssh.wait_exit(10s), 0);
    // B's sshd saw the session come from the exit, not from A's veth.
    std::size_t from_exit = 0, from_a = 0;
    for (const auto& line : split_lines(read_file(net_->dir() / "sshd.log"))) {
        if (!contains(line, " on 198.51.100.10 port 22")) continue;
        from_exit += contains(line, "Connection from 198.51.100.10 port") ? 1 : 0;
        from_a += contains(line, "Connection from 192.0.2.2 port") ? 1 : 0;
    }
    EXPECT_EQ(from_exit, 1u) << read_file(net_->dir() / "sshd.log");
    EXPECT_EQ(from_a, 0u);
    stop_and_check(helper);
}

}  // namespace
