// The front end in the real program under Xvfb and a private session bus, the steps run in Node through
// WebKitGTK's WebDriver:
// - as a new user would try it (new_user.test.mjs): sign in through the stand-in service, a local tab's
//   echo, vault set-up, the host form refusing bad values, a closed port, a key's passphrase missing, wrong and
//   being unlocked, a saved host with a
//   password on a real sshd, its terminal with find and copy, its folder opened in VS Code (a fake `code`), a
//   forward, a download from its file panel with the progress bar, and the vault locked again; this test
//   prepares the SSH server and the file to download;
// - as one user with two devices (two_devices.test.mjs): two windows with their own data directories on one
//   account, records and settings made on one reaching the other, deletes, and a note conflict resolved;
// - the account's vault on two devices (account_vault.test.mjs): the vault opened on the second with the first's
//   password, the password changed and the vault reset with their approvals, saved commands sealed with the vault
//   key, and the update notice;
// - a user's second device as the README has it (second_device.test.mjs): two programs started by scripts/run.sh
//   with their own data directories and the real sync interval, the vault offered, opened, changed and reset
//   across them with their approvals on the stand-in's page, and the terminal's conveniences;
// - coding-agent tabs (agent_tabs.test.mjs): workspaces in the sidebar, the stand-in agent driving the window
//   over MCP, an approved send_keys, a resumed conversation, the account's cloud machines listed and opened by the
//   agent and, over a real sshd, a forward the agent opens that curl goes through;
// - the account's mesh devices and a shared terminal tab (mesh_share.test.mjs): listed, revoked, shared, revoked.
// - a shared tab watched in a second WebKit browser (share_view.test.mjs), the program started by scripts/run.sh:
//   the link behind its password, the tab's output live in the browser, the browser's typing run in the tab, the
//   view ended by the revoke.
// - incoming mesh access on two devices (mesh_incoming.test.mjs): allowed from the mesh panel, a terminal and the
//   files of each opened from the other, a policy that admits nobody cutting a live session, the debug view.
// - the account's mesh security events (mesh_security.test.mjs): a queued enrolment cancellation sent before
//   sign-in, joined devices (this device's own join left out) listed in the mesh panel with a notice and
//   acknowledged, without moving the panel's controls, a gap in the history held back, a history started anew
//   taken up from its new cursor, the devices that joined it before the next check, and the panel with the vault
//   locked.
// - the mesh from the run command on two devices of one user (mesh_run_sh.test.mjs): a waiting enable cancelled,
//   each turns its own mesh on through the stand-in's approval page, both run at once, one allows incoming
//   connections and the other opens a terminal on it from the mesh panel and the Hosts list and logs in with
//   OpenSSH's ssh and sftp, the settings' device list, the workspace dialog and rows, and a restarted device
//   reconnects.
// - the local proxy from its panel (vpn.test.mjs): started with credentials, curl through it, stopped, its
//   start button where it was throughout; then, run by the sshd's test account as on a desktop without polkit's
//   service (the sandbox's system bus with no polkitd, the built helper installed in it), a full VPN through a
//   saved exit host that gets no administrator rights: the proxy given back and shown in the form, curl still
//   through it, and its restart restarting that proxy alone.
// - a local tab's key-to-echo time (latency.test.mjs), the one timing test, run alone.
// Each keeps its screenshots (one per step), and the latency test its figures, in a folder of the build tree
// (printed).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "services/proxy/physical_uplink.hpp"
#include "support/live_process.hpp"
#include "support/polkit_sandbox.hpp"
#include "support/process.hpp"
#include "support/remote_home.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::TempDir;

namespace {

// Large enough that a download over loopback outlasts several progress intervals on a fast machine.
constexpr std::size_t kDownloadBytes = 192u << 20;

std::string node_program() {
#ifdef ORV_NODE_PATH
    return ORV_NODE_PATH;
#else
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / "node";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return "node";
#endif
}

std::string script_path(const std::string& name) {
#ifdef ORV_FRONTEND_SCRIPTS
    return std::string(ORV_FRONTEND_SCRIPTS) + "/" + name;
#else
    return std::string(ORV_SOURCE_DIR) + "/tests/e2e/frontend/" + name;
#endif
}

// Screenshots and figures go where a person finds them after the run, one folder per walk-through:
// under $ORV_SCREENSHOT_DIR, else under a folder next to where the test ran (the build tree under CTest).
fs::path output_dir(const std::string& walk) {
    if (const char* d = std::getenv("ORV_SCREENSHOT_DIR"); d && *d) return fs::path(d) / walk;
    return fs::current_path() / "frontend-screenshots" / walk;
}

// A file of random bytes in the test account's home, owned by that account.
std::optional<std::string> put_download_file(const orv::testing::SshTestUser& user, const fs::path& file) {
    std::string data(kDownloadBytes, '\0');
    std::mt19937_64 gen(42);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        auto v = gen();
        std::memcpy(data.data() + i, &v, 8);
    }
    orv::testing::write_file(file, data);
    if (::chown(file.c_str(), user.uid, user.gid) != 0) return "chown of the download file failed";
    return std::nullopt;
}

// The line the Node test prints with the latency figures, or empty.
std::string latency_line(const std::string& out) {
    auto at = out.find("key-to-echo latency");
    if (at == std::string::npos) return {};
    return out.substr(at, out.find('\n', at) - at);
}

// What a failed run leaves to look at in the output: the end of a program's log and any crash reports.
void print_program_traces(const fs::path& data_dir) {
    auto log = orv::testing::read_file(data_dir / "logs/app.log");
    // The last 80 lines: back to the 81st line end from the end (the last line's own end is the first).
    std::size_t start = log.size();
    for (int ends = 0; start > 0; --start)
        if (log[start - 1] == '\n' && ++ends > 80) break;
    std::cout << "[frontend e2e] " << data_dir.string() << "/logs/app.log, last lines:\n" << log.substr(start) << "\n";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data_dir / "CrashDumps", ec))
        std::cout << "[frontend e2e] " << entry.path().filename().string() << ":\n"
                  << orv::testing::read_file(entry.path()) << "\n";
}

// A program's data directory under a device's HOME.
fs::path data_dir_of(const fs::path& home) { return home / ".local/share/orvantix-terminal"; }

struct WalkRun {
    orv::testing::ProcessResult result;
    bool passed = false;
};

// A walk-through run by a user who is not root: the command line that runs a program as that user in its
// place, and the user's ids, who owns the screenshots' folder while it runs.
struct RunAs {
    std::vector<std::string> prefix;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Gives `dir` and everything in it to the user with those ids.
void chown_all(const fs::path& dir, uid_t uid, gid_t gid) {
    std::error_code ec;
    (void)::lchown(dir.c_str(), uid, gid);
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) (void)::lchown(entry.path().c_str(), uid, gid);
}

// Runs one walk-through script in Node under Xvfb and a private session bus, with `home` as HOME and `shots`
// (emptied first) for its screenshots; `devices` are the HOMEs of the programs it starts, whose logs are kept
// beside the screenshots and printed when the run fails. With `as`, that user runs it (and owns `shots` while
// it runs).
WalkRun run_walk(const std::string& script, const fs::path& home, const fs::path& shots,
                 const std::vector<std::pair<std::string, fs::path>>& devices,
                 std::map<std::string, std::optional<std::string>> env, std::chrono::seconds timeout,
                 const RunAs* as = nullptr) {
    std::error_code ec;
    fs::remove_all(shots, ec);
    fs::create_directories(shots);
    if (as) chown_all(shots, as->uid, as->gid);

    orv::testing::ProcessOptions o;
    o.args = {"-a",
              "-n",
              std::to_string(100 + ::getpid() % 20000),
              "-s",
              "-screen 0 1920x1080x24",
              "dbus-run-session",
              "--",
              node_program(),
              "--test",
              "--test-reporter=spec",
              script_path(script)};
    o.env = std::move(env);
    o.env["HOME"] = home.string();
    o.env["XDG_DATA_HOME"] = std::nullopt;
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.env["XDG_RUNTIME_DIR"] = std::nullopt;
    o.env["NO_AT_BRIDGE"] = "1";
    o.env["ORV_MAIN_PATH"] = ORV_MAIN_PATH;
    o.env["ORV_DEVSERVICE_PATH"] = ORV_DEVSERVICE_PATH;
    o.env["ORV_SCREENSHOT_DIR"] = shots.string();
    o.timeout = timeout;
    std::string launcher = "/usr/bin/xvfb-run";
    if (as) {
        o.args.insert(o.args.begin(), launcher);
        o.args.insert(o.args.begin(), as->prefix.begin() + 1, as->prefix.end());
        launcher = as->prefix.front();
    }
    WalkRun run;
    run.result = orv::testing::run_process(launcher, o);
    if (as) chown_all(shots, ::geteuid(), ::getegid());
    // The programs' logs beside the screenshots, for whoever looks at a run.
    for (const auto& [name, device_home] : devices)
        fs::copy_file(data_dir_of(device_home) / "logs/app.log", shots / (name + "app.log"),
                      fs::copy_options::overwrite_existing, ec);
    std::cout << run.result.out << "[frontend e2e] screenshots: " << shots.string() << "\n";
    run.passed =
        !run.result.timed_out && run.result.exit_code == 0 && run.result.out.find("fail 0") != std::string::npos;
    if (!run.passed)
        for (const auto& device : devices) print_program_traces(data_dir_of(device.second));
    return run;
}

void expect_passed(const WalkRun& run) {
    const auto& r = run.result;
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("fail 0"), std::string::npos) << r.out << r.err;
}

}  // namespace

TEST(FrontendNewUser, SignInVaultHostTerminalFilesAndLock) {
    // The sessions' HOME is a folder of the test's, which the VS Code preparation writes into.
    std::optional<orv::testing::RemoteHome> remote_home;
    std::optional<orv::testing::SshdServer> sshd;
    fs::path remote_file;
    auto why_not = orv::testing::SshdServer::unavailable();
    if (!why_not) {
        orv::testing::SshTestUser user;
        ASSERT_EQ(orv::testing::ensure_test_user(user), std::nullopt);
        remote_home.emplace(user);
        sshd.emplace(orv::testing::own_home_options(*remote_home, false));
        auto started = sshd->start();
        ASSERT_FALSE(started) << *started;
        remote_file = sshd->user().home / "orv-e2e-download.bin";
        auto put = put_download_file(sshd->user(), remote_file);
        ASSERT_FALSE(put) << *put;
    } else {
        std::cout << "[frontend e2e] no SSH server here (" << *why_not << "): the SSH steps are skipped\n";
    }

    TempDir home;
    const auto shots = output_dir("new-user");
    std::map<std::string, std::optional<std::string>> env;
    if (sshd) {
        env["ORV_SSH_PORT"] = std::to_string(sshd->port());
        env["ORV_SSH_USER"] = sshd->user().name;
        env["ORV_SSH_PASSWORD"] = sshd->user().password;
        env["ORV_SSH_FILE"] = remote_file.string();
        env["ORV_SSH_HOME"] = remote_home->path.string();
    }
    // The bound only ends a run that hangs, under the test command's own 600 s: alone the walk-through takes
    // about a minute, on a machine busy with the whole test command several times that, and each step waits on
    // what it looks for.
    auto run = run_walk("new_user.test.mjs", home.path(), shots, {{"", home.path()}}, std::move(env), 480s);
    std::error_code ec;
    if (sshd) fs::remove(remote_file, ec);
    expect_passed(run);
    if (sshd) {
        EXPECT_NE(run.result.out.find("skipped 0"), std::string::npos) << run.result.out << run.result.err;
    }
}

// What the proxy's walk-through needs for its full VPN steps: an SSH server on the address of the network
// interface the full VPN's exit connection leaves from (a saved host at that address is the exit), and the
// polkit sandbox in this network namespace, with its polkitd ended and the built helper installed in it, so that
// the helper's start through pkexec finds no authority, as on a desktop without polkit's service. The walk-through
// runs as the server's test account, in the sandbox's mount namespace.
class FullVpnSetting {
public:
    static std::optional<std::string> unavailable() {
        if (auto why = orv::testing::SshdServer::unavailable()) return why;
        if (auto why = orv::testing::PolkitSandbox::unavailable()) return why;
        if (auto uplink = orv::find_physical_uplink(); !uplink)
            return "no physical network interface: " + uplink.error();
        return std::nullopt;
    }

    explicit FullVpnSetting(const fs::path& home)
        : address_(orv::find_physical_uplink()->local_ipv4.to_string()),
          sshd_(orv::testing::SshdOptions{.extra_config = {"ListenAddress " + address_}}),
          sandbox_("", "ai.lumeqard.orvantix.terminal.tun-helper") {
        if (auto failed = sshd_.start()) throw std::runtime_error(*failed);
        sandbox_.stop_polkitd();
        auto install = sandbox_.as_root();
        install.insert(install.end(), {std::string(ORV_SOURCE_DIR) + "/scripts/install-tun-helper.sh", ORV_BINARY_DIR});
        orv::testing::ProcessOptions o;
        o.args.assign(install.begin() + 1, install.end());
        auto installed = orv::testing::run_process(install.front(), o);
        if (installed.exit_code != 0)
            throw std::runtime_error("installing the helper failed: " + installed.out + installed.err);
        // HOME and a TMPDIR of the user's own, reached through the test's temporary folder.
        const auto& user = sshd_.user();
        fs::create_directories(home / "tmp");
        chown_all(home, user.uid, user.gid);
        fs::permissions(fs::temp_directory_path(), fs::perms::others_exec, fs::perm_options::add);
        as_ = {sandbox_.as_user(user.uid, user.gid), user.uid, user.gid};
        env_ = {{"ORV_SSH_PORT", std::to_string(sshd_.port())},
                {"ORV_SSH_USER", user.name},
                {"ORV_SSH_PASSWORD", user.password},
                {"ORV_EXIT_ADDRESS", address_},
                {"USER", user.name},
                {"LOGNAME", user.name},
                {"TMPDIR", (home / "tmp").string()}};
    }

    const RunAs& as() const { return as_; }
    const std::map<std::string, std::optional<std::string>>& env() const { return env_; }

private:
    std::string address_;
    orv::testing::SshdServer sshd_;
    orv::testing::PolkitSandbox sandbox_;
    RunAs as_;
    std::map<std::string, std::optional<std::string>> env_;
};

TEST(FrontendVpn, TheProxyStartedFromItsPanelCarriesCurlWithItsCredentialsAndStops) {
    TempDir home;
    std::optional<FullVpnSetting> full_vpn;
    if (auto why = FullVpnSetting::unavailable())
        std::cout << "[frontend e2e] " << *why << ": the full VPN steps are skipped\n";
    else
        full_vpn.emplace(home.path());
    auto run = run_walk("vpn.test.mjs", home.path(), output_dir("vpn"), {{"", home.path()}},
                        full_vpn ? full_vpn->env() : std::map<std::string, std::optional<std::string>>{}, 120s,
                        full_vpn ? &full_vpn->as() : nullptr);
    expect_passed(run);
    if (full_vpn) {
        EXPECT_NE(run.result.out.find("skipped 0"), std::string::npos) << run.result.out << run.result.err;
    }
}

TEST(FrontendMeshShare, DevicesListedAndRevokedAndATabSharedAndRevoked) {
    TempDir home;
    auto run = run_walk("mesh_share.test.mjs", home.path(), output_dir("mesh-share"), {{"", home.path()}}, {}, 180s);
    expect_passed(run);
}

TEST(FrontendShareView, ALinkMadeInTheWindowShowsTheTabLiveInABrowserBehindItsPassword) {
    TempDir home;
    std::map<std::string, std::optional<std::string>> env;
    env["ORV_RUN_SH"] = std::string(ORV_SOURCE_DIR) + "/scripts/run.sh";
    env["ORV_BUILD_DIR"] = fs::path(ORV_MAIN_PATH).parent_path().string();
    // run.sh keeps its stand-in under the temporary HOME's state folder.
    env["XDG_STATE_HOME"] = std::nullopt;
    auto run = run_walk("share_view.test.mjs", home.path(), output_dir("share-view"), {{"", home.path()}},
                        std::move(env), 240s);
    expect_passed(run);
}

// A timing test: CTest runs it alone (tests/CMakeLists.txt).
TEST(FrontendLatency, LocalTabEchoesTypedKeysQuickly) {
    TempDir home;
    const auto shots = output_dir("latency");
    std::map<std::string, std::optional<std::string>> env;
    env["ORV_LATENCY_REPORT"] = (shots / "latency.json").string();
    auto run = run_walk("latency.test.mjs", home.path(), shots, {{"", home.path()}}, std::move(env), 120s);
    if (auto line = latency_line(run.result.out); !line.empty()) std::cout << "[frontend e2e] " << line << "\n";
    expect_passed(run);
}

TEST(FrontendTwoDevices, RecordsSettingsDeletesAndNoteConflictsReachTheOtherDevice) {
    TempDir home;
    const auto device_b = home.path() / "device-b";
    auto run = run_walk("two_devices.test.mjs", home.path(), output_dir("two-devices"),
                        {{"device-a-", home.path()}, {"device-b-", device_b}}, {}, 180s);
    expect_passed(run);
}

TEST(FrontendAccountVault, UnlockOnASecondDevicePasswordChangeResetCommandSealingAndUpdateNotice) {
    if (::access("/usr/bin/minisign", X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
    TempDir home;
    const auto device_b = home.path() / "device-b";
    auto run = run_walk("account_vault.test.mjs", home.path(), output_dir("account-vault"),
                        {{"device-a-", home.path()}, {"device-b-", device_b}}, {}, 180s);
    expect_passed(run);
}

TEST(FrontendSecondDevice, EveryAccountFlowFinishesFromTheRunCommand) {
    std::optional<orv::testing::SshdServer> sshd;
    if (!orv::testing::SshdServer::unavailable()) {
        sshd.emplace();
        auto started = sshd->start();
        ASSERT_FALSE(started) << *started;
    }
    TempDir home;
    std::map<std::string, std::optional<std::string>> env;
    env["ORV_RUN_SH"] = std::string(ORV_SOURCE_DIR) + "/scripts/run.sh";
    env["ORV_BUILD_DIR"] = fs::path(ORV_MAIN_PATH).parent_path().string();
    if (sshd) {
        env["ORV_SSH_PORT"] = std::to_string(sshd->port());
        env["ORV_SSH_USER"] = sshd->user().name;
        env["ORV_SSH_PASSWORD"] = sshd->user().password;
    }
    // The automatic sync at its real interval: B hears of A's password change by its own cycle.
    env["ORVTERMINAL_TEST_SYNC_INTERVAL_MS"] = std::nullopt;
    // run.sh keeps its stand-in under the temporary HOME's state folder.
    env["XDG_STATE_HOME"] = std::nullopt;
    auto run = run_walk("second_device.test.mjs", home.path(), output_dir("second-device"),
                        {{"device-a-", home.path()}, {"device-b-", home.path() / "device-b"}}, std::move(env), 600s);
    expect_passed(run);
    if (sshd) {
        EXPECT_NE(run.result.out.find("skipped 0"), std::string::npos) << run.result.out << run.result.err;
    }
}

TEST(FrontendMeshRunSh, TwoRunShDevicesEachTurnTheirOwnMeshOnThroughTheApprovalPage) {
    TempDir home;
    std::map<std::string, std::optional<std::string>> env;
    env["ORV_RUN_SH"] = std::string(ORV_SOURCE_DIR) + "/scripts/run.sh";
    env["ORV_BUILD_DIR"] = fs::path(ORV_MAIN_PATH).parent_path().string();
    // run.sh keeps its stand-in under the temporary HOME's state folder.
    env["XDG_STATE_HOME"] = std::nullopt;
    auto run = run_walk("mesh_run_sh.test.mjs", home.path(), output_dir("mesh-run-sh"),
                        {{"device-a-", home.path()}, {"device-b-", home.path() / "device-b"}}, std::move(env), 420s);
    expect_passed(run);
}

TEST(FrontendAgentTabs, AgentDrivesTheWindowOverMcpWithApprovals) {
    std::optional<orv::testing::SshdServer> sshd;
    if (!orv::testing::SshdServer::unavailable()) {
        sshd.emplace();
        auto started = sshd->start();
        ASSERT_FALSE(started) << *started;
    }
    TempDir home;
    TempDir site;
    orv::testing::write_file(site.path() / "index.html", "agent-forward-ok\n");
    std::map<std::string, std::optional<std::string>> env;
    std::optional<orv::testing::LiveProcess> http;
    if (sshd) {
        const int http_port = orv::testing::free_loopback_port();
        http.emplace("/usr/bin/env",
                     std::vector<std::string>{"python3", "-m", "http.server", std::to_string(http_port), "--bind",
                                              "127.0.0.1", "--directory", site.path().string()},
                     std::map<std::string, std::optional<std::string>>{});
        env["ORV_SSH_PORT"] = std::to_string(sshd->port());
        env["ORV_SSH_USER"] = sshd->user().name;
        env["ORV_SSH_PASSWORD"] = sshd->user().password;
        env["ORV_HTTP_PORT"] = std::to_string(http_port);
    }
    auto run = run_walk("agent_tabs.test.mjs", home.path(), output_dir("agent-tabs"), {{"", home.path()}},
                        std::move(env), 300s);
    expect_passed(run);
    if (sshd) {
        EXPECT_NE(run.result.out.find("skipped 0"), std::string::npos) << run.result.out << run.result.err;
    }
}

TEST(FrontendMesh, TwoDevicesTurnTheMeshOnSeeAndPingEachOtherAndTurnItOff) {
    TempDir home;
    std::map<std::string, std::optional<std::string>> env;
    env["ORV_FAKE_TAILSCALED_PATH"] = ORV_FAKE_TAILSCALED_PATH;
    auto run = run_walk("mesh.test.mjs", home.path(), output_dir("mesh"),
                        {{"device-a-", home.path()}, {"device-b-", home.path() / "device-b"}}, std::move(env), 180s);
    expect_passed(run);
}

TEST(FrontendMeshIncoming, TwoDevicesAllowIncomingAndOpenTerminalsAndFilesOnEachOtherFromTheMeshPanel) {
    TempDir home;
    std::map<std::string, std::optional<std::string>> env;
    env["ORV_FAKE_TAILSCALED_PATH"] = ORV_FAKE_TAILSCALED_PATH;
    auto run = run_walk("mesh_incoming.test.mjs", home.path(), output_dir("mesh-incoming"),
                        {{"device-a-", home.path()}, {"device-b-", home.path() / "device-b"}}, std::move(env), 240s);
    expect_passed(run);
}

TEST(FrontendMeshSecurity, JoinedDevicesReachTheMeshPanelAndTheQueuedCancellationIsSent) {
    TempDir home;
    std::map<std::string, std::optional<std::string>> env;
    env["ORV_FAKE_TAILSCALED_PATH"] = ORV_FAKE_TAILSCALED_PATH;
    auto run = run_walk("mesh_security.test.mjs", home.path(), output_dir("mesh-security"), {{"", home.path()}},
                        std::move(env), 420s);
    expect_passed(run);
}
