// The SSH terminal commands through the headless harness, signed in against the stand-in service, with a real
// sshd: connecting with a password and keys, the first host key in known-hosts.json, a changed key and its
// trust, a shell tab's typing, resizing and remote exit, and the tmux kill on each road.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/answers.hpp"
#include "support/process.hpp"
#include "support/signed_in_sshd.hpp"
#include "support/socks_servers.hpp"
#include "support/sshd_server.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;

namespace {

struct SshCommands : SignedInSshd {
    // Holds no password or key, so each test adds the credential it is about.
    Value connect_args(const std::string& id) const {
        return {{"sessionId", id}, {"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", sshd.user().name}};
    }
    // The account's store file (one account directory exists once signed in).
    std::optional<std::filesystem::path> store_file() const {
        // With an error code the iterator does not throw when the users directory is missing. It
        // compares equal to the end, the loop is skipped and the caller gets nullopt.
        std::error_code ec;
        for (auto& dir : std::filesystem::directory_iterator(s.data_dir() / "users", ec)) {
            auto p = dir.path() / "known-hosts.json";
            if (std::filesystem::exists(p)) return p;
        }
        return std::nullopt;
    }
    // Works out the fingerprint with ssh-keygen, so that the stored value is compared with one the
    // application did not compute. The public key is written out afresh on each call, so after a
    // key change the result is that of the new key.
    std::string host_fingerprint() {
        auto pub = keys.path() / "host.pub";
        write_file(pub, sshd.host_public_key() + "\n");
        ProcessOptions o;
        o.args = {"-l", "-E", "sha256", "-f", pub.string()};
        auto r = run_process("/usr/bin/ssh-keygen", o);
        // A line such as "256 SHA256:abc name (ED25519)" is cut from the prefix to the next space,
        // giving "SHA256:abc".
        auto a = r.out.find("SHA256:");
        return r.out.substr(a, r.out.find(' ', a) - a);
    }
    // The session's terminal events (its status events left out).
    std::vector<Value> terminal(const std::string& id) const {
        std::vector<Value> out;
        // Events are kept by the prefix "ssh_" in their name, and one without a name counts as
        // empty and is dropped.
        for (const auto& e : s.harness.terminal_events(id))
            if (e.value("event", "").rfind("ssh_", 0) == 0) out.push_back(e);
        return out;
    }
};

}  // namespace

// Nothing here needs a server. Each call is wrong in one chosen way, or in two where the error
// shows which check comes first.
TEST(SshCommandsSignedOut, ArgumentsAndTheSignInAreCheckedFirst) {
    TempDir home;
    InvokeDriver h(home);
    Value connect = {{"sessionId", "x"}, {"host", "127.0.0.1"}, {"port", 22}, {"username", "u"}, {"password", "p"}};
    EXPECT_EQ(h.call("ssh_connect", connect)["err"], "Not authenticated");
    // 70000 does not fit in sixteen bits, so the call fails while its arguments are read, before
    // any session is looked up. The test checks only the start of the message, because the rest is
    // the parser's wording.
    EXPECT_EQ(h.call("ssh_resize", {{"sessionId", "x"}, {"cols", 70000}, {"rows", 1}})["err"].get<std::string>().rfind(
                  "invalid args `cols` for command `ssh_resize`", 0),
              0u);
    // The data is a list of bytes, and 256 is the first number too large for one.
    EXPECT_EQ(
        h.call("ssh_write", {{"sessionId", "x"}, {"data", Value::array({1, 256})}})["err"].get<std::string>().rfind(
            "invalid args `data` for command `ssh_write`", 0),
        0u);
    EXPECT_EQ(h.call("ssh_write", {{"sessionId", "x"}, {"data", bytes_of("ls\n")}})["err"], "Session not found: x");
    // The session is unknown here too, yet the error is about the body, so this check runs before
    // the lookup. Leading spaces do not hide the prefix from it.
    EXPECT_EQ(h.call("ssh_write", {{"sessionId", "x"}, {"data", bytes_of("  vault:v2:abc")}})["err"],
              "COMMAND_BODY_UNAVAILABLE");
    // A size of zero passes the argument check and gets as far as the session lookup, unlike the
    // 70000 above.
    EXPECT_EQ(h.call("ssh_resize", {{"sessionId", "x"}, {"cols", 0}, {"rows", 0}})["err"], "Session not found: x");
    // Disconnecting an unknown session succeeds, so a caller may repeat it or send it late.
    EXPECT_ANSWER_OK(h.call("ssh_disconnect", {{"sessionId", "x"}}));
    // A size may be reported for a session that does not exist yet, which lets a view send it
    // ahead of the shell.
    EXPECT_ANSWER_OK(h.call("ssh_set_initial_size", {{"sessionId", "x"}, {"cols", 80}, {"rows", 24}}));
    Value change = {{"host", "h"},
                    {"port", 22},
                    {"expected", {{"alg", "ssh-ed25519"}, {"fingerprint", "SHA256:a"}, {"first_seen_ms", 1}}},
                    {"offered", {{"alg", "ssh-ed25519"}, {"fingerprint", "SHA256:b"}, {"first_seen_ms", 2}}}};
    // This change is well formed, so the missing sign-in is the only thing left to refuse it.
    EXPECT_EQ(h.call("ssh_trust_host_key", {{"change", change}})["err"], "Sign in before trusting a host key");
    // Still signed out, but port 0 now gives a different error: the change is validated before the
    // sign-in is checked.
    change["port"] = 0;
    EXPECT_EQ(h.call("ssh_trust_host_key", {{"change", change}})["err"], "Invalid host-key replacement");
    EXPECT_TRUE(h.call("ssh_trust_host_key", {{"change", "text"}}).contains("err"));
    // The name is checked first even for a local kill. tmux uses a dot in a target to separate the
    // window from the pane, so "a.b" could not name a session reliably.
    EXPECT_EQ(h.call("tmux_kill_remote_session", {{"tmuxName", "a.b"}, {"localKill", true}})["err"],
              "invalid tmux session name");
    // A host without a user name is not enough to dial, and there is no live session to fall back
    // on.
    EXPECT_EQ(h.call("tmux_kill_remote_session", {{"tmuxName", "ok"}, {"host", "h"}})["err"],
              "no live session and no host params");
    h.finish();
}

TEST_F(SshCommands, ConnectWithPasswordAndKeysRecordsTheFirstHostKey) {
    auto& h = s.harness;
    auto pw = connect_args("c1");
    pw["password"] = sshd.user().password;
    EXPECT_ANSWER_OK(h.call("ssh_connect", pw));
    // The connection just made is the first since signing in, so the file exists only because that
    // connection recorded the host's key.
    auto store = store_file();
    ASSERT_TRUE(store);
    auto stored = orv::json::parse_strict(read_file(*store)).value();
    // Entries are keyed by host and port together, so two servers on one machine keep separate
    // keys.
    auto entry = stored["127.0.0.1:" + std::to_string(sshd.port())];
    EXPECT_EQ(entry["alg"], "ssh-ed25519");
    EXPECT_EQ(entry["fingerprint"], host_fingerprint());
    EXPECT_TRUE(entry["first_seen_ms"].is_number_integer());
    EXPECT_EQ(stored.size(), 1u);

    // The privateKey argument takes either the key's text, as here, or the path of a key file, as
    // in the next connection.
    auto inline_key = connect_args("c2");
    inline_key["privateKey"] = key.private_text;
    // This is not the user's password, so the connection can succeed only with the key. The log
    // line with auth:key, checked at the end, confirms it.
    inline_key["password"] = "not used";
    EXPECT_ANSWER_OK(h.call("ssh_connect", inline_key));
    auto key_file = connect_args("c3");
    key_file["privateKey"] = key.private_path.string();
    EXPECT_ANSWER_OK(h.call("ssh_connect", key_file));

    // Staged connections have no shell to write to; disconnecting drops them.
    EXPECT_EQ(h.call("ssh_write", {{"sessionId", "c1"}, {"data", bytes_of("x")}})["err"], "Session not found: c1");
    for (auto id : {"c1", "c2", "c3"}) EXPECT_ANSWER_OK(h.call("ssh_disconnect", {{"sessionId", id}}));

    auto wrong = connect_args("c4");
    wrong["password"] = "wrong";
    auto failed = h.call("ssh_connect", wrong)["err"].get<std::string>();
    // What follows "result=" comes from the authentication attempt, so only the fixed start is
    // compared.
    EXPECT_EQ(failed.rfind("Password auth failed: result=", 0), 0u) << failed;
    // The log file is written behind the answers: wait for the last line this test looks for.
    std::string log;
    // The outcome of the wait is not checked. If the line never comes, the expectations below fail
    // and show which one is missing.
    h.wait_until(
        [&] {
            log = read_log(s.data_dir() / "logs/app.log");
            return log.find("[SSH] [c4] ssh_connect failed") != std::string::npos;
        },
        std::chrono::seconds(5));
    EXPECT_NE(log.find("[SSH] [c2] ssh_connect host:127.0.0.1:" + std::to_string(sshd.port()) +
                       " user:" + sshd.user().name + " auth:key"),
              std::string::npos);
    EXPECT_NE(log.find("[SSH] [c1] ssh_connect ok"), std::string::npos);
    EXPECT_NE(log.find("[SSH] [c4] ssh_connect failed error:Password auth failed"), std::string::npos);
    // The password was used for a successful login above, so finding it anywhere in the log means
    // that it leaked.
    EXPECT_EQ(log.find(sshd.user().password), std::string::npos);
}

// A key file asking Argon2 for 1 GiB at 1000 passes (an hour of work) is refused before anything is derived,
// and before anything is dialled: a key opens before its connection is made, so that no server waits on it.
TEST_F(SshCommands, AKeyFileWithACraftedDerivationCostIsRefusedAtOnce) {
    auto& h = s.harness;
    const auto path = keys.path() / "crafted.ppk";
    // 1048576 KiB times 1000 passes is 1048576000, about twenty times the limit of 50331648. With
    // this much memory the limit leaves room for 48 passes. The key data and the MAC are dummies,
    // so an error about the cost also shows that the cost is judged before they are.
    write_file(path,
               "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: aes256-cbc\nComment: crafted\nPublic-Lines: 1\n"
               "AAAA\nKey-Derivation: Argon2id\nArgon2-Memory: 1048576\nArgon2-Passes: 1000\n"
               "Argon2-Parallelism: 1\nArgon2-Salt: 00112233445566778899aabbccddeeff\nPrivate-Lines: 1\nAAAA\n"
               "Private-MAC: 00\n");
    auto args = connect_args("crafted");
    args["privateKey"] = path.string();
    // An encrypted key is derived from its passphrase, so one is given here. Without it the call
    // could fail for that reason and never reach the cost check.
    args["passphrase"] = "secret passphrase";
    auto started = std::chrono::steady_clock::now();
    auto answer = h.call("ssh_connect", args);
    // The bound is far below the time the derivation would take, so it fails if the work is even
    // started.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(answer["err"],
              "Failed to parse private key: Key file's password derivation is too costly: the key's Argon2 settings "
              "ask for 1048576 KiB x 1000 passes, more than the 50331648 KiB x passes (about a minute of work) a key "
              "may take");
    // No host key was recorded, which fits a refusal that comes before the dial.
    EXPECT_FALSE(store_file());
    // The failed attempt left no state that stops the id from being disconnected normally.
    EXPECT_ANSWER_OK(h.call("ssh_disconnect", {{"sessionId", "crafted"}}));
}

// A careful owner's key: `ssh-keygen -a 1000` asks bcrypt-pbkdf for 1000 rounds, about ten seconds of a core
// (once to make the key, once to open it).
TEST_F(SshCommands, AKeyOfAThousandBcryptRoundsOpens) {
    auto& h = s.harness;
    const auto careful = make_key_pair(keys.path(), "careful", "ed25519", 0, "careful owner", "", 1000);
    // The server is given both public keys, so the fixture's own key stays valid beside the new
    // one.
    sshd.set_authorized_keys({key.public_line, careful.public_line});
    auto args = connect_args("careful");
    args["privateKey"] = careful.private_path.string();
    args["passphrase"] = "careful owner";
    EXPECT_ANSWER_OK(h.call("ssh_connect", args));
    // A recorded host key shows that the key file was opened and the server was then really
    // reached.
    EXPECT_TRUE(store_file());
    EXPECT_ANSWER_OK(h.call("ssh_disconnect", {{"sessionId", "careful"}}));
}

// Follows one key change through its whole course: recorded, refused, confirmed by the user,
// accepted, and finally confirmed a second time with stale data.
TEST_F(SshCommands, AChangedHostKeyIsRefusedUntilTrusted) {
    auto& h = s.harness;
    auto args = connect_args("k");
    args["privateKey"] = key.private_text;
    // This first connection stores the host key that the later ones are compared with.
    ASSERT_ANSWER_OK(h.call("ssh_connect", args));
    // Must be read before the restart, because the helper reports the key the server has at that
    // moment.
    const auto old_fingerprint = host_fingerprint();
    ASSERT_EQ(sshd.restart_with_new_host_key(), std::nullopt);

    auto refused = h.call("ssh_connect", args)["err"].get<std::string>();
    auto marker = refused.find("HOST_KEY_CHANGED:");
    ASSERT_NE(marker, std::string::npos) << refused;
    EXPECT_EQ(refused.rfind("SSH connect to 127.0.0.1:" + std::to_string(sshd.port()) + " failed: ", 0), 0u);
    // The marker is 17 characters long with its colon. Everything after it must be one JSON value,
    // because the strict parser gets the rest of the message and the result is sent back as the
    // confirmation.
    auto change = orv::json::parse_strict(refused.substr(marker + 17)).value();
    // The expected side is the stored key and the offered side is the server's new one. Swapping
    // them would show the user the wrong key to confirm.
    EXPECT_EQ(change["expected"]["fingerprint"], old_fingerprint);
    EXPECT_EQ(change["offered"]["fingerprint"], host_fingerprint());

    EXPECT_ANSWER_OK(h.call("ssh_trust_host_key", {{"change", change}}));
    // The same arguments now connect, so trusting the change replaced the stored key.
    EXPECT_ANSWER_OK(h.call("ssh_connect", args));
    // The stored key is now the offered one and no longer matches the change's expected key. A
    // confirmation applies only to the state the user saw, so it cannot be replayed over a later
    // change.
    EXPECT_EQ(h.call("ssh_trust_host_key", {{"change", change}})["err"],
              "Known host changed since confirmation; reconnect to review its key");
}

TEST_F(SshCommands, AShellTabTypesResizesAndEndsWithTheRemoteExit) {
    auto& h = s.harness;
    // The stream is registered before the session starts, so that the shell's first events have
    // somewhere to go.
    ASSERT_ANSWER_OK(h.call("terminal_stream_register", {{"channel", "__CHANNEL__:9"}}));
    Value start = {{"sessionId", "tab"},
                   {"host", "127.0.0.1"},
                   {"port", sshd.port()},
                   {"username", sshd.user().name},
                   {"privateKey", key.private_text},
                   {"cols", 100},
                   {"rows", 30}};
    ASSERT_ANSWER_OK(h.call("ssh_session_start", start));
    // The view's size, reported once the start is under way (a start clears an earlier report).
    ASSERT_ANSWER_OK(h.call("ssh_set_initial_size", {{"sessionId", "tab"}, {"cols", 90}, {"rows", 20}}));
    ASSERT_TRUE(h.wait_until([&] { return !terminal("tab").empty(); }, 20s)) << h.events("ssh_status").size();
    EXPECT_EQ(terminal("tab").front(), (Value{{"event", "ssh_shell_ready"}, {"sessionId", "tab"}}));

    // The shell turns the sum into 5, so "hi-5" cannot come from the echo of the typed line. It is
    // printed after the size, so once it has arrived the size is there too and needs no wait of
    // its own.
    ASSERT_EQ(h.call("ssh_write", {{"sessionId", "tab"}, {"data", bytes_of("stty size; echo hi-$((2+3))\n")}})["ok"],
              nullptr);
    ASSERT_TRUE(h.wait_until([&] { return h.text_of("tab", "ssh_data").find("hi-5") != std::string::npos; }, 20s));
    // The shell has the 90 by 20 reported by the view and not the 100 by 30 passed to the start:
    // the later report wins.
    EXPECT_NE(h.text_of("tab", "ssh_data").find("20 90\r\n"), std::string::npos) << h.text_of("tab", "ssh_data");
    ASSERT_ANSWER_OK(h.call("ssh_resize", {{"sessionId", "tab"}, {"cols", 120}, {"rows", 40}}));
    h.call("ssh_write", {{"sessionId", "tab"}, {"data", bytes_of("stty size\n")}});
    ASSERT_TRUE(
        h.wait_until([&] { return h.text_of("tab", "ssh_data").find("40 120\r\n") != std::string::npos; }, 20s));

    h.call("ssh_write", {{"sessionId", "tab"}, {"data", bytes_of("exit 3\n")}});
    // The event is copied inside the wait, so the comparison below looks at the same event that
    // ended it.
    Value last;
    ASSERT_TRUE(h.wait_until(
        [&] {
            auto all = terminal("tab");
            // Data may still be arriving after the exit is typed, so the wait goes on until the
            // disconnect is the last event.
            if (all.empty() || all.back()["event"] != "ssh_disconnected") return false;
            last = all.back();
            return true;
        },
        20s));
    EXPECT_EQ(last, (Value{{"event", "ssh_disconnected"}, {"sessionId", "tab"}, {"reason", "remote exit status:3"}}));
    // The session is gone by the time its end is reported, so a resize that comes late gets an
    // error.
    EXPECT_EQ(h.call("ssh_resize", {{"sessionId", "tab"}, {"cols", 1}, {"rows", 1}})["err"], "Session not found: tab");
    auto log = read_log(s.data_dir() / "logs/app.log");
    EXPECT_NE(log.find("[SSH] [tab] request_pty cols:90 rows:20 source:renderer"), std::string::npos);
    // "stty size" and its newline make ten bytes. The log gives the length of a write and never
    // its text, as the next check confirms.
    EXPECT_NE(log.find("[SSH] [tab] ssh_write ok bytes:10"), std::string::npos);
    EXPECT_EQ(log.find("echo hi-"), std::string::npos);
}

TEST_F(SshCommands, TmuxKillLocallyAndThroughASocksProxy) {
    auto& h = s.harness;
    // The process id keeps the name apart from those of other runs on the same machine, since this
    // session lives on the default tmux server.
    const std::string name = "orv-e2e-local-" + std::to_string(::getpid());
    ProcessOptions o;
    o.args = {"new-session", "-d", "-s", name};
    ASSERT_EQ(run_process("/usr/bin/tmux", o).exit_code, 0);
    // localKill outranks the live session id and the host: both are unusable here, yet the kill
    // succeeds.
    Value local = {
        {"tmuxName", name}, {"localKill", true}, {"liveSessionId", "ignored"}, {"host", "h"}, {"username", "u"}};
    EXPECT_EQ(h.call("tmux_kill_remote_session", local)["ok"], 0);
    // The session is already gone, so tmux's own exit code of 1 comes back as a result and not as
    // an error.
    EXPECT_EQ(h.call("tmux_kill_remote_session", local)["ok"], 1);

    // The dial below has to go through this proxy to reach sshd, and the log line checked at the
    // end names the proxy as its route.
    SshSocksProxy proxy(sshd, {key.public_line});
    ASSERT_EQ(proxy.start(), std::nullopt);
    const std::string via = "127.0.0.1:" + std::to_string(proxy.port());
    Value dial = {
        {"tmuxName", "orv-none"},         {"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", sshd.user().name},
        {"privateKey", key.private_text}, {"socks5Proxy", via}};
    // No such tmux session on the server: tmux's own exit code, not an error.
    {
        auto r = h.call("tmux_kill_remote_session", dial);
        EXPECT_EQ(r["ok"], 1) << r.dump() << read_log(s.data_dir() / "logs/app.log");
    }
    // A live session id that is not found is an error, even with a host and user name at hand. The
    // command does not quietly dial instead.
    Value live_only = {
        {"tmuxName", "orv-none"}, {"liveSessionId", "not-live"}, {"host", "127.0.0.1"}, {"username", "u"}};
    EXPECT_EQ(h.call("tmux_kill_remote_session", live_only)["err"], "Session not found: not-live");
    auto log = read_log(s.data_dir() / "logs/app.log");
    EXPECT_NE(log.find("[SSH] tmux_kill local name:" + name + " exit:0"), std::string::npos);
    EXPECT_NE(
        log.find("[SSH] tmux_kill dial host:127.0.0.1:" + std::to_string(sshd.port()) + " name:orv-none via:" + via),
        std::string::npos);
}

TEST_F(SshCommands, TmuxSwitchFromANotificationLocallyAndOnTheLiveSessionsHost) {
    auto& h = s.harness;
    // One tmux server of root's here, one of the SSH user's "there" (the same machine, reached through sshd).
    TempDir here;
    const auto local_sock = (here.path() / "local.sock").string();
    // Runs tmux as the current user, or as another one through runuser. The "--" ends runuser's
    // own options, so that -S and the rest go to tmux.
    auto tmux_as = [](std::optional<std::string> user, std::vector<std::string> args) {
        ProcessOptions o;
        std::string program = "/usr/bin/tmux";
        if (user) {
            o.args = {"-u", *user, "--", program};
            program = "/usr/sbin/runuser";
        }
        o.args.insert(o.args.end(), args.begin(), args.end());
        return run_process(program, o);
    };
    // "#I" is the index of the session's current window, and the newline after it is cut off.
    // Asking tmux directly shows whether a switch really happened.
    auto current_window = [&](std::optional<std::string> user, const std::string& sock) {
        auto r = tmux_as(user, {"-S", sock, "display-message", "-p", "-t", "work", "#I"});
        return r.out.substr(0, r.out.find('\n'));
    };
    ASSERT_EQ(tmux_as(std::nullopt, {"-S", local_sock, "new-session", "-d", "-s", "work"}).exit_code, 0);
    // With -d the new window is created without being selected, so window 0 stays current and a
    // later switch to window 1 can be seen.
    ASSERT_EQ(tmux_as(std::nullopt, {"-S", local_sock, "new-window", "-d", "-t", "work:1"}).exit_code, 0);
    ASSERT_EQ(current_window(std::nullopt, local_sock), "0");

    Value local = {
        {"sessionId", "local-notification-1234"}, {"socket", local_sock}, {"target", "work:1"}, {"isLocal", true}};
    EXPECT_ANSWER_OK(h.call("notify_switch_tmux", local));
    EXPECT_EQ(current_window(std::nullopt, local_sock), "1");
    local["target"] = "work:7";
    // For a local switch the answer carries tmux's own error text. The remote one further down
    // gives only the exit status.
    EXPECT_EQ(h.call("notify_switch_tmux", local)["err"], "tmux exited non-zero: can't find window: 7");
    // The socket ends up in a command, so a value with a space and a semicolon is refused before
    // tmux is run. The target is still work:7, which is why the log line checked below names it.
    local["socket"] = local_sock + " ;touch /tmp/x";
    EXPECT_EQ(h.call("notify_switch_tmux", local)["err"], "invalid tmux socket or target");
    tmux_as(std::nullopt, {"-S", local_sock, "kill-server"});

    const std::string user = sshd.user().name;
    // The socket lies in a directory for the SSH user's session, because that user's tmux has to
    // create it and the commands sent over the connection have to open it.
    const std::string remote_sock = (sshd.session_tmp_dir() / "remote.sock").string();
    ASSERT_EQ(tmux_as(user, {"-S", remote_sock, "new-session", "-d", "-s", "work"}).exit_code, 0);
    ASSERT_EQ(tmux_as(user, {"-S", remote_sock, "new-window", "-d", "-t", "work:1"}).exit_code, 0);
    ASSERT_ANSWER_OK(h.call("terminal_stream_register", {{"channel", "__CHANNEL__:9"}}));
    auto start = connect_args("live-tmux");
    start["privateKey"] = key.private_text;
    start["cols"] = 80;
    start["rows"] = 24;
    ASSERT_ANSWER_OK(h.call("ssh_session_start", start));
    // The switch runs over the live session's connection, so the shell must have reported its
    // first event before the command is sent.
    ASSERT_TRUE(h.wait_until([&] { return !terminal("live-tmux").empty(); }, 20s));
    // With isLocal false, the session id chooses the connection on which tmux is run.
    Value remote = {{"sessionId", "live-tmux"}, {"socket", remote_sock}, {"target", "work:1"}, {"isLocal", false}};
    EXPECT_ANSWER_OK(h.call("notify_switch_tmux", remote)) << read_log(s.data_dir() / "logs/app.log");
    EXPECT_EQ(current_window(user, remote_sock), "1");
    remote["target"] = "work:7";
    EXPECT_EQ(h.call("notify_switch_tmux", remote)["err"], "remote tmux exited with status 1");
    // The socket and the target are valid here, so the unknown session is the only reason for the
    // error.
    remote["sessionId"] = "not-live";
    remote["target"] = "work:0";
    EXPECT_EQ(h.call("notify_switch_tmux", remote)["err"], "Session not found: not-live");
    // The tmux servers run on their own and would outlive the test, so each is stopped explicitly.
    tmux_as(user, {"-S", remote_sock, "kill-server"});
    EXPECT_ANSWER_OK(h.call("ssh_disconnect", {{"sessionId", "live-tmux"}}));

    auto log = read_log(s.data_dir() / "logs/app.log");
    // The log shortens a session id to its first eight characters: "local-notification-1234"
    // becomes "local-no", and "live-tmux" becomes "live-tmu".
    EXPECT_NE(log.find("[Notify] switch session:local-no local:true socket:" + local_sock + " target:work:1"),
              std::string::npos);
    EXPECT_NE(log.find("[Notify] switch rejected unsafe args session:local-no socket:" + local_sock +
                       " ;touch /tmp/x target:work:7"),
              std::string::npos);
    EXPECT_NE(log.find("[Notify] switch session:live-tmu local:false socket:" + remote_sock + " target:work:1"),
              std::string::npos);
}
