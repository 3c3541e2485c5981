// The mesh SSH server against the real OpenSSH client: logins, commands, shells, forwards and refusals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "mesh_ssh_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/socks_servers.hpp"

namespace orv::testing {
namespace {

class MeshSsh : public MeshSshFixture {};

TEST_F(MeshSsh, ListedKeyLogsInUnderAnyUserNameAndTheHostKeyIsTheDeviceKey) {
    LogCapture logs(log::Level::Info);
    for (std::string user : {"root", "x", "mesh"}) {
        auto r = ssh({}, "echo hi", "", {}, user);
        EXPECT_EQ(r.exit_code, 0) << user << ": " << r.err;
        EXPECT_EQ(r.out, "hi\n");
        EXPECT_TRUE(logs.contains("[MeshSSH] auth ok user:" + user + " peer:127.0.0.1:")) << user;
    }
    // Another host key under the same name is refused by the strict check.
    auto other = mesh_ssh::generate_private_key(mesh_ssh::KeyAlgorithm::Ed25519);
    ASSERT_TRUE(other);
    write_file(dir / "known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + other->public_line + "\n");
    auto r = ssh({}, "true");
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.err.find("HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << r.err;
}

struct CommandCase {
    std::string name;
    std::vector<std::string> options;
    std::string command;
    std::string input;
    std::string out;
    std::string err;
    int exit_code;
};

TEST_F(MeshSsh, CommandsReturnTheirOutputErrorsAndExitCodes) {
    std::vector<CommandCase> cases = {
        {"both streams and a code", {}, "echo out; echo err >&2; exit 3", "", "out\n", "err\n", 3},
        {"input to its end", {}, "cat; echo done", "abc", "abcdone\n", "", 0},
        {"variables the client sets", {"-o", "SetEnv=FOO=bar"}, "echo $FOO", "", "bar\n", "", 0},
        {"a killed command", {}, "kill -9 $$", "", "", "", 137},
        {"a large output", {}, "head -c 3000000 /dev/zero | tr '\\0' a | wc -c", "", "3000000\n", "", 0},
    };
    for (const auto& c : cases) {
        auto r = ssh(c.options, c.command, c.input);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
    // Bytes through stdin and back, more than one window.
    auto big = random_bytes(5 * 1024 * 1024, 7);
    auto r = ssh({}, "cat", big);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == big) << "echoed " << r.out.size() << " of " << big.size() << " bytes";
}

TEST_F(MeshSsh, TerminalShellHasTheTerminalTypeAndTheClientsVariables) {
    auto r =
        ssh({"-tt", "-o", "SetEnv=FOO=bar"}, "", "tty; echo T=$TERM F=$FOO; exit 7\n", {{"TERM", "xterm-256color"}});
    EXPECT_EQ(r.exit_code, 7) << r.err;
    EXPECT_NE(r.out.find("/dev/pts/"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("T=xterm-256color F=bar"), std::string::npos) << r.out;

    auto exec_pty = ssh({"-tt"}, "echo $TERM; exit 5", "", {{"TERM", "vt100"}});
    EXPECT_EQ(exec_pty.exit_code, 5) << exec_pty.err;
    EXPECT_NE(exec_pty.out.find("vt100"), std::string::npos) << exec_pty.out;
}

TEST_F(MeshSsh, AShellEndsWithItsChildEvenWhileABackgroundJobHoldsTheTerminal) {
    for (auto [input, command] : {std::pair<std::string, std::string>{"sleep 30 &\nexit 4\n", ""},
                                  std::pair<std::string, std::string>{"", "sleep 30 & exit 4"}}) {
        auto start = std::chrono::steady_clock::now();
        auto r = ssh({"-tt"}, command, input);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_LT(took, 10s);
    }
}

TEST_F(MeshSsh, StdioAndLocalForwardsReachATcpServiceAndRemoteForwardsAreRefused) {
    TcpEchoServer echo;
    auto w = ssh({"-W", "127.0.0.1:" + std::to_string(echo.port())}, "", "through the mesh\n");
    EXPECT_EQ(w.out, "through the mesh\n") << w.err;

    // A target that refuses: the channel was confirmed, the relay closes it.
    LogCapture logs(log::Level::Warn);
    auto closed = free_loopback_port();
    auto refused = ssh({"-W", "127.0.0.1:" + std::to_string(closed)}, "", "x");
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(
        logs.contains("[MeshSSH] direct-tcpip connect failed target:127.0.0.1:" + std::to_string(closed) + " error:"));

    auto local = free_loopback_port();
    auto forward = ssh_async({"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                              std::to_string(local) + ":127.0.0.1:" + std::to_string(echo.port())},
                             "");
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.empty() && std::chrono::steady_clock::now() < deadline) {
        int fd = tcp_connect(local);
        if (fd >= 0) {
            std::string msg = "ping";
            [[maybe_unused]] auto n = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            char buf[64];
            ssize_t k;
            while ((k = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(k));
            ::close(fd);
        } else {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(got, "ping");
    server->revoke_all_connections();
    forward.get();

    auto remote = ssh({"-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:1"}, "true");
    EXPECT_EQ(remote.exit_code, 255);
    EXPECT_NE(remote.err.find("forwarding failed"), std::string::npos) << remote.err;

    auto subsystem = ssh({"-s"}, "netconf");
    EXPECT_NE(subsystem.exit_code, 0);
}

TEST_F(MeshSsh, UnlistedKeysPasswordsAndCertificatesAreRefusedAfterTheDelay) {
    auto settings = quick_settings();
    settings.rejection_delay = 700ms;
    start_server(settings);
    LogCapture logs(log::Level::Debug);
    int hooks = 0;
    server->set_unknown_pubkey_hook([&hooks] { ++hooks; });

    auto stranger = make_key_pair(dir.path(), "stranger", "ed25519");
    ProcessOptions o;
    o.args = ssh_args({}, "mesh", stranger.private_path.string());
    o.args.insert(o.args.end(), {"127.0.0.1", "true"});
    o.env = {{"HOME", (dir / "home").string()}};
    auto start = std::chrono::steady_clock::now();
    auto r = run_process("/usr/bin/ssh", o);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    // "none" first, answered at once, then the key, whose refusal is held back by the delay.
    EXPECT_GE(took, 700ms);
    EXPECT_TRUE(logs.contains("[MeshSSH] unknown pubkey offered peer:127.0.0.1:"));
    EXPECT_EQ(hooks, 1);
    // Within the cooldown the hook stays quiet.
    run_process("/usr/bin/ssh", o);
    EXPECT_EQ(hooks, 1);
    EXPECT_TRUE(logs.contains("[MeshSSH] unknown pubkey hook suppressed (cooldown)"));

    // A password, whatever it is, never gets in.
    write_file(dir / "askpass", "#!/bin/sh\necho secret\n");
    std::filesystem::permissions(dir / "askpass", std::filesystem::perms::owner_all);
    ProcessOptions pw;
    pw.args = ssh_args({"-o", "PreferredAuthentications=password,keyboard-interactive", "-o", "BatchMode=no", "-o",
                        "NumberOfPasswordPrompts=1"});
    pw.args.insert(pw.args.end(), {"127.0.0.1", "true"});
    pw.env = {{"HOME", (dir / "home").string()},
              {"SSH_ASKPASS", (dir / "askpass").string()},
              {"SSH_ASKPASS_REQUIRE", "force"},
              {"DISPLAY", ":0"}};
    auto p = run_process("/usr/bin/ssh", pw);
    EXPECT_EQ(p.exit_code, 255) << p.err;

    // A certificate of a listed key is still refused.
    auto ca = make_key_pair(dir.path(), "ca", "ed25519");
    ASSERT_EQ(run_process("/usr/bin/ssh-keygen", {.args = {"-q", "-s", ca.private_path.string(), "-I", "id", "-n",
                                                           "mesh", client.private_path.string() + ".pub"}})
                  .exit_code,
              0);
    auto c = ssh({"-o", "CertificateFile=" + client.private_path.string() + "-cert.pub", "-o",
                  "PubkeyAcceptedAlgorithms=ssh-ed25519-cert-v01@openssh.com"},
                 "true");
    EXPECT_EQ(c.exit_code, 255) << c.err;
    EXPECT_NE(c.err.find("Permission denied"), std::string::npos) << c.err;
}

// The client's first request, "none", only asks for the methods: it is answered at once, so a login with a
// listed key waits for no delay, while an unlisted key still waits the product's two seconds.
TEST_F(MeshSsh, TheProductsRejectionDelayHoldsBackAWrongKeyButNotTheNoneRequest) {
    start_server(MeshSshSettings{});
    auto login = std::chrono::steady_clock::now();
    auto ok = ssh({}, "true");
    auto login_took = std::chrono::steady_clock::now() - login;
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_LT(login_took, 1s);

    auto stranger = make_key_pair(dir.path(), "stranger", "ed25519");
    ProcessOptions o;
    o.args = ssh_args({"-o", "PreferredAuthentications=publickey"}, "mesh", stranger.private_path.string());
    o.args.insert(o.args.end(), {"127.0.0.1", "true"});
    o.env = {{"HOME", (dir / "home").string()}};
    auto start = std::chrono::steady_clock::now();
    auto r = run_process("/usr/bin/ssh", o);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(MeshSsh, APeerThatSaysNothingIsCutAfterThePreAuthenticationGrace) {
    auto settings = quick_settings();
    settings.preauth_grace = 500ms;
    start_server(settings);
    int fd = tcp_connect(port);
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {}  // the identification line, then the end
    auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(server->wait_connections_ended(5s));
}

struct CutCase {
    std::string name;
    std::function<void(MeshSshServer&)> cut;
};

TEST_F(MeshSsh, RemovingTheKeyAPolicyThatExcludesItOrStoppingEndsTheLiveSessionAndItsProcess) {
    std::vector<CutCase> cases = {
        {"key removed", [](MeshSshServer& s) { s.set_authorized_pubkeys({}); }},
        {"policy of another device",
         [](MeshSshServer& s) {
             ASSERT_TRUE(s.apply_access_policy(std::vector<mesh_ssh::Fingerprint>{mesh_ssh::Fingerprint{}}));
         }},
        {"listener stopped", [](MeshSshServer& s) { ASSERT_TRUE(s.stop()); }},
    };
    for (const auto& c : cases) {
        for (bool tty : {false, true}) {
            start_server(quick_settings());
            auto pid_file = dir / "pid";
            std::filesystem::remove(pid_file);
            auto session = ssh_async(tty ? std::vector<std::string>{"-tt"} : std::vector<std::string>{},
                                     "echo $$ > " + pid_file.string() + "; exec sleep 60");
            auto pid = wait_pid_file(pid_file, 20s);
            ASSERT_TRUE(pid) << c.name;
            auto start = std::chrono::steady_clock::now();
            c.cut(*server);
            ASSERT_EQ(session.wait_for(5s), std::future_status::ready) << c.name;
            auto ended = std::chrono::steady_clock::now() - start;
            EXPECT_LT(ended, 1s) << c.name << " tty:" << tty;
            EXPECT_EQ(session.get().exit_code, 255) << c.name;
            EXPECT_TRUE(wait_gone(*pid, 1s)) << c.name << " tty:" << tty;
        }
    }
}

TEST_F(MeshSsh, APolicyThatListsTheKeyAdmitsItAndAnEmptyOneAdmitsNobody) {
    auto fp = mesh_ssh::fingerprint_of_line(client.public_line);
    ASSERT_TRUE(fp);
    auto keygen = run_process("/usr/bin/ssh-keygen",
                              {.args = {"-l", "-E", "sha256", "-f", client.private_path.string() + ".pub"}});
    EXPECT_NE(keygen.out.find(fp->text()), std::string::npos) << keygen.out;
    ASSERT_TRUE(server->apply_access_policy(std::vector{*fp}));
    EXPECT_EQ(ssh({}, "true").exit_code, 0);
    ASSERT_TRUE(server->apply_access_policy(std::vector<mesh_ssh::Fingerprint>{}));
    EXPECT_EQ(ssh({}, "true").exit_code, 255);
    ASSERT_TRUE(server->apply_access_policy(std::nullopt));
    EXPECT_EQ(ssh({}, "true").exit_code, 0);
}

}  // namespace
}  // namespace orv::testing
