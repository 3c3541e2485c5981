// VS Code over a live SSH session, through the headless harness against a real sshd: the preparation that
// authorizes the feature's key on the host, the probe through a real local port forward, and the stop that
// ends the account's VS Code server processes. A fake `code` on PATH stands in for VS Code.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "../sessions/session_support.hpp"
#include "core/text.hpp"
#include "support/answers.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/remote_home.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A signed-in harness with a fake `code` first on its PATH, beside an sshd whose account has its own home.
struct VscodeHost : ::testing::Test {
    void SetUp() override {
        if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
        user_ok = ensure_test_user(user) == std::nullopt;
        ASSERT_TRUE(user_ok);
        remote = std::make_unique<RemoteHome>(user);
        sshd = std::make_unique<SshdServer>(own_home_options(*remote, true));
        ASSERT_EQ(sshd->start(), std::nullopt);
        write_file(bin / "code", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> {}\n"
                                             "case \"$1\" in --version) printf '1.96.2\\r\\nabc\\r\\nx64\\r\\n';;\n"
                                             "--list-extensions) echo ms-vscode-remote.remote-ssh;; esac\n",
                                             (bin / "calls").string()));
        ::chmod((bin / "code").c_str(), 0755);
        auto env = svc.env();
        env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
        harness = std::make_unique<InvokeDriver>(home, env);
        ASSERT_TRUE(sign_in(*harness, svc));
    }

    void connect(const std::string& id) {
        ASSERT_ANSWER_OK(harness->call("ssh_session_start", session_args(*sshd, id)));
        ASSERT_TRUE(wait_status_of(*harness, id, "connected", 1, 20s));
    }
    // A local port forward over the live session to a loopback port of the host.
    Value forward(const std::string& id, const std::string& session, std::uint16_t remote_port) {
        return harness->call("port_forward_start_local", {{"forwardId", id},
                                                          {"sshId", session},
                                                          {"localPort", 0},
                                                          {"remoteHost", "127.0.0.1"},
                                                          {"remotePort", remote_port}});
    }
    std::string log() {
        harness->finish();
        return read_log(home.path() / ".local/share/orvantix-terminal/logs/app.log");
    }
    fs::path key_dir() const { return home.path() / ".local/share/orvantix-terminal/vscode-remote"; }

    SshTestUser user;
    bool user_ok = false;
    std::unique_ptr<RemoteHome> remote;
    std::unique_ptr<SshdServer> sshd;
    TempDir dir, home, bin;
    DevService svc{dir};
    std::unique_ptr<InvokeDriver> harness;
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Answers a connection at once with an HTTP status line, as a web server does to a client that says nothing.
void eager_web_reply(int c) {
    static constexpr std::string_view reply = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// A process of the host account whose command line names a VS Code server, as VS Code leaves behind.
pid_t start_vscode_server_process(const SshTestUser& user, const fs::path& home) {
    const std::string script = fmt::format("exec -a {}/.vscode-server/bin/node sleep 300", home.string());
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setgroups(0, nullptr);
        if (::setresgid(user.gid, user.gid, user.gid) != 0 || ::setresuid(user.uid, user.uid, user.uid) != 0)
            ::_exit(126);
        ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Whether the child ended (by signal or exit) within the limit; it is reaped.
bool ended_within(pid_t pid, std::chrono::milliseconds limit, int* signal = nullptr) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            if (signal) *signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

TEST_F(VscodeHost, DetectReportsTheFakeLaunchersVersion) {
    auto r = harness->call("vscode_detect_local");
    EXPECT_EQ(r["ok"], (Value{{"installed", true}, {"cliPath", (bin / "code").string()}, {"version", "1.96.2"}})) << r;
    EXPECT_NE(log().find("[VSCode] detect installed:true version:1.96.2"), std::string::npos);
}

TEST_F(VscodeHost, PrepareTwiceAuthorizesTheKeyOnceAndReportsTheHost) {
    connect("vs");
    auto first = harness->call("vscode_prepare_remote", {{"sessionId", "vs"}}, 60s);
    ASSERT_TRUE(first.contains("ok")) << first;
    auto second = harness->call("vscode_prepare_remote", {{"sessionId", "vs"}}, 60s);
    ASSERT_TRUE(second.contains("ok")) << second;
    EXPECT_EQ(first["ok"], second["ok"]);

    const auto info = first["ok"];
    EXPECT_EQ(info["user"], user.name);
    EXPECT_EQ(info["home"], remote->path.string());
    EXPECT_EQ(info["sshdAddr"], "127.0.0.1");
    EXPECT_EQ(info["sshdPort"], sshd->port());
    EXPECT_EQ(info["osName"], "Linux");
    EXPECT_GT(info["memTotalKb"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(info["prepared"], true);

    const std::string pub(orv::text::trim(read_file(key_dir() / "id_ed25519.pub")));
    EXPECT_TRUE(pub.ends_with(" orvterminal-vscode"));
    EXPECT_EQ(occurrences(remote->authorized_keys(), pub), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((remote->path / ".ssh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((remote->path / ".ssh/authorized_keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The authorized key logs in for real.
    ProcessOptions o;
    o.args = {"-F",
              "/dev/null",
              "-i",
              (key_dir() / "id_ed25519").string(),
              "-o",
              "IdentitiesOnly=yes",
              "-o",
              "BatchMode=yes",
              "-o",
              "StrictHostKeyChecking=no",
              "-o",
              "UserKnownHostsFile=/dev/null",
              "-p",
              std::to_string(sshd->port()),
              user.name + "@127.0.0.1",
              "echo in"};
    auto login = run_process("/usr/bin/ssh", o);
    EXPECT_EQ(login.exit_code, 0) << login.err;

    const auto text = log();
    EXPECT_EQ(occurrences(text, "[VSCode] keypair generated"), 1u);
    EXPECT_EQ(occurrences(text, fmt::format("[VSCode] prepared session:vs user:{} mem_kb:", user.name)), 2u);
}

TEST_F(VscodeHost, PrepareOfAnUnknownSessionFailsWithTheSessionsText) {
    auto r = harness->call("vscode_prepare_remote", {{"sessionId", "nope"}}, 30s);
    EXPECT_EQ(r["err"], "Session not found: nope");
}

TEST_F(VscodeHost, ProbeReadsSshdsBannerThroughAForwardAndRefusesAWebServer) {
    connect("pf");
    auto fwd = forward("ssh", "pf", sshd->port());
    ASSERT_TRUE(fwd.contains("ok")) << fwd;
    const auto port = fwd["ok"].get<std::uint16_t>();
    auto banner = harness->call("vscode_probe_tunnel", {{"localPort", port}}, 30s);
    ASSERT_TRUE(banner.contains("ok")) << banner;
    EXPECT_TRUE(banner["ok"].get<std::string>().starts_with("SSH-2.0-OpenSSH_")) << banner;

    LoopbackServer web(eager_web_reply);
    auto wfwd = forward("web", "pf", web.port());
    ASSERT_TRUE(wfwd.contains("ok")) << wfwd;
    auto refused = harness->call("vscode_probe_tunnel", {{"localPort", wfwd["ok"]}}, 30s);
    EXPECT_EQ(refused["err"],
              R"(tunnel endpoint is not an SSH server (got: "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"))");
    const auto text = log();
    EXPECT_NE(text.find(fmt::format("[VSCode] tunnel probe ok port:{} banner:SSH-2.0-OpenSSH_", port)),
              std::string::npos);
    EXPECT_NE(text.find("[VSCode] tunnel probe failed port:"), std::string::npos);
}

TEST_F(VscodeHost, StopEndsTheVscodeServerOverTheLiveSessionAndOverItsOwnDial) {
    connect("st");
    pid_t server = start_vscode_server_process(user, remote->path);
    ASSERT_GT(server, 0);
    // Wait until its command line reads as a VS Code server.
    for (int i = 0; i < 200; ++i) {
        auto cmdline = read_file(fmt::format("/proc/{}/cmdline", server));
        if (cmdline.find(".vscode-server") != std::string::npos) break;
        std::this_thread::sleep_for(10ms);
    }
    auto live = harness->call("vscode_stop_remote", {{"liveSessionId", "st"}}, 30s);
    EXPECT_EQ(live["ok"], 1) << live;
    int sig = 0;
    EXPECT_TRUE(ended_within(server, 10s, &sig));
    EXPECT_EQ(sig, SIGTERM);

    auto dialled = harness->call(
        "vscode_stop_remote",
        {{"host", "127.0.0.1"}, {"port", sshd->port()}, {"username", user.name}, {"password", user.password}}, 40s);
    EXPECT_EQ(dialled["ok"], 0) << dialled;
    EXPECT_EQ(harness->call("vscode_stop_remote", {{"host", "127.0.0.1"}})["err"],
              "no live session and no host params");
    EXPECT_EQ(harness->call("vscode_stop_remote")["err"], "no live session and no host params");
    const auto text = log();
    EXPECT_NE(text.find("[VSCode] stop live session:st exit:Some(0) killed:Some(1)"), std::string::npos);
    EXPECT_NE(text.find(fmt::format("[VSCode] stop dial host:127.0.0.1:{} via:direct", sshd->port())),
              std::string::npos);
    EXPECT_NE(text.find("[VSCode] stop dial exit:Some(0) killed:Some(0)"), std::string::npos);
    EXPECT_EQ(text.find(user.password), std::string::npos);
}

TEST_F(VscodeHost, LaunchWritesTheAliasThatLogsInThroughTheForwardAndOpensTheFolder) {
    connect("ln");
    ASSERT_TRUE(harness->call("vscode_prepare_remote", {{"sessionId", "ln"}}, 60s).contains("ok"));
    auto fwd = forward("vs", "ln", sshd->port());
    ASSERT_TRUE(fwd.contains("ok")) << fwd;
    const auto port = fwd["ok"].get<std::uint16_t>();
    fs::create_directories(home / ".ssh");
    write_file(home / ".ssh/config", "Host other\n  User me\n");
    ::chmod((home / ".ssh/config").c_str(), 0640);
    auto r = harness->call("vscode_launch_remote",
                           {{"recordId", "Web Server #1"},
                            {"hostKeyId", "SHA256:AbC/+="},
                            {"localPort", port},
                            {"username", user.name},
                            {"remotePath", "/srv/my app"}},
                           60s);
    ASSERT_TRUE(r.contains("ok")) << r;
    EXPECT_EQ(r["ok"], (Value{{"alias", "ot-vscode-web-server--1"},
                              {"uri", "vscode-remote://ssh-remote+ot-vscode-web-server--1/srv/my%20app"},
                              {"extensionOk", true}}));

    const auto managed = key_dir() / "ssh_config";
    const auto config = read_file(home / ".ssh/config");
    EXPECT_EQ(config, fmt::format("Include \"{}\"\n\nHost other\n  User me\n", managed.string()));
    struct stat st {};
    ASSERT_EQ(::stat((home / ".ssh/config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const auto block = read_file(managed);
    EXPECT_NE(block.find(fmt::format("Host ot-vscode-web-server--1\n  HostName 127.0.0.1\n  Port {}\n", port)),
              std::string::npos);
    EXPECT_NE(block.find("  HostKeyAlias orvterminal-sha256-abc---\n"), std::string::npos);
    const auto settings = read_file(home / ".config/Code/User/settings.json");
    EXPECT_EQ(settings, "{\n  \"remote.SSH.remotePlatform\": {\n    \"ot-vscode-web-server--1\": \"linux\"\n  }\n}\n");
    EXPECT_EQ(read_file(bin / "calls"),
              "--list-extensions\n--folder-uri\nvscode-remote://ssh-remote+ot-vscode-web-server--1/srv/my%20app\n");

    // The alias logs in through the forward with the feature's key, as VS Code's SSH client would.
    ProcessOptions o;
    o.args = {"-F", (home / ".ssh/config").string(), "-o", "BatchMode=yes", "ot-vscode-web-server--1", "true"};
    auto login = run_process("/usr/bin/ssh", o);
    EXPECT_EQ(login.exit_code, 0) << login.err;
    EXPECT_NE(read_file(key_dir() / "known_hosts").find("orvterminal-sha256-abc---"), std::string::npos);

    // A second launch of the record changes its block in place and adds nothing to the user's files.
    auto again = harness->call("vscode_launch_remote",
                               {{"recordId", "Web Server #1"},
                                {"hostKeyId", "SHA256:AbC/+="},
                                {"localPort", port},
                                {"username", user.name},
                                {"remotePath", ""},
                                {"remotePlatform", "Linux"}},
                               60s);
    ASSERT_TRUE(again.contains("ok")) << again;
    EXPECT_EQ(again["ok"]["uri"], "vscode-remote://ssh-remote+ot-vscode-web-server--1/");
    EXPECT_EQ(read_file(managed), block);
    EXPECT_EQ(read_file(home / ".ssh/config"), config);
    EXPECT_EQ(read_file(home / ".config/Code/User/settings.json"), settings);

    EXPECT_EQ(harness->call("vscode_launch_remote", {{"recordId", "r"},
                                                     {"hostKeyId", "h"},
                                                     {"localPort", port},
                                                     {"username", "bad name"},
                                                     {"remotePath", "/"}})["err"],
              "unsupported ssh username: \"bad name\"");
    const auto text = log();
    EXPECT_NE(text.find("[VSCode] include added config:"), std::string::npos);
    EXPECT_NE(text.find("[VSCode] remotePlatform written alias:ot-vscode-web-server--1 platform:linux"),
              std::string::npos);
    EXPECT_NE(text.find("[VSCode] remotePlatform seed skipped alias:ot-vscode-web-server--1 error:unsupported remote "
                        "platform: \"Linux\""),
              std::string::npos);
    EXPECT_NE(text.find(fmt::format("[VSCode] launched alias:ot-vscode-web-server--1 port:{} extension_ok:true", port)),
              std::string::npos);
}

TEST_F(VscodeHost, APreparationThatStopsEarlyFailsWithItsExitAndOutput) {
    // A host whose `sh -s` ends before the script's end, while its terminal shell stays usable.
    auto o = own_home_options(*remote, true);
    o.extra_config.insert(o.extra_config.begin(),
                          "ForceCommand if [ \"$SSH_ORIGINAL_COMMAND\" = \"sh -s\" ]; then cat >/dev/null; "
                          "echo 'half   done'; exit 3; fi; exec /bin/sh");
    sshd = std::make_unique<SshdServer>(o);
    ASSERT_EQ(sshd->start(), std::nullopt);
    connect("pe");
    auto r = harness->call("vscode_prepare_remote", {{"sessionId", "pe"}}, 60s);
    EXPECT_EQ(r["err"], "prepare script failed exit:Some(3) output:half done") << r;
    EXPECT_EQ(read_file(remote->path / ".ssh/authorized_keys"), "");
    const auto text = log();
    EXPECT_NE(text.find("[VSCode] prepare failed session:pe exit:Some(3) tail:half done"), std::string::npos);
    EXPECT_EQ(text.find("[VSCode] prepared session:pe"), std::string::npos);
}

TEST_F(VscodeHost, APreparationThatCannotWriteTheKeyFailsWithTheScriptsWordsAndOnceWritableAddsItOnce) {
    // The account's ~/.ssh and its authorized_keys belong to root: the account can read them, not write them.
    const auto ssh_dir = remote->path / ".ssh";
    const auto keys = ssh_dir / "authorized_keys";
    fs::create_directories(ssh_dir);
    write_file(keys, "ssh-ed25519 AAAAC3NzaOther other@host\n");
    ::chmod(ssh_dir.c_str(), 0755);
    ::chmod(keys.c_str(), 0644);
    connect("ro");
    auto refused = harness->call("vscode_prepare_remote", {{"sessionId", "ro"}}, 60s);
    ASSERT_TRUE(refused.contains("err")) << refused;
    const auto err = refused["err"].get<std::string>();
    EXPECT_TRUE(err.starts_with("prepare script failed exit:Some(1) output:")) << err;
    EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
    EXPECT_NE(err.find("the key could not be added to " + keys.string()), std::string::npos) << err;
    EXPECT_EQ(read_file(keys), "ssh-ed25519 AAAAC3NzaOther other@host\n");

    // Given to the account, the same session prepares, and the key line is there once beside the other.
    ASSERT_EQ(::chown(ssh_dir.c_str(), user.uid, user.gid), 0);
    ASSERT_EQ(::chown(keys.c_str(), user.uid, user.gid), 0);
    auto prepared = harness->call("vscode_prepare_remote", {{"sessionId", "ro"}}, 60s);
    ASSERT_TRUE(prepared.contains("ok")) << prepared;
    EXPECT_EQ(prepared["ok"]["prepared"], true);
    const std::string pub(orv::text::trim(read_file(key_dir() / "id_ed25519.pub")));
    EXPECT_EQ(read_file(keys), "ssh-ed25519 AAAAC3NzaOther other@host\n" + pub + "\n");
    const auto text = log();
    EXPECT_NE(text.find("[VSCode] prepare failed session:ro exit:Some(1) tail:"), std::string::npos);
    EXPECT_EQ(occurrences(text, "[VSCode] prepared session:ro"), 1u);
}
