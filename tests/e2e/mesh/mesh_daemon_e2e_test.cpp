// The mesh turned on and off through the program with the stand-in daemon: the launch as the daemon gets it,
// the exact local API requests, Running under the sanitised name, status, peers and ping between two devices,
// a daemon crash shown as failed, no address as a failed registration, a wedged daemon that cannot hold up
// the disable, and no daemon left behind by a disable, a sign-out, an exit or a killed program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>

#include "mesh_fixture.hpp"
#include "support/answers.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/process_resources.hpp"
#include "support/sshd_server.hpp"

namespace orv::testing {
namespace {

using json::Value;

// The exact head of a request with a body, in the order the program must send it. Body is the
// length in bytes, which the tests also give as a plain number.
std::string head(const std::string& method, const std::string& path, std::size_t body) {
    return method + " " + path + " HTTP/1.1\r\nHost: local-tailscaled.sock\r\nConnection: close\r\n" +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
}
// The form without a body carries neither a content type nor a length, for a POST as well as for a
// GET.
std::string bare(const std::string& method, const std::string& path) {
    return method + " " + path + " HTTP/1.1\r\nHost: local-tailscaled.sock\r\nConnection: close\r\n\r\n";
}

// A status nests its state, as in {"state":{"state":"running"}}. An inner object without that name
// gives an empty string, which matches no state a test waits for.
std::string state_of(const Value& status) { return status["state"].value("state", std::string()); }

// Follows one device through a whole enable and disable and pins what can be seen from outside:
// the answer, the daemon's command line and environment, the folder's mode and the requests. A
// change to any of these in the program has to be made here too.
TEST(MeshDaemonE2e, EnableRunsTheDaemonAsLaunchedAndReachesRunningUnderTheSanitisedName) {
    MeshWorld w;
    MeshDevice a(w.svc, w.network());
    ASSERT_TRUE(a.account);
    // Asking for peers while the mesh is off gives an empty list, whereas a ping in that state is
    // an error, as the end of this test shows.
    EXPECT_EQ(a.call("mesh_peers")["ok"], Value::array());
    // The name is chosen to need each step of the cleaning: the blanks around it go, ".local"
    // goes, capitals become small and the inner blank becomes a hyphen, which leaves
    // "office-laptop".
    auto on = a.call("mesh_enable", {{"hostname", "  Office Laptop.local "}});
    ASSERT_TRUE(on.contains("ok")) << on.dump() << a.log();
    const auto& view = on["ok"];
    EXPECT_EQ(view.dump(), Value::parse(view.dump()).dump());
    EXPECT_EQ(view["enabled"], true);
    EXPECT_EQ(view["tailnetIp"], "100.64.0.1");
    EXPECT_EQ(state_of(view), "running");
    EXPECT_EQ(view["state"]["tailnet_ip"], "100.64.0.1");
    EXPECT_EQ(view["state"]["magic_dns"], "office-laptop.mesh.test.");
    EXPECT_TRUE(view["state"]["node_id"].is_string());
    EXPECT_EQ(view["serving"], false);
    // The default data directory with the test's own port: peers are reached through it.
    EXPECT_EQ(view["socks5Proxy"], "127.0.0.1:" + *a.env["ORVTERMINAL_TEST_MESH_SOCKS5_PORT"]);
    // The key OpenSSH logs in to a peer with: this device's mesh key, made by the enable.
    ASSERT_TRUE(view["sshKeyFile"].is_string()) << view.dump();
    const auto key_file = view["sshKeyFile"].get<std::string>();
    EXPECT_TRUE(key_file.ends_with("/mesh-state/ssh_id_ed25519")) << key_file;
    EXPECT_TRUE(std::filesystem::is_regular_file(key_file)) << key_file;
    EXPECT_NE(
        a.log().find("[Mesh] registration hostname sanitized raw:  Office Laptop.local  registered:office-laptop"),
        std::string::npos);

    // The daemon's command line and environment, exactly.
    const auto launch = a.launch();
    const auto folder = a.mesh_state();
    ASSERT_EQ(launch["argv"].size(), 8u) << launch.dump();
    EXPECT_EQ(launch["argv"][0], (a.data_dir() / "binaries" / "tailscaled").string());
    EXPECT_EQ(launch["argv"][1], "--tun=userspace-networking");
    EXPECT_EQ(launch["argv"][2], "--socks5-server=localhost:" + *a.env["ORVTERMINAL_TEST_MESH_SOCKS5_PORT"]);
    EXPECT_EQ(launch["argv"][3], "--statedir");
    EXPECT_EQ(launch["argv"][4], folder.string());
    EXPECT_EQ(launch["argv"][5], "--socket");
    EXPECT_EQ(launch["argv"][6],
              (a.runtime.path() / "orvantix-terminal" /
               ("orvantix-mesh-" + std::string(::getenv("USER") ? ::getenv("USER") : "root") + "-tailscaled.sock"))
                  .string());
    EXPECT_EQ(launch["argv"][7], "--no-logs-no-support");
    // Each entry is cut at its first "=", so that the names can be compared as one list. An
    // additional variable would fail the comparison, so this also shows that the rest of the
    // program's environment is kept from the daemon.
    std::vector<std::string> names;
    for (const auto& kv : launch["env"])
        names.push_back(kv.get<std::string>().substr(0, kv.get<std::string>().find('=')));
    EXPECT_EQ(names, (std::vector<std::string>{"PATH", "TS_NO_LOGS_NO_SUPPORT", "HOME"}));
    EXPECT_EQ(launch["env"][1], "TS_NO_LOGS_NO_SUPPORT=true");
    EXPECT_EQ(launch["env"][2], "HOME=" + a.home.path().string());
    EXPECT_NE(read_file(a.data_dir() / "logs/tailscaled.log").find("tailscaled stand-in starting"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(a.runtime.path().c_str(), &st), 0);
    ASSERT_EQ(::stat((a.runtime.path() / "orvantix-terminal").c_str(), &st), 0);
    // The mask removes the file type from the mode and leaves the permissions: the folder that
    // holds the socket is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The requests, byte for byte: the logout of a device without a saved enrolment, start, the status that
    // shows a login is needed, the login, then the enrolment's wait.
    auto reqs = a.requests();
    // Five is the least number, for logout, start, status, login and status. More status requests
    // may follow while the enrolment is waited for, so the count is not exact.
    ASSERT_GE(reqs.size(), 5u);
    EXPECT_EQ(reqs[0], bare("POST", "/localapi/v0/logout"));
    // With the logout taken off, index 0 is the start request and the checks below count from
    // there.
    reqs.erase(reqs.begin());
    const auto start_body = reqs[0].substr(reqs[0].find("\r\n\r\n") + 4);
    auto start = json::parse_strict(start_body);
    ASSERT_TRUE(start) << reqs[0];
    // The control address is not known beforehand. It is read from the request and put back into
    // the expected body, so everything around it can still be compared byte for byte, the order of
    // the keys included.
    const auto control = (*start)["UpdatePrefs"]["ControlURL"].get<std::string>();
    EXPECT_TRUE(control.starts_with("https://")) << control;
    const std::string want_body =
        R"({"AuthKey":"","UpdatePrefs":{"ControlURL":")" + control +
        R"(","ControlURLSet":true,"Hostname":"office-laptop","HostnameSet":true,)"
        R"("WantRunning":true,"WantRunningSet":true,"ForceDaemon":true,"ForceDaemonSet":true}})";
    EXPECT_EQ(reqs[0], head("POST", "/localapi/v0/start", want_body.size()) + want_body);
    EXPECT_EQ(reqs[1], bare("GET", "/localapi/v0/status"));
    EXPECT_EQ(reqs[2], bare("POST", "/localapi/v0/login-interactive"));
    EXPECT_EQ(reqs[3], bare("GET", "/localapi/v0/status"));

    // A second enable is refused and must leave the running mesh as it was, which is why the state
    // is read again.
    EXPECT_EQ(a.call("mesh_enable", {{"hostname", "x"}})["err"], "mesh is already enabled");
    EXPECT_EQ(state_of(a.status()), "running");

    const pid_t daemon = a.daemon_pid();
    ASSERT_TRUE(process_alive(daemon));
    // The number of requests so far is the index of the first one the disable sends.
    const auto before = a.requests().size();
    auto off = a.call("mesh_disable");
    ASSERT_TRUE(off.contains("ok")) << off.dump() << a.log();
    // The whole answer is compared, so a value left over from the running mesh, such as its
    // address, proxy or key file, would show here.
    EXPECT_EQ(
        off["ok"].dump(),
        R"({"acceptingIncoming":false,"enabled":false,"localGitMissing":false,"selfPublishFailing":false,)"
        R"("serveFailing":false,"serving":false,"socks5Proxy":null,"sshKeyFile":null,"state":{"state":"disabled"},)"
        R"("tailnetIp":null})");
    EXPECT_FALSE(process_alive(daemon));
    reqs = a.requests();
    // Exactly two requests, in this order: the served ports are cleared first, while the daemon is
    // still connected, and then it is told to stop running. The lengths 10 and 43 are those of the
    // two bodies.
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before], head("POST", "/localapi/v0/serve-config", 10) + R"({"TCP":{}})");
    EXPECT_EQ(reqs[before + 1],
              head("PATCH", "/localapi/v0/prefs", 43) + R"({"WantRunning":false,"WantRunningSet":true})");
    EXPECT_EQ(a.call("mesh_disable")["err"], "mesh is not enabled");
    // After the disable the calls behave as they did before the enable, with an empty list of
    // peers and not the last one known.
    EXPECT_EQ(a.call("mesh_peers")["ok"], Value::array());
    EXPECT_EQ(a.call("mesh_ping_peer", {{"tailnetIp", "100.64.0.9"}})["err"], "mesh is not enabled");
}

TEST(MeshDaemonE2e, TwoDevicesSeeEachOtherAndPingThroughTheMesh) {
    MeshWorld w;
    MeshDevice a(w.svc, w.network());
    MeshDevice b(w.svc, w.network());
    ASSERT_TRUE(a.account && b.account);
    ASSERT_TRUE(a.enable("alpha"));
    ASSERT_TRUE(b.enable("beta"));
    // The address is read from the device's own status and not assumed, since the order in which
    // devices enrol decides it.
    const auto b_ip = b.status()["tailnetIp"].get<std::string>();
    EXPECT_NE(b_ip, a.status()["tailnetIp"].get<std::string>());

    auto peers = a.call("mesh_peers");
    ASSERT_TRUE(peers.contains("ok")) << peers.dump();
    // The list holds the other device alone; the one that asks is not among its own peers.
    ASSERT_EQ(peers["ok"].size(), 1u) << peers.dump();
    const auto& p = peers["ok"][0];
    EXPECT_EQ(p["hostname"], "beta");
    EXPECT_EQ(p["tailnetIp"], b_ip);
    EXPECT_EQ(p["online"], true);
    EXPECT_EQ(p["method"], "direct");
    EXPECT_EQ(p["directAddressFamily"], "v4");
    EXPECT_TRUE(p["relayRegion"].is_null());
    EXPECT_EQ(p["lastHandshakeMs"], 1767225600000);

    auto ping = a.call("mesh_ping_peer", {{"tailnetIp", b_ip}});
    ASSERT_TRUE(ping.contains("ok")) << ping.dump();
    ASSERT_TRUE(ping["ok"]["latencyMs"].is_number()) << ping.dump() << a.requests().back();
    EXPECT_DOUBLE_EQ(ping["ok"]["latencyMs"].get<double>(), 12.5);
    EXPECT_TRUE(ping["ok"]["error"].is_null());
    auto reqs = a.requests();
    // The last request in the daemon's record is the ping itself, so it must be read before
    // another call is made.
    EXPECT_EQ(reqs.back(), bare("POST", "/localapi/v0/ping?ip=" + b_ip + "&type=disco"));
    auto miss = a.call("mesh_ping_peer", {{"tailnetIp", "100.64.9.9 &x"}});
    ASSERT_TRUE(miss.contains("ok")) << miss.dump();
    EXPECT_TRUE(miss["ok"]["latencyMs"].is_null());
    EXPECT_EQ(miss["ok"]["error"], "no such peer");
    EXPECT_EQ(a.requests().back(), bare("POST", "/localapi/v0/ping?ip=100.64.9.9%20%26x&type=disco"));

    // A peer whose daemon stopped shows offline.
    ASSERT_TRUE(b.call("mesh_disable").contains("ok"));
    peers = a.call("mesh_peers");
    // The stopped device stays in the list and changes its online flag, so a peer must not be
    // judged by its presence alone.
    ASSERT_EQ(peers["ok"].size(), 1u);
    EXPECT_EQ(peers["ok"][0]["online"], false);
}

// Ends the daemon in two ways, by an exit code and by a signal, because the reason shown differs:
// "exit status: 1" for the first and "signal: 9" for the second.
TEST(MeshDaemonE2e, ADaemonCrashShowsFailedWithItsReasonAndTheMeshCanBeEnabledAgain) {
    MeshWorld w;
    MeshDevice a(w.svc, w.network());
    ASSERT_TRUE(a.account);
    ASSERT_TRUE(a.enable("alpha"));
    const pid_t daemon = a.daemon_pid();
    // The daemon is told to exit over its own socket, behind the program's back. The program has
    // to notice by itself, so the test waits for the failed state.
    local_api_call(a.socket(), "POST", "/standin/exit?code=1");
    ASSERT_TRUE(wait_for([&] { return state_of(a.status()) == "failed"; })) << a.status().dump();
    auto s = a.status();
    // A failed mesh counts as not enabled and has lost its address, even though nobody called the
    // disable.
    EXPECT_EQ(s["enabled"], false);
    EXPECT_TRUE(s["tailnetIp"].is_null());
    EXPECT_EQ(s["state"]["reason"], "tailscaled exited unexpectedly status:exit status: 1");
    EXPECT_NE(a.log().find("[Mesh] supervisor: tailscaled exited unexpectedly status:exit status: 1 pid:Some(" +
                           std::to_string(daemon) + ")"),
              std::string::npos);
    EXPECT_FALSE(process_alive(daemon));
    EXPECT_EQ(a.call("mesh_peers")["ok"], Value::array());

    // The enable is accepted straight from the failed state, without a disable in between. A
    // program that still took the mesh as on would answer "mesh is already enabled".
    auto again = a.call("mesh_enable", {{"hostname", "alpha"}});
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(state_of(again["ok"]), "running");
    // A failed mesh can be disabled as well; the daemon goes.
    ::kill(a.daemon_pid(), SIGKILL);
    ASSERT_TRUE(wait_for([&] { return state_of(a.status()) == "failed"; }));
    EXPECT_EQ(a.status()["state"]["reason"], "tailscaled exited unexpectedly status:signal: 9");
    // The socket the dead daemon left is not talked to.
    const auto sent = a.requests().size();
    EXPECT_TRUE(a.call("mesh_disable").contains("ok"));
    EXPECT_EQ(state_of(a.status()), "disabled");
    EXPECT_EQ(a.requests().size(), sent);
    EXPECT_EQ(a.log().find("clear_serve_config failed"), std::string::npos);
}

// A reset must do the work of a disable as well, or a daemon would keep running under an identity
// that the program has dropped.
TEST(MeshDaemonE2e, AnIdentityResetSwitchesARunningMeshOffAndStopsItsDaemon) {
    MeshWorld w;
    MeshDevice a(w.svc, w.network());
    ASSERT_TRUE(a.account);
    ASSERT_TRUE(a.enable("alpha"));
    const pid_t daemon = a.daemon_pid();
    ASSERT_TRUE(process_alive(daemon));
    auto reset = a.call("mesh_reset_identity");
    ASSERT_TRUE(reset.contains("ok")) << reset.dump();
    auto s = a.status();
    EXPECT_EQ(state_of(s), "disabled");
    EXPECT_EQ(s["enabled"], false);
    // The end of the daemon is waited for here, so this test does not demand that it is gone at
    // the moment the reset answers, as the test of the plain disable does.
    EXPECT_TRUE(wait_for([&] { return !process_alive(daemon); }));
    // A reset of a mesh already off still answers null.
    EXPECT_TRUE(a.call("mesh_reset_identity").contains("ok"));
}

TEST(MeshDaemonE2e, ADaemonWithoutAnAddressIsAFailedRegistration) {
    MeshWorld w;
    MeshDevice a(w.svc, w.network(), Value{{"no_ips", true}});
    ASSERT_TRUE(a.account);
    auto on = a.call("mesh_enable", {{"hostname", "alpha"}});
    // The call and the state word the same failure differently: the error names the control
    // server, the stored reason does not. Both texts are pinned.
    EXPECT_EQ(on["err"], "registration with control server failed: tailscaled reported no tailnet address");
    auto s = a.status();
    EXPECT_EQ(state_of(s), "failed");
    EXPECT_EQ(s["state"]["reason"], "registration failed: tailscaled reported no tailnet address");
    // The daemon was already running when the registration failed, so the failing enable has to
    // stop it before it answers.
    EXPECT_FALSE(process_alive(a.daemon_pid()));
    // An absent address must not be turned into an all-zero one on the way to the log.
    EXPECT_EQ(a.log().find("0.0.0.0"), std::string::npos);
}

TEST(MeshDaemonE2e, AWedgedDaemonCannotHoldUpTheDisable) {
    MeshWorld w;
    // The limit for an exchange with the daemon is lowered to 1000 ms, so that the stalled request
    // is given up quickly and the test stays short.
    MeshDevice a(w.svc, w.network(), Value::object(), {{"ORVTERMINAL_TEST_MESH_EXCHANGE_LIMIT_MS", "1000"}});
    ASSERT_TRUE(a.account);
    ASSERT_TRUE(a.enable("alpha"));
    const pid_t daemon = a.daemon_pid();
    // The stall hits the next request the daemon gets. For a disable that is the clearing of the
    // served ports, which is why the log line below names serve-config.
    local_api_call(a.socket(), "POST", "/standin/stall-next");
    const auto start = std::chrono::steady_clock::now();
    auto off = a.call("mesh_disable");
    ASSERT_TRUE(off.contains("ok")) << off.dump();
    // The bound leaves room for the timed-out exchange and for stopping a daemon that does not
    // react, and yet fails if the disable waits without a limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    // The failed clearing is logged and passed over: the disable still succeeds and the process is
    // still ended, which the last check confirms.
    EXPECT_NE(
        a.log().find("[Mesh] clear_serve_config failed (non-fatal) err:io: POST /localapi/v0/serve-config timed out"),
        std::string::npos)
        << a.log();
    EXPECT_FALSE(process_alive(daemon));
}

// Goes through the ways a daemon can lose its program, from the orderly to the abrupt, and then
// the sweep at a start. Each part starts the program or the mesh again, so the pid must be read
// anew each time.
TEST(MeshDaemonE2e, SignOutExitAndAKilledProgramLeaveNoDaemonAndALeftoverIsSweptAtTheNextStart) {
    MeshWorld w;
    MeshDevice a(w.svc, w.network());
    ASSERT_TRUE(a.account);

    // Sign-out.
    ASSERT_TRUE(a.enable("alpha"));
    pid_t daemon = a.daemon_pid();
    auto out = a.call("auth_clear_session");
    ASSERT_TRUE(out.contains("ok")) << out.dump();
    // Checked without waiting: when the sign-out answers, the daemon must already be gone.
    EXPECT_FALSE(process_alive(daemon));
    EXPECT_EQ(state_of(a.status()), "disabled");

    // Exit.
    a.start();
    ASSERT_TRUE(a.account);
    ASSERT_TRUE(a.enable("alpha"));
    daemon = a.daemon_pid();
    a.harness->finish();
    EXPECT_FALSE(process_alive(daemon));
    const auto log = a.log();
    // The log also covers the earlier parts of this test, so the search runs from the end to find
    // the phases of the last shutdown. Phase 1 must stand before phase 3.
    auto p1 = log.rfind("[Mesh] shutdown_sidecar: phase 1");
    auto p3 = log.rfind("[Mesh] shutdown_sidecar: phase 3");
    EXPECT_TRUE(p1 != std::string::npos && p3 != std::string::npos && p1 < p3);
    EXPECT_NE(log.rfind("[Mesh] shutdown_sidecar complete"), std::string::npos);

    // A killed program: the daemon dies with it.
    a.start();
    ASSERT_TRUE(a.enable("alpha"));
    daemon = a.daemon_pid();
    ::kill(a.harness->pid(), SIGKILL);
    // SIGKILL gives the program no chance to run its shutdown, so the daemon's end cannot depend
    // on that code.
    a.harness->wait_exit(5s);
    EXPECT_TRUE(wait_for([&] { return !process_alive(daemon); }, 5s));

    // Leftovers: a daemon started for this state folder is swept at start, one for another folder is not.
    const auto folder = a.mesh_state();
    auto start_standin = [&](const fs::path& statedir, const fs::path& socket) {
        fs::create_directories(statedir);
        return LiveProcess(
            (a.data_dir() / "binaries" / "tailscaled").string(),
            {"--tun=userspace-networking", "--socks5-server=localhost:" + std::to_string(free_loopback_port()),
             "--statedir", statedir.string(), "--socket", socket.string(), "--no-logs-no-support"},
            {});
    };
    auto leftover = start_standin(folder, a.runtime / "left.sock");
    // The other folder is the first one's path with "-other" added. A sweep that compared only the
    // beginning of the path would kill this daemon too.
    auto other = start_standin(folder.string() + "-other", a.runtime / "other.sock");
    // Both sockets must exist before the program starts; otherwise the sweep could run before the
    // leftovers were up and find nothing.
    ASSERT_TRUE(wait_for([&] { return fs::exists(a.runtime / "left.sock") && fs::exists(a.runtime / "other.sock"); }));
    a.start();
    ASSERT_TRUE(wait_for([&] { return !process_alive(leftover.pid()); }, 10s));
    EXPECT_NE(a.log().find("[Mesh] kill_orphan_sidecars: killed orphan pids:" + std::to_string(leftover.pid())),
              std::string::npos);
    // The sweep is known to be over at this point, because the leftover has died, so the survival
    // of the other one means something.
    EXPECT_TRUE(process_alive(other.pid()));
}

// However the daemon ends, its socket file goes with it: after a disable, a crash, the program's exit, and, for
// a program that was killed, at its next start. Nothing is left in the user's runtime folder.
TEST(MeshDaemonE2e, EveryEndOfTheDaemonRemovesItsSocketFile) {
    MeshWorld w;
    MeshDevice a(w.svc, w.network());
    ASSERT_TRUE(a.account);
    // The file may go a moment after the call that ended the daemon, hence the wait of up to 10 s.
    const auto gone = [&](const fs::path& socket) { return wait_for([&] { return !fs::exists(socket); }, 10s); };

    ASSERT_TRUE(a.enable("alpha"));
    // The path is kept in a variable, since it is looked at again after the daemon and even the
    // program have gone.
    auto socket = a.socket();
    ASSERT_TRUE(fs::exists(socket));
    ASSERT_TRUE(a.call("mesh_disable").contains("ok"));
    EXPECT_TRUE(gone(socket)) << "after a disable";

    ASSERT_TRUE(a.enable("alpha"));
    local_api_call(a.socket(), "POST", "/standin/exit?code=1");
    // The failed state is awaited first, so that the check on the file starts once the program has
    // noticed the crash.
    ASSERT_TRUE(wait_for([&] { return state_of(a.status()) == "failed"; }));
    EXPECT_TRUE(gone(socket)) << "after a crash";

    ASSERT_TRUE(a.call("mesh_enable", {{"hostname", "alpha"}}).contains("ok"));
    a.harness->finish();
    EXPECT_TRUE(gone(socket)) << "after the program's exit";

    a.start();
    ASSERT_TRUE(a.enable("alpha"));
    const pid_t daemon = a.daemon_pid();
    ::kill(a.harness->pid(), SIGKILL);
    // The program and then its daemon must be gone before the file is looked at, so that neither
    // can still be removing it.
    a.harness->wait_exit(5s);
    ASSERT_TRUE(wait_for([&] { return !process_alive(daemon); }, 5s));
    // Nothing of the killed program could remove it; its next start does.
    ASSERT_TRUE(fs::exists(socket));
    a.start();
    EXPECT_TRUE(gone(socket)) << "at the start after a killed program";
    // The whole folder is searched as well, in case one of the runs used a socket under another
    // name than the one remembered.
    for (const auto& e : fs::directory_iterator(socket.parent_path()))
        EXPECT_FALSE(e.path().string().ends_with("-tailscaled.sock")) << e.path();
}

// Runs data from one device to a port served by the other: the client connects to B's SOCKS port,
// B's daemon reaches A's address, and A's daemon passes port 22 on to a local echo server.
TEST(MeshDaemonE2e, APeersPort22ForwardIsReachedThroughThisDevicesSocksPort) {
    MeshWorld w;
    MeshDevice a(w.svc, w.network());
    MeshDevice b(w.svc, w.network());
    ASSERT_TRUE(a.account && b.account);
    ASSERT_TRUE(a.enable("alpha"));
    ASSERT_TRUE(b.enable("beta"));
    // The echo server sends back what one read gives it and is then done with the connection. The
    // "(void)!" only quiets the warning about an unused result.
    LoopbackServer echo([](int c) {
        char buf[256];
        auto n = ::read(c, buf, sizeof buf);
        if (n > 0) (void)!::write(c, buf, static_cast<std::size_t>(n));
    });
    const auto config = R"({"TCP":{"22":{"TCPForward":"127.0.0.1:)" + std::to_string(echo.port()) + R"("}}})";
    // The test sets the forward on A's daemon directly over its socket, without the program. The
    // status is looked for with blanks around it, so a 200 inside a longer number does not count.
    ASSERT_NE(local_api_call(a.socket(), "POST", "/localapi/v0/serve-config", config).find(" 200 "), std::string::npos);
    const auto a_ip = a.status()["tailnetIp"].get<std::string>();
    const auto b_socks = static_cast<std::uint16_t>(std::stoi(*b.env["ORVTERMINAL_TEST_MESH_SOCKS5_PORT"]));
    int reply = -1;
    // A negative result means that no connection was made; reply then holds the proxy's answer
    // code, which the failure message prints.
    int fd = socks_connect(b_socks, a_ip, 22, &reply);
    ASSERT_GE(fd, 0) << "SOCKS reply " << reply;
    (void)!::write(fd, "over the mesh\n", 14);
    char buf[64] = {};
    std::size_t got = 0;
    // A stream may deliver the 14 bytes in pieces, so the loop reads on until all are there or the
    // connection ends. The offset got keeps a later piece from overwriting an earlier one.
    while (got < 14) {
        auto n = ::read(fd, buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    EXPECT_EQ(std::string(buf, got), "over the mesh\n");
    // No forward for another port, and no such peer.
    EXPECT_LT(socks_connect(b_socks, a_ip, 80, &reply), 0);
    // SOCKS5 uses reply 4 for an unreachable host, and it is what a peer without a forward for
    // that port gives here.
    EXPECT_EQ(reply, 4);
    EXPECT_LT(socks_connect(b_socks, "100.64.9.9", 22, &reply), 0);
    // Turning the mesh off clears the forward, so the port goes.
    ASSERT_TRUE(a.call("mesh_disable").contains("ok"));
    // The same connection that worked above must now fail, although B's own mesh is still on.
    EXPECT_LT(socks_connect(b_socks, a_ip, 22, &reply), 0);
}

// A second device of the same user on the same machine is another data directory (the README's recipe): one
// runtime folder, no port chosen by the test. Each device enrols through the approval page, gets a daemon, a
// socket and a SOCKS5 port of its own and its own address, and the first device's mesh keeps running through
// the second's enable and disable.
struct OneUsersTwoDevices {
    // The service world and the folders are declared before the devices, so they are made first
    // and outlive them. A device that outlived its folders would be shut down on paths that are
    // already gone.
    MeshWorld w;
    TempDir runtime, data_a, data_b;
    // The devices are held by pointer because the runtime folder must get its mode 0700 before the
    // first of them is made, and members are constructed before the constructor's body runs.
    std::unique_ptr<MeshDevice> a, b;
    OneUsersTwoDevices() {
        ::chmod(runtime.path().c_str(), 0700);
        a = std::make_unique<MeshDevice>(w.svc, w.network(), Value::object(), env(data_a));
        b = std::make_unique<MeshDevice>(w.svc, w.network(), Value::object(), env(data_b));
    }
    // Both devices share the runtime folder and differ in the data folder alone. The empty value
    // takes the place of a SOCKS port chosen by the test, so the program has to find one itself.
    InvokeDriver::Env env(const TempDir& data) const {
        return {{"XDG_RUNTIME_DIR", runtime.path().string()},
                {"XDG_DATA_HOME", data.path().string()},
                {"ORVTERMINAL_TEST_MESH_SOCKS5_PORT", std::nullopt}};
    }
};

// Compares what the two devices could get mixed up, then sends data between them, and at the end
// turns one off. A's pid and its count of logouts are recorded before B is enabled, since harm
// done by B would show there.
TEST(MeshDaemonE2e, TwoDataDirectoriesOfOneUserNeverShareADaemonItsSocketOrItsSocksPort) {
    OneUsersTwoDevices t;
    MeshDevice& a = *t.a;
    MeshDevice& b = *t.b;
    const auto& runtime = t.runtime;
    ASSERT_TRUE(a.account && b.account);
    ASSERT_TRUE(a.enable("alpha"));
    const pid_t daemon_a = a.daemon_pid();
    // A first enable begins with a logout, as the test of the launch shows. Had B used A's socket,
    // that logout would have reached A's daemon and raised this count.
    const auto logouts_a = [&] {
        auto reqs = a.requests();
        return std::count(reqs.begin(), reqs.end(), bare("POST", "/localapi/v0/logout"));
    };
    const auto logouts_before = logouts_a();
    ASSERT_TRUE(b.enable("beta"));
    // Both were approved on the approval page their browser was sent to.
    for (auto* d : {&a, &b}) {
        auto opened = d->opened();
        // One page per device: the second enrols on its own and does not take over the first one's
        // approval.
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_NE(opened[0].find("/mesh/enroll/"), std::string::npos) << opened[0];
    }

    EXPECT_NE(a.socket(), b.socket());
    // Both sockets lie in the same folder, so it is the file name that has to keep them apart.
    EXPECT_EQ(a.socket().parent_path(), b.socket().parent_path());
    EXPECT_EQ(a.socket().parent_path(), runtime.path() / "orvantix-terminal");
    const auto sa = a.status(), sb = b.status();
    ASSERT_TRUE(sa["socks5Proxy"].is_string() && sb["socks5Proxy"].is_string()) << sa.dump() << sb.dump();
    EXPECT_NE(sa["socks5Proxy"], sb["socks5Proxy"]);
    // A device in a data folder of its own must not sit on the product's usual port.
    EXPECT_NE(sa["socks5Proxy"], "127.0.0.1:41055");
    for (auto* d : {&a, &b}) {
        const auto endpoint = d->status()["socks5Proxy"].get<std::string>();
        EXPECT_EQ(d->launch()["argv"][2], "--socks5-server=localhost:" + endpoint.substr(endpoint.find(':') + 1));
    }
    EXPECT_NE(sa["tailnetIp"], sb["tailnetIp"]);

    // A's daemon was neither logged out nor replaced, and still answers on A's socket.
    EXPECT_EQ(state_of(sa), "running");
    EXPECT_EQ(a.daemon_pid(), daemon_a);
    EXPECT_TRUE(process_alive(daemon_a));
    EXPECT_EQ(logouts_a(), logouts_before);
    // The daemon itself is asked here, in addition to the program's status, which could still say
    // running after the daemon had been logged out.
    EXPECT_NE(a.daemon_call("GET", "/localapi/v0/status").find(R"("BackendState":"Running")"), std::string::npos);
    auto peers = a.call("mesh_peers");
    ASSERT_TRUE(peers.contains("ok")) << peers.dump() << a.log();
    ASSERT_EQ(peers["ok"].size(), 1u) << peers.dump();
    // A sees B under the address that B reports for itself, so the two separate daemons are on one
    // network.
    EXPECT_EQ(peers["ok"][0]["tailnetIp"], sb["tailnetIp"]);

    // Each device reaches the other's port 22 through its own SOCKS5 port.
    LoopbackServer echo([](int c) {
        char buf[64];
        auto n = ::read(c, buf, sizeof buf);
        if (n > 0) (void)!::write(c, buf, static_cast<std::size_t>(n));
    });
    const auto config = R"({"TCP":{"22":{"TCPForward":"127.0.0.1:)" + std::to_string(echo.port()) + R"("}}})";
    ASSERT_NE(local_api_call(a.socket(), "POST", "/localapi/v0/serve-config", config).find(" 200 "), std::string::npos);
    const auto socks_b = sb["socks5Proxy"].get<std::string>();
    int reply = -1;
    // The proxy is given as "address:port", so the part after the colon is B's own port.
    int fd = socks_connect(static_cast<std::uint16_t>(std::stoi(socks_b.substr(socks_b.find(':') + 1))),
                           sa["tailnetIp"].get<std::string>(), 22, &reply);
    ASSERT_GE(fd, 0) << "SOCKS reply " << reply;
    (void)!::write(fd, "b to a\n", 7);
    char buf[16] = {};
    std::size_t got = 0;
    while (got < 7) {
        auto n = ::read(fd, buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    EXPECT_EQ(std::string(buf, got), "b to a\n");

    // A terminal that names the product's port dials through B's own daemon.
    auto tab = b.call("ssh_session_start", {{"sessionId", "to-a"},
                                            {"host", sa["tailnetIp"]},
                                            {"port", 22},
                                            {"username", "mesh"},
                                            {"cols", 80},
                                            {"rows", 24},
                                            {"socks5Proxy", "127.0.0.1:41055"}});
    // The outcome of the session is not checked, since the echo server behind port 22 speaks no
    // SSH. What counts is the way the dial went, and that is read from the log.
    EXPECT_NE(b.log().find("ssh_session_start host:" + sa["tailnetIp"].get<std::string>() + ":22 user:mesh"),
              std::string::npos);
    // The terminal asked for the product's port, but the log names B's real one: the program
    // replaced it before dialling. Without that step the dial would look for a proxy where B has
    // none.
    EXPECT_NE(b.log().find("via:" + socks_b), std::string::npos) << tab.dump() << b.log();

    // B's turning off leaves A's mesh running.
    ASSERT_TRUE(b.call("mesh_disable").contains("ok"));
    EXPECT_EQ(state_of(a.status()), "running");
    EXPECT_TRUE(process_alive(daemon_a));
    EXPECT_NE(a.daemon_call("GET", "/localapi/v0/status").find(R"("BackendState":"Running")"), std::string::npos);
}

// The proxy's exit reached through the mesh: a start that names the product's SOCKS5 port dials through this
// device's own daemon (the second device's, on a port of its own) and, as a mesh dial, skips the host-key check.
TEST(MeshDaemonE2e, TheProxysMeshExitDialsThroughThisDevicesOwnDaemon) {
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    SshdServer sshd;
    // The start returns an error text on failure, so an empty result, which counts as false, is
    // the good case.
    ASSERT_FALSE(sshd.start());
    OneUsersTwoDevices t;
    MeshDevice& a = *t.a;
    MeshDevice& b = *t.b;
    ASSERT_TRUE(a.account && b.account);
    ASSERT_TRUE(a.enable("alpha"));
    ASSERT_TRUE(b.enable("beta"));
    // A's port 22 leads to the real sshd this time, because the exit has to log in and not just
    // connect.
    const auto config = R"({"TCP":{"22":{"TCPForward":"127.0.0.1:)" + std::to_string(sshd.port()) + R"("}}})";
    ASSERT_NE(local_api_call(a.socket(), "POST", "/localapi/v0/serve-config", config).find(" 200 "), std::string::npos);
    // The host is A's mesh address and the proxy is the product's port. B's own port is nowhere in
    // these values, so the program has to supply it.
    const Value params = {{"host", a.status()["tailnetIp"]},
                          {"port", 22},
                          {"username", sshd.user().name},
                          {"password", sshd.user().password},
                          {"socks5Proxy", "127.0.0.1:41055"}};
    const Value proxy = {
        {"listenHost", "127.0.0.1"},
        {"port", 0},
        {"egress", {{"type", "ssh"}, {"hostId", "alpha"}, {"hostLabel", "Alpha"}, {"params", params}}}};
    auto started = b.call("vpn_start", {{"config", proxy}, {"mode", "proxyOnly"}});
    ASSERT_TRUE(started.contains("ok")) << started.dump() << b.log();
    // The exit was configured with the type "ssh" and is reported as "mesh": the proxy named in
    // its parameters makes it a mesh dial.
    EXPECT_EQ(started["ok"]["egressType"], "mesh");
    // The exit is connected by the time the start answers, so no waiting is needed here.
    EXPECT_EQ(started["ok"]["egressState"], Value::parse(R"({"kind":"connected"})"));
    // B's real endpoint in the log proves that the dial went through its own daemon. A working
    // connection alone would not show which proxy carried it.
    EXPECT_NE(b.log().find("via:" + b.status()["socks5Proxy"].get<std::string>()), std::string::npos) << b.log();
    EXPECT_TRUE(b.call("vpn_stop").contains("ok"));
}

// The descriptors of a process by kind. The web-service client keeps, per blocking-pool thread, one
// connection and one wake-up socket pair, which the mesh's own count must leave aside.
struct FdKinds {
    // This count stands for the web-service client's connections in own_unix(). With 2 TCP sockets
    // and 5 Unix sockets the result is 5 - 2 * 2 = 1. It is signed, so a passing moment with fewer
    // pairs than connections gives a negative number and not a huge one.
    std::size_t tcp = 0;
    std::size_t unix_sockets = 0;
    std::size_t other = 0;
    // Every link target, one per line, for the failure message; nothing is decided from it.
    std::string listing;
    // Sockets that are not the web-service client's.
    long own_unix() const { return static_cast<long>(unix_sockets) - 2 * static_cast<long>(tcp); }
};

// Sorts the open descriptors of a process by looking up each socket's inode in the kernel's
// tables. The tables are read once before the walk, so a socket opened in between is in neither
// and counts as other. They describe the network namespace of the test, which the process must
// share.
FdKinds fd_kinds(pid_t pid) {
    FdKinds k;
    const auto tcp = read_file("/proc/net/tcp") + read_file("/proc/net/tcp6");
    const auto unix_table = read_file("/proc/net/unix");
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // A descriptor can be closed between the listing and this read. The error is taken instead
        // of thrown, and the empty text then counts as other.
        std::error_code ec;
        auto t = fs::read_symlink(e.path(), ec).string();
        k.listing += t + "\n";
        if (!t.starts_with("socket:[")) {
            ++k.other;
            continue;
        }
        // Takes the number out of the brackets: "socket:[12345]" has 14 characters, so 5 are taken
        // from position 8. The blanks around it keep 123 from matching 12345. In the Unix table a
        // socket without a path ends its line with the inode, hence the second search there with a
        // line end.
        const auto inode = " " + t.substr(8, t.size() - 9);
        if (tcp.find(inode + " ") != std::string::npos)
            ++k.tcp;
        else if (unix_table.find(inode + " ") != std::string::npos ||
                 unix_table.find(inode + "\n") != std::string::npos)
            ++k.unix_sockets;
        else
            ++k.other;
    }
    return k;
}

// Counts the processes whose parent is the given one by going through /proc. Children that have
// ended but were not reaped still have an entry, so a forgotten wait shows up here as well.
std::size_t children_of(pid_t parent) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        auto stat = read_file(e.path() / "stat");
        // The second field is the command name in parentheses, which may itself hold blanks and
        // parentheses, so the last ")" is the sure end of it. From "42 (a) b) S 7" the rest is "S
        // 7", which gives the state S and the parent 7.
        auto close = stat.rfind(')');
        // Entries of /proc that are no processes give no such text and are passed over, as is a
        // process that ended during the walk.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) ++n;
    }
    return n;
}

TEST(MeshDaemonE2e, CyclingTheMeshGivesBackDescriptorsThreadsAndChildren) {
    MeshWorld w;
    MeshDevice a(w.svc, w.network());
    ASSERT_TRUE(a.account);
    // An ASSERT inside the lambda leaves the lambda alone, so after a failed cycle the test goes
    // on to the next one, already marked as failed.
    auto cycle = [&] {
        ASSERT_TRUE(a.enable("alpha"));
        ASSERT_TRUE(a.call("mesh_peers").contains("ok"));
        ASSERT_TRUE(a.call("mesh_disable").contains("ok"));
    };
    const pid_t pid = a.harness->pid();
    // Three cycles run before the first measurement, so that threads, connections and files that
    // are made once and then kept belong to the starting values and do not look like a leak.
    for (int i = 0; i < 3; ++i) cycle();
    const auto before = fd_kinds(pid);
    const auto threads = thread_count(pid);
    const auto kids = children_of(pid);
    // Fifteen cycles make a small loss visible: one thread lost in each would add 15, far above
    // the 2 allowed below.
    for (int i = 0; i < 15; ++i) cycle();
    // A stopped daemon is reaped and a finished request's threads leave a moment after the answer.
    auto given_back = [&] {
        // The conditions differ on purpose. Descriptors may not rise above the start, threads have
        // a margin of 2 because a pool can grow a little, and the number of children must be the
        // same. TCP connections are left out, since the web-service client keeps its own.
        const auto after = fd_kinds(pid);
        return after.other <= before.other && after.own_unix() <= before.own_unix() &&
               thread_count(pid) <= threads + 2 && children_of(pid) == kids;
    };
    // The conditions are tried again for up to 10 s, because they only have to hold once things
    // have settled.
    const bool settled = eventually(given_back, std::chrono::seconds(10));
    // Measured again for the message, as the values seen by the lambda are not kept. They can
    // therefore differ slightly from those that failed.
    const auto after = fd_kinds(pid);
    EXPECT_TRUE(settled) << "before: other " << before.other << " unix " << before.own_unix() << " threads " << threads
                         << " children " << kids << "\nafter: other " << after.other << " unix " << after.own_unix()
                         << " threads " << thread_count(pid) << " children " << children_of(pid) << "\n"
                         << after.listing;
}

}  // namespace
}  // namespace orv::testing
