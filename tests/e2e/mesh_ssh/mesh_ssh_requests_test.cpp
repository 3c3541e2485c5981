// Requests the OpenSSH client cannot send on its own (a resize without a terminal), and the answers to
// requests a client waits for.
#include <libssh/libssh.h>

#include "core/json.hpp"
#include "mesh_ssh_fixture.hpp"
#include "support/log_capture.hpp"

namespace orv::testing {
namespace {

class MeshSshRequests : public MeshSshFixture {};

// Reads the shell's output until it holds `needle` (or the limit passes).
bool read_until(ssh_channel ch, std::string& seen, const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    char buf[4096];
    while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 200);
        if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
        if (n < 0 || ssh_channel_is_eof(ch)) break;
    }
    return seen.find(needle) != std::string::npos;
}

// A libssh client session, logged in with the fixture's key.
ssh_session open_client(std::uint16_t port, const std::filesystem::path& key_path) {
    ssh_session s = ssh_new();
    int port_value = port;
    bool no_config = false;
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_PORT, &port_value);
    ssh_options_set(s, SSH_OPTIONS_USER, "mesh");
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
    ssh_key key = nullptr;
    if (ssh_connect(s) != SSH_OK ||
        ssh_pki_import_privkey_file(key_path.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
        ssh_userauth_publickey(s, nullptr, key) != SSH_AUTH_SUCCESS) {
        ADD_FAILURE() << ssh_get_error(s);
    }
    ssh_key_free(key);
    return s;
}

TEST_F(MeshSshRequests, StallRecoveryWhenTurnedOnBouncesATerminalThatTakesInputAndShowsNothing) {
    auto settings = quick_settings();
    settings.pty_stall_recovery = true;
    start_server(settings);
    LogCapture logs(log::Level::Info);
    ssh_session s = open_client(port, client.private_path);
    ssh_channel ch = ssh_channel_new(s);
    ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
    ASSERT_EQ(ssh_channel_request_pty_size(ch, "xterm", 80, 24), SSH_OK);
    ASSERT_EQ(ssh_channel_request_shell(ch), SSH_OK);
    std::string seen, quiet = "stty -echo; echo ready; cat > /dev/null\n";
    ssh_channel_write(ch, quiet.data(), static_cast<std::uint32_t>(quiet.size()));
    ASSERT_TRUE(read_until(ch, seen, "ready\r\n")) << seen;
    // Keys keep coming (not echoed, no line yet) and nothing shows. More than one key: input stamped within the
    // millisecond of the last output does not count as coming after it, and on loopback the first key can.
    std::string keys = "x";
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!logs.contains("[MeshSSH] conpty unstick: bounce attempt:1") &&
           std::chrono::steady_clock::now() < deadline) {
        ssh_channel_write(ch, keys.data(), 1);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(logs.contains("[MeshSSH] conpty unstick: bounce attempt:1"));
    ssh_channel_free(ch);
    ssh_disconnect(s);
    ssh_free(s);
}

TEST_F(MeshSshRequests, AWindowChangeResizesTheShellsTerminal) {
    ssh_session s = open_client(port, client.private_path);
    ssh_channel ch = ssh_channel_new(s);
    ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
    ASSERT_EQ(ssh_channel_request_pty_size(ch, "xterm", 80, 24), SSH_OK);
    ASSERT_EQ(ssh_channel_request_shell(ch), SSH_OK);
    std::string seen;
    std::string cmd = "stty size\n";
    ssh_channel_write(ch, cmd.data(), static_cast<std::uint32_t>(cmd.size()));
    EXPECT_TRUE(read_until(ch, seen, "24 80")) << seen;
    ASSERT_EQ(ssh_channel_change_pty_size(ch, 100, 40), SSH_OK);
    seen.clear();
    ssh_channel_write(ch, cmd.data(), static_cast<std::uint32_t>(cmd.size()));
    EXPECT_TRUE(read_until(ch, seen, "40 100")) << seen;
    std::string bye = "exit 6\n";
    ssh_channel_write(ch, bye.data(), static_cast<std::uint32_t>(bye.size()));
    read_until(ch, seen, "\x01never");
    EXPECT_EQ(ssh_channel_get_exit_status(ch), 6);
    ssh_channel_free(ch);
    ssh_disconnect(s);
    ssh_free(s);
}

TEST_F(MeshSshRequests, RequestsThatWantAnAnswerGetTheRefusalOfTheirKind) {
    // Keep-alive global requests want an answer: a request failure counts as one, so the session lives on.
    auto alive = ssh({"-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=1"}, "sleep 3; echo alive");
    EXPECT_EQ(alive.exit_code, 0) << alive.err;
    EXPECT_EQ(alive.out, "alive\n");
    // X11 forwarding asks for an answer on its channel: a channel failure, and the command still runs.
    auto x11 = ssh({"-X", "-o", "ForwardX11Trusted=yes", "-o", "LogLevel=INFO"}, "echo ran", "", {{"DISPLAY", ":9"}});
    EXPECT_EQ(x11.exit_code, 0) << x11.err;
    EXPECT_EQ(x11.out, "ran\n");
    EXPECT_NE(x11.err.find("X11 forwarding request failed"), std::string::npos) << x11.err;
}

// Paramiko opens every channel type the server refuses and sends global requests that want an answer, all on
// one connection: each open fails (the types the server knows with "administratively prohibited"), no global
// request is granted (OpenSSH's keep-alive included), and the connection still runs a command afterwards.
TEST_F(MeshSshRequests, RefusedChannelTypesAndGlobalRequestsFailAndTheConnectionGoesOn) {
    ProcessOptions o;
    o.args = {std::string(ORV_SOURCE_DIR) + "/tests/e2e/mesh_ssh/paramiko_peer.py", std::to_string(port),
              client.private_path.string()};
    o.timeout = 60s;
    auto run = run_process("/usr/bin/python3", o);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto parsed = json::parse_strict(run.out);
    ASSERT_TRUE(parsed) << run.out;
    const auto& opens = (*parsed)["opens"];
    for (const char* kind : {"x11", "forwarded-tcpip", "direct-streamlocal@openssh.com",
                             "forwarded-streamlocal@openssh.com", "auth-agent@openssh.com"}) {
        EXPECT_EQ(opens[kind].value("refused", json::Value()), true) << kind << " " << opens[kind].dump();
        EXPECT_EQ(opens[kind].value("code", 0), 1) << kind << " " << opens[kind].dump();
    }
    const auto& unknown = opens["no-such-channel@example.test"];
    EXPECT_EQ(unknown.value("refused", json::Value()), true) << unknown.dump();
    for (const auto& [name, outcome] : (*parsed)["globals"].items())
        EXPECT_EQ(outcome.value("granted", true), false) << name;
    EXPECT_EQ((*parsed)["after"].value("status", -1), 0) << run.out;
    EXPECT_EQ((*parsed)["after"].value("out", std::string()), "still-here\n") << run.out;
}

}  // namespace
}  // namespace orv::testing
