// The tunnel helper's start for a user who is not root, the desktop's case: a system bus and polkitd of the
// test's own (beside namespace A of the tunnel tests, the machine's own left alone) with one rule that lets
// the test's user run the helper's action without a password. The install step puts the built helper and its
// action where they belong there; the launcher, run as that user, starts the installed helper through pkexec
// as root, A's traffic goes through the tunnel, and the stop takes it down again; so does the whole program
// run by that user in its tun mode. A user the rule does not name is refused at once, and an installed helper
// that another user could replace (or none) is never started.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "e2e/vpn/vpn_support.hpp"
#include "services/vpn/tun_manager.hpp"
#include "support/answers.hpp"
#include "support/live_process.hpp"
#include "support/polkit_sandbox.hpp"
#include "support/process.hpp"
#include "support/tun_net.hpp"

namespace fs = std::filesystem;
using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAction = "ai.lumeqard.orvantix.terminal.tun-helper";
const fs::path kPolicy =
    fs::path(ORV_SOURCE_DIR) / "ot-tun-helper" / "polkit" / "ai.lumeqard.orvantix.terminal.tun-helper.policy";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A line of /proc/<pid>/status, such as "Uid:".
std::string status_line(pid_t pid, const std::string& key) {
    for (const auto& line : split_lines(read_file("/proc/" + std::to_string(pid) + "/status")))
        if (line.starts_with(key)) return line;
    return "";
}

bool gone(pid_t pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// Whether the machine's own folder holds that entry (the test must leave the machine's files as they were).
bool on_machine(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

class TunLaunchAsUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = tun_net_unavailable()) GTEST_SKIP() << *why;
        if (auto why = PolkitSandbox::unavailable()) GTEST_SKIP() << *why;
        net_ = std::make_unique<TunNet>();
        net_->start_exit_services();
        net_->start_socks_proxy();
        sandbox_ = std::make_unique<PolkitSandbox>(net_->a(), kAction);
        // The install step as run.sh runs it, here as root inside the sandbox.
        auto argv = sandbox_->as_root();
        argv.insert(argv.end(), {(fs::path(ORV_SOURCE_DIR) / "scripts" / "install-tun-helper.sh").string(),
                                 std::string(ORV_BINARY_DIR)});
        auto installed = run_cmd(argv);
        ASSERT_EQ(installed.code, 0) << installed.out;
        routes_before_ = net_->routes_a();
        links_before_ = net_->links_a();
        resolv_before_ = net_->resolv_conf_a();
    }

    void TearDown() override {
        launcher_.reset();
        sandbox_.reset();
        net_.reset();
        // Everything the sandbox installed went with it.
        EXPECT_EQ(on_machine(orv::tun_manager::kInstalledHelper), installed_before_);
        EXPECT_EQ(on_machine(fs::path("/usr/share/polkit-1/actions") / kPolicy.filename()), action_before_);
        EXPECT_FALSE(on_machine("/run/dbus/system_bus_socket") && !bus_before_);
    }

    // The launcher as the user with that id; its first line.
    std::string launch_as(uid_t uid, gid_t gid, const fs::path& data) {
        auto argv = sandbox_->as_user(uid, gid);
        argv.insert(argv.end(), {std::string(ORV_TUN_LAUNCH_PATH), data.string(), "127.0.0.1:41080", "203.0.113.7/32"});
        const std::vector<std::string> args(argv.begin() + 1, argv.end());
        launcher_ = std::make_unique<LiveProcess>(argv[0], args, std::map<std::string, std::optional<std::string>>{});
        return launcher_->read_line(40s).value_or("(no answer)");
    }

    std::vector<std::string> vpn_files(const fs::path& data) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data / "vpn", ec)) out.push_back(e.path().filename().string());
        return out;
    }

    bool a_as_before() const {
        return net_->routes_a() == routes_before_ && net_->links_a() == links_before_ &&
               net_->resolv_conf_a() == resolv_before_;
    }
    std::string a_now() const {
        return "routes:\n" + net_->routes_a() + "links:\n" + net_->links_a() + "resolver:\n" + net_->resolv_conf_a();
    }

    std::string curl_service() const {
        return run_cmd({"/usr/sbin/ip", "netns", "exec", net_->a(), "/usr/bin/curl", "-sS", "--noproxy", "*",
                        "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", "http://198.51.100.10:8080/"})
            .out;
    }

    const bool installed_before_ = on_machine(orv::tun_manager::kInstalledHelper);
    const bool action_before_ = on_machine(fs::path("/usr/share/polkit-1/actions") / kPolicy.filename());
    const bool bus_before_ = on_machine("/run/dbus/system_bus_socket");
    std::unique_ptr<TunNet> net_;
    std::unique_ptr<PolkitSandbox> sandbox_;
    std::unique_ptr<LiveProcess> launcher_;
    std::string routes_before_, links_before_, resolv_before_;
};

TEST_F(TunLaunchAsUser, TheInstalledHelperStartsThroughPkexecAsRootAndStopsThroughItsStopFile) {
    // The action names the one path the launcher runs.
    const std::regex path_annotation(R"(<annotate key="org.freedesktop.policykit.exec.path">([^<]*)</annotate>)");
    std::smatch m;
    const auto policy = read_file(kPolicy);
    ASSERT_TRUE(std::regex_search(policy, m, path_annotation)) << policy;
    EXPECT_EQ(m[1].str(), orv::tun_manager::kInstalledHelper);

    const auto data = sandbox_->home_of(sandbox_->uid(), sandbox_->gid(), "user") / "data";
    const auto line = launch_as(sandbox_->uid(), sandbox_->gid(), data);
    ASSERT_TRUE(line.starts_with("started ")) << line << "\n"
                                              << read_file(data / "logs" / "ot-tun-helper.log") << "\n"
                                              << sandbox_->polkit_log();
    const pid_t helper = static_cast<pid_t>(std::stol(line.substr(8)));
    // The helper runs as root, started by pkexec for the test's user: the installed copy, the launcher its parent.
    EXPECT_TRUE(status_line(helper, "Uid:").starts_with("Uid:\t0\t0\t")) << status_line(helper, "Uid:");
    const auto cmdline = read_file("/proc/" + std::to_string(helper) + "/cmdline");
    EXPECT_TRUE(cmdline.starts_with(std::string(orv::tun_manager::kInstalledHelper) + '\0')) << cmdline;
    EXPECT_TRUE(contains(read_file("/proc/" + std::to_string(helper) + "/environ"),
                         std::string("PKEXEC_UID=") + std::to_string(sandbox_->uid()) + '\0'));
    EXPECT_EQ(status_line(helper, "PPid:"), "PPid:\t" + std::to_string(launcher_->pid()));

    // The tunnel stands and carries A's traffic to the exit.
    const auto routes = net_->routes_a();
    EXPECT_TRUE(contains(routes, "0.0.0.0/1 dev ottun")) << routes;
    EXPECT_TRUE(contains(routes, "203.0.113.7 via 192.0.2.1 dev")) << routes;
    EXPECT_EQ(curl_service(), "200") << read_file(data / "logs" / "ot-tun-helper.log");
    EXPECT_TRUE(wait_until([&] { return contains(read_file(net_->http_log()), "198.51.100.10 - - "); }, 5s))
        << read_file(net_->http_log());

    // The root helper wrote its files as the user: the log is the user's, the ready file was read and removed,
    // and the stop file is all that is left while it runs.
    struct stat st {};
    ASSERT_EQ(::stat((data / "logs" / "ot-tun-helper.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, sandbox_->uid());
    const auto files = vpn_files(data);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("tun-active-")) << files[0];

    launcher_->write_line("stop");
    EXPECT_EQ(launcher_->read_line(20s).value_or("(no answer)"), "stopped");
    EXPECT_EQ(launcher_->wait_exit(5s), 0);
    EXPECT_TRUE(gone(helper));
    EXPECT_TRUE(
        contains(read_file(data / "logs" / "ot-tun-helper.log"), "[ot-tun-helper] stop-file removed — shutting down"));
    EXPECT_TRUE(wait_until([&] { return a_as_before(); }, 10s)) << a_now();
    EXPECT_EQ(vpn_files(data), std::vector<std::string>{});
}

// The helper the program `parent` started, or 0.
pid_t installed_helper_of(pid_t parent) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (status_line(pid, "PPid:") != "PPid:\t" + std::to_string(parent)) continue;
        if (read_file(entry.path() / "cmdline").starts_with(std::string(orv::tun_manager::kInstalledHelper) + '\0'))
            return pid;
    }
    return 0;
}

// The signed-in program in A, run by the sandbox's user: the harness's folders become the user's, and the
// user may read the service's certificate authority in the test's folder.
std::unique_ptr<SignedInDesktop> program_as(const PolkitSandbox& sandbox) {
    const auto id = std::to_string(sandbox.uid());
    const std::string prepare =
        "set -e\nchown -R " + id + ":" + id +
        " \"$HOME\" \"$XDG_CONFIG_HOME\"\nchmod o+r \"$ORVTERMINAL_TEST_CA_FILE\"\n"
        "d=$(dirname \"$ORVTERMINAL_TEST_CA_FILE\")\n"
        "while case \"$d\" in */orvtest-*) true;; *) false;; esac; do chmod o+x \"$d\"; d=$(dirname \"$d\"); done\n"
        "exec \"$@\"\n";
    std::vector<std::string> launcher{"/bin/sh", "-c", prepare, "sh"};
    for (auto& a : sandbox.as_user(sandbox.uid(), sandbox.gid())) launcher.push_back(a);
    return std::make_unique<SignedInDesktop>(InvokeDriver::Env{{"ORVTERMINAL_TEST_VPN_TICK_MS", "200"}}, OwnServer{},
                                             launcher);
}

// A proxy on loopback whose exit is B, logged in to with the test's key.
Value exit_b_config(const TunNet& net) {
    Value params = {{"host", "203.0.113.7"},
                    {"port", 22},
                    {"username", "root"},
                    {"privateKeyPem", read_file(net.dir() / "client_key")}};
    return {{"listenHost", "127.0.0.1"},
            {"port", 0},
            {"egress", {{"type", "ssh"}, {"hostId", "exit-b"}, {"hostLabel", "Exit B"}, {"params", params}}}};
}

TEST_F(TunLaunchAsUser, AFullVpnThatGetsNoAuthorityLeavesTheRunningProxyServingOnItsPortThroughItsExit) {
    InNetns inside(net_->a());
    ASSERT_TRUE(inside.entered());
    auto program = program_as(*sandbox_);
    ASSERT_TRUE(program->account) << app_log(*program);
    auto& h = program->harness;
    const Value config = exit_b_config(*net_);
    auto proxy = h.call("vpn_start", {{"config", config}, {"mode", "proxyOnly"}}, 60s);
    ASSERT_TRUE(proxy.contains("ok")) << proxy << app_log(*program);
    const auto listen = proxy["ok"]["listenAddr"].get<std::string>();
    // B's server, through the proxy and the exit.
    auto through_proxy = [&] {
        return run_cmd({"/usr/sbin/ip", "netns", "exec", net_->a(), "/usr/bin/curl", "-sS", "--socks5-hostname", listen,
                        "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", "http://198.51.100.10:8080/"})
            .out;
    };
    ASSERT_EQ(through_proxy(), "200") << app_log(*program);

    // No polkit service: pkexec finds no authority to ask.
    sandbox_->stop_polkitd();
    const auto began = std::chrono::steady_clock::now();
    auto tun = h.call("vpn_start", {{"config", config}, {"mode", "tun"}}, 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_EQ(tun.value("err", std::string()), "TUN helper launch failed: elevation failed/denied (pkexec exit:127)")
        << tun << app_log(*program);

    // The proxy runs as it did: its mode, its port, its exit, and B's server answers through it.
    auto status = h.call("vpn_status")["ok"];
    EXPECT_EQ(status["state"], "running") << status;
    EXPECT_EQ(status["mode"], "proxyOnly");
    EXPECT_EQ(status["listenAddr"], listen);
    EXPECT_EQ(status["egressHostId"], "exit-b");
    EXPECT_EQ(status["egressState"]["kind"], "connected");
    EXPECT_EQ(h.events("vpn:status").back()["listenAddr"], listen);
    EXPECT_EQ(through_proxy(), "200") << app_log(*program);
    EXPECT_EQ(installed_helper_of(h.pid()), 0);
    EXPECT_EQ(vpn_files(program->data_dir()), std::vector<std::string>{});
    EXPECT_TRUE(a_as_before()) << a_now();

    EXPECT_ANSWER_OK(h.call("vpn_stop"));
    EXPECT_EQ(h.call("vpn_status")["ok"]["state"], "stopped");
}

TEST_F(TunLaunchAsUser, TheProgramRunByTheUserStartsAndStopsTheTunnelThroughPkexec) {
    // The program and its stand-in service in A, as in the tun mode's own tests.
    InNetns inside(net_->a());
    ASSERT_TRUE(inside.entered());
    auto owned = program_as(*sandbox_);
    auto& program = *owned;
    const auto id = std::to_string(sandbox_->uid());
    ASSERT_TRUE(program.account) << app_log(program);
    auto& h = program.harness;
    EXPECT_TRUE(status_line(h.pid(), "Uid:").starts_with("Uid:\t" + id + "\t")) << status_line(h.pid(), "Uid:");

    const Value config = exit_b_config(*net_);
    auto started = h.call("vpn_start", {{"config", config}, {"mode", "tun"}}, 60s);
    ASSERT_TRUE(started.contains("ok")) << started << app_log(program) << sandbox_->polkit_log();
    EXPECT_EQ(started["ok"]["state"], "running");
    const pid_t helper = installed_helper_of(h.pid());
    ASSERT_NE(helper, 0);
    EXPECT_TRUE(status_line(helper, "Uid:").starts_with("Uid:\t0\t0\t")) << status_line(helper, "Uid:");
    EXPECT_EQ(curl_service(), "200") << app_log(program);
    EXPECT_TRUE(wait_until([&] { return contains(read_file(net_->http_log()), "198.51.100.10 - - "); }, 5s))
        << read_file(net_->http_log());

    EXPECT_ANSWER_OK(h.call("vpn_stop"));
    EXPECT_TRUE(wait_until([&] { return gone(helper); }, 15s)) << app_log(program);
    EXPECT_TRUE(wait_until([&] { return a_as_before(); }, 10s)) << a_now();
    EXPECT_EQ(h.call("vpn_status")["ok"]["state"], "stopped");
    EXPECT_EQ(vpn_files(program.data_dir()), std::vector<std::string>{});
}

TEST_F(TunLaunchAsUser, AHelperAnotherUserCouldReplaceOrNoHelperIsNeverStarted) {
    const std::string helper = orv::tun_manager::kInstalledHelper;
    const std::string folder = fs::path(helper).parent_path().string();
    struct Case {
        std::vector<std::string> damage;  // run as root in the sandbox after a fresh install
        std::string error;
    };
    const Case cases[] = {
        {{"/bin/chmod", "0777", helper},
         "refusing to run " + helper + " as root: " + helper + " is writable by users other than root"},
        {{"/bin/chmod", "0777", folder},
         "refusing to run " + helper + " as root: " + folder + " is writable by users other than root"},
        {{"/bin/chown", std::to_string(sandbox_->uid()), helper},
         "refusing to run " + helper + " as root: " + helper + " is not owned by root"},
        {{"/bin/rm", helper}, "ot-tun-helper not found; tried [\"" + helper + "\"]"},
    };
    const auto data = sandbox_->home_of(sandbox_->uid(), sandbox_->gid(), "user") / "data";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage.front() + " " + c.damage.back());
        auto reinstall = sandbox_->as_root();
        reinstall.insert(reinstall.end(), {(fs::path(ORV_SOURCE_DIR) / "scripts" / "install-tun-helper.sh").string(),
                                           std::string(ORV_BINARY_DIR)});
        ASSERT_EQ(run_cmd(reinstall).code, 0);
        auto damage = sandbox_->as_root();
        damage.insert(damage.end(), c.damage.begin(), c.damage.end());
        ASSERT_EQ(run_cmd(damage).code, 0);
        EXPECT_EQ(launch_as(sandbox_->uid(), sandbox_->gid(), data), "failed " + c.error);
        EXPECT_EQ(launcher_->wait_exit(5s), 1);
        EXPECT_EQ(vpn_files(data), std::vector<std::string>{});
    }
    EXPECT_TRUE(a_as_before()) << a_now();
}

TEST_F(TunLaunchAsUser, AUserTheRuleDoesNotNameIsRefusedAndNothingStarts) {
    // nobody has no agent to ask and no rule: pkexec refuses at once, long before the ready poll would end.
    const uid_t nobody = 65534;
    const auto data = sandbox_->home_of(nobody, nobody, "nobody") / "data";
    const auto began = std::chrono::steady_clock::now();
    const auto line = launch_as(nobody, nobody, data);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(failed elevation failed/denied \(pkexec exit:12[67]\))"))) << line;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
    EXPECT_EQ(launcher_->wait_exit(5s), 1);
    EXPECT_EQ(vpn_files(data), std::vector<std::string>{});
    EXPECT_TRUE(a_as_before()) << a_now();
    EXPECT_FALSE(on_machine(data / "logs" / "ot-tun-helper.log"));
}

}  // namespace
