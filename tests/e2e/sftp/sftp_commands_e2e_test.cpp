// The file panel's SFTP commands through the headless harness, signed in against the stand-in service, with a
// real sshd: connecting with keys and passwords, directly and through `ssh -D`, a changed host key, the
// terminal's connection reused or replaced, browsing and changing files, and transfers with progress and
// cancellation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "support/answers.hpp"
#include "support/remote_home.hpp"
#include "support/signed_in_sshd.hpp"
#include "support/socks_servers.hpp"
#include "support/sshd_server.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

// A plain substring search over the whole log text, so the text may be just the start of a message
// whose end varies. A caller that cares where the line ends has to include the newline itself.
bool has_line(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Adds to the signed-in harness and its sshd a folder in the login account's home. Tests reach
// that folder both directly through the file system and through the SFTP commands, and compare the
// two views.
struct SftpCommands : SignedInSshd {
    void SetUp() override {
        SignedInSshd::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone, so this
        // one has to ask whether the server came up before it uses the account.
        if (!started()) return;
        remote_home.emplace(sshd.user());
        remote = remote_home->path;
    }
    // Gives a path made by the test (as root) to the account the server logs in.
    void own(const stdfs::path& p) const {
        // Files written by the test belong to root. Without the change of owner, the account could
        // not be sure of reading them, and the uid in a listing would be root's.
        if (::chown(p.c_str(), sshd.user().uid, sshd.user().gid) != 0) ADD_FAILURE() << "chown " << p;
    }
    // Carries no credentials. Callers add a password or a key, and the case without either sends
    // these arguments as they are.
    Value host_args(const std::string& id) const {
        return {{"sftpId", id}, {"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", sshd.user().name}};
    }
    Value key_args(const std::string& id) const {
        auto a = host_args(id);
        a["privateKeyPem"] = key.private_text;
        return a;
    }
    // Reads the file anew at each call, so a copy kept in a variable does not show later lines.
    // Tests that name that variable `log` have to call this as this->log(), because the variable
    // hides the method.
    std::string log() const { return read_log(s.data_dir() / "logs/app.log"); }
    std::string where() const { return "127.0.0.1:" + std::to_string(sshd.port()); }
    std::string r(const std::string& name) const { return (remote / name).string(); }
    // Keeps the order in which the harness lists the events, so front() and back() are a task's
    // first and last reports. An event without a taskId matches no task.
    std::vector<Value> progress(const std::string& task) const {
        std::vector<Value> out;
        for (auto& e : s.harness.events("sftp:transferProgress"))
            if (e.value("taskId", "") == task) out.push_back(e);
        return out;
    }

    // Optional because the account it is built from is known only once the base SetUp has started
    // the server.
    std::optional<RemoteHome> remote_home;
    stdfs::path remote;  // the account's folder for the test's files
};

// The temporary siblings that downloads into `dir` left there.
std::vector<std::string> partials(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir))
        if (e.path().filename().string().find(".ot-download-") != std::string::npos)
            out.push_back(e.path().filename().string());
    return out;
}

// Follows symbolic links, and keeps the set-uid, set-gid and sticky bits beside the nine
// permission bits, so an exact comparison also notices a stray special bit.
stdfs::perms mode_of(const stdfs::path& p) { return stdfs::status(p).permissions() & stdfs::perms::mask; }

// The complete payload of a progress event. Tests compare whole values, so an additional field in
// the event would make them fail.
Value ev(const std::string& task, const std::string& op, std::uint64_t done, std::uint64_t total) {
    return {{"taskId", task}, {"operation", op}, {"transferred", done}, {"total", total}};
}

}  // namespace

// The sign-in is checked before the session lookup: the unknown SSH session "t" gives "Not
// authenticated" here, while a signed-in caller gets "SSH session not found". The other commands
// go straight to the lookup by SFTP id.
TEST(SftpCommandsSignedOut, ConnectsNeedTheSignInWhileTheRestAnswersWithoutIt) {
    TempDir home;
    InvokeDriver h(home);
    Value with_host = {{"sftpId", "a"}, {"host", "127.0.0.1"}, {"port", 22}, {"username", "u"}, {"password", "p"}};
    EXPECT_EQ(h.call("sftp_connect_with_host", with_host)["err"], "Not authenticated");
    EXPECT_EQ(h.call("sftp_connect", {{"sshSessionId", "t"}})["err"], "Not authenticated");
    EXPECT_EQ(h.call("sftp_connect_if_needed", {{"sshSessionId", "t"}})["err"], "Not authenticated");
    // The port now has the wrong type, text instead of a number. The test asks only that the call
    // fails, not with which words.
    with_host["port"] = "22";
    EXPECT_TRUE(h.call("sftp_connect_with_host", with_host).contains("err"));
    EXPECT_EQ(h.call("sftp_list", {{"sftpId", "a"}, {"path", "/"}})["err"], "SFTP session a not found");
    EXPECT_EQ(h.call("sftp_home", {{"sftpId", "a"}})["err"], "SFTP session a not found");
    EXPECT_EQ(h.call("sftp_mkdir", {{"sftpId", "a"}, {"path", "/x"}})["err"], "SFTP session a not found");
    EXPECT_EQ(
        h.call("sftp_download",
               {{"taskId", "d"}, {"sftpId", "a"}, {"remotePath", "/x"}, {"localPath", (home / "x").string()}})["err"],
        "SFTP session a not found");
    // Disconnecting an unknown session and cancelling an unknown transfer both succeed, so a
    // caller may repeat them or send them late.
    EXPECT_ANSWER_OK(h.call("sftp_disconnect", {{"sftpId", "a"}}));
    EXPECT_ANSWER_OK(h.call("sftp_cancel_transfer", {{"taskId", "d"}}));
    h.finish();
    auto log = read_log(home / ".local/share/orvantix-terminal/logs/app.log");
    // A connect refused for want of a sign-in leaves no line of its own in the log, whereas the
    // failed download below does.
    EXPECT_FALSE(has_line(log, "sftp_connect_with_host host:"));
    EXPECT_FALSE(has_line(log, "[SFTP] [t] sftp_connect"));
    EXPECT_TRUE(has_line(log, "[SFTP] [a] sftp_download task:d failed error:SFTP session a not found"));
    EXPECT_TRUE(has_line(log, "[SFTP] [a] sftp_disconnect ok"));
    EXPECT_TRUE(has_line(log, "[SFTP] cancel_transfer task:d no longer registered (finished?)"));
}

TEST_F(SftpCommands, KeyConnectListsInOrderAndChangesFiles) {
    auto& h = s.harness;
    ASSERT_EQ(h.call("sftp_connect_with_host", key_args("k"))["ok"], "k");
    EXPECT_EQ(h.call("sftp_home", {{"sftpId", "k"}})["ok"], sshd.user().home.string());

    // Created in neither listing order nor alphabetical order, so the order checked below has to
    // come from the command. Each file contains its own name, which makes "Zed" 3 bytes long.
    for (auto name : {"b", "A", "a", "Zed"}) {
        write_file(remote / name, name);
        own(remote / name);
    }
    ASSERT_ANSWER_OK(h.call("sftp_mkdir", {{"sftpId", "k"}, {"path", r("docs")}}));
    stdfs::create_directory_symlink("docs", remote / "link");
    auto listed = h.call("sftp_list", {{"sftpId", "k"}, {"path", remote.string()}});
    ASSERT_TRUE(listed.contains("ok")) << listed;
    std::vector<std::string> names;
    for (auto& e : listed["ok"]) names.push_back(e["filename"].get<std::string>());
    // Directories come first, then the rest by byte value, which puts capitals before small
    // letters: A, Zed, a, b. The link sorts among the files although it points to a directory,
    // because an entry is judged by itself and not by its target.
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "A", "Zed", "a", "b", "link"}));
    const auto& zed = listed["ok"][2];
    EXPECT_EQ(zed["attrs"]["size"], 3);
    EXPECT_EQ(zed["attrs"]["uid"], sshd.user().uid);
    EXPECT_EQ(zed["longname"], "Zed");
    EXPECT_EQ(zed["isFile"], true);
    EXPECT_EQ(listed["ok"][5]["isSymlink"], true);
    EXPECT_EQ(listed["ok"][5]["isDirectory"], false);

    // The server has no specific code for a name that is already taken and answers with the
    // general "Failure". A missing parent does have one, hence the different text on the next
    // check.
    EXPECT_EQ(h.call("sftp_mkdir", {{"sftpId", "k"}, {"path", r("docs")}})["err"], "mkdir failed: Failure");
    EXPECT_EQ(h.call("sftp_mkdir", {{"sftpId", "k"}, {"path", r("no/parent")}})["err"], "mkdir failed: No such file");
    // The new path lies in another folder, so this is a move. It also fills "docs" for the delete
    // checks and leaves no "a" for the second rename.
    EXPECT_ANSWER_OK(h.call("sftp_rename", {{"sftpId", "k"}, {"oldPath", r("a")}, {"newPath", r("docs/a2")}}));
    EXPECT_EQ(read_file(remote / "docs/a2"), "a");
    EXPECT_EQ(h.call("sftp_rename", {{"sftpId", "k"}, {"oldPath", r("a")}, {"newPath", r("c")}})["err"],
              "Rename failed: No such file");
    // Delete does not recurse: a folder with something in it is refused. Once "docs/a2" is gone,
    // the same command removes the empty folder, so it serves files and folders alike.
    EXPECT_EQ(h.call("sftp_delete", {{"sftpId", "k"}, {"path", r("docs")}})["err"], "Delete failed: Failure");
    EXPECT_ANSWER_OK(h.call("sftp_delete", {{"sftpId", "k"}, {"path", r("docs/a2")}}));
    EXPECT_ANSWER_OK(h.call("sftp_delete", {{"sftpId", "k"}, {"path", r("docs")}}));
    EXPECT_FALSE(stdfs::exists(remote / "docs"));
    EXPECT_EQ(h.call("sftp_delete", {{"sftpId", "k"}, {"path", r("docs")}})["err"], "Delete failed: No such file");
    // Listing a plain file gives the same text as listing a missing path, because the server
    // reports "not a directory" with its "No such file" code.
    EXPECT_EQ(h.call("sftp_list", {{"sftpId", "k"}, {"path", r("b")}})["err"], "List failed: No such file");
    EXPECT_EQ(h.call("sftp_list", {{"sftpId", "k"}, {"path", r("none")}})["err"], "List failed: No such file");
    EXPECT_EQ(h.call("sftp_drives", {{"sftpId", "k"}})["ok"], Value::array());

    EXPECT_ANSWER_OK(h.call("sftp_disconnect", {{"sftpId", "k"}}));
    EXPECT_EQ(h.call("sftp_home", {{"sftpId", "k"}})["err"], "SFTP session k not found");
    auto log = this->log();
    EXPECT_TRUE(has_line(log, "[SFTP] [k] sftp_connect_with_host host:127.0.0.1 port:" + std::to_string(sshd.port()) +
                                  " user:" + sshd.user().name + " via:direct"));
    EXPECT_TRUE(has_line(log, "[SFTP] [k] connecting host:" + where() + " user:" + sshd.user().name + " via:direct"));
    EXPECT_TRUE(has_line(log, "[SFTP] [k] connected"));
    EXPECT_TRUE(has_line(log, "[SFTP] [k] sftp_connect_with_host ok"));
    // The six entries are docs, A, Zed, a, b and link; "." and ".." are not counted.
    EXPECT_TRUE(has_line(log, "[SFTP] [k] sftp_list ok count:6"));
    EXPECT_TRUE(has_line(log, "[SFTP] [k] sftp_rename failed error:Rename failed: No such file"));
    EXPECT_TRUE(has_line(log, "[SFTP] [k] sftp_delete failed path:" + r("docs") + " error:Delete failed: Failure"));
    EXPECT_TRUE(has_line(log, "[SFTP] [k] drives count:0"));
    EXPECT_TRUE(has_line(log, "[SFTP] [k] disconnected"));
}

// Each attempt uses an id of its own, so a failure can be checked afterwards for having left no
// session behind, and the log lines of the attempts can be told apart.
TEST_F(SftpCommands, PasswordAndKeyFilesAuthenticateAndRefusalsKeepTheirTexts) {
    auto& h = s.harness;
    const auto& user = sshd.user();
    auto pw = host_args("p");
    pw["password"] = user.password;
    EXPECT_EQ(h.call("sftp_connect_with_host", pw)["ok"], "p");
    EXPECT_EQ(h.call("sftp_home", {{"sftpId", "p"}})["ok"], user.home.string());

    // A key file under "~/" of the program's home.
    stdfs::create_directories(s.home / ".ssh");
    // The privateKeyPem argument takes either the key text or a path to a key file. The copy lies
    // under the harness's home, which is what "~/" has to stand for.
    stdfs::copy_file(key.private_path, s.home / ".ssh/id_test");
    auto by_file = host_args("f");
    by_file["privateKeyPem"] = "~/.ssh/id_test";
    EXPECT_EQ(h.call("sftp_connect_with_host", by_file)["ok"], "f");
    auto blank_lines = host_args("f2");
    // Blank lines and spaces ahead of the key's header must not make the text look like a file
    // path.
    blank_lines["privateKeyPem"] = "\n\n  " + key.private_text;
    EXPECT_EQ(h.call("sftp_connect_with_host", blank_lines)["ok"], "f2");

    auto wrong = host_args("w");
    wrong["password"] = "not-the-password";
    auto refused = h.call("sftp_connect_with_host", wrong)["err"].get<std::string>();
    // rfind with position 0 tests for a prefix. What follows the prefix is the reason for the
    // refusal, whose wording is not fixed here.
    EXPECT_EQ(refused.rfind("SFTP password auth failed: ", 0), 0u) << refused;

    // A key the server does not accept: the password is never tried.
    auto other = make_key_pair(keys.path(), "other", "ed25519");
    auto both = host_args("b");
    both["privateKeyPem"] = other.private_text;
    both["password"] = user.password;
    auto key_refused = h.call("sftp_connect_with_host", both)["err"].get<std::string>();
    EXPECT_EQ(key_refused.rfind("SFTP key auth failed: ", 0), 0u) << key_refused;

    EXPECT_EQ(h.call("sftp_connect_with_host", host_args("n"))["err"], "SFTP: no auth credentials available");
    auto missing = host_args("m");
    missing["privateKeyPem"] = "";
    EXPECT_EQ(h.call("sftp_connect_with_host", missing)["err"],
              "SFTP failed to read key file '': No such file or directory (os error 2)");
    // With the wrong passphrase the key cannot be decrypted, so the attempt ends at parsing,
    // whether or not the server would accept the key.
    auto locked = make_key_pair(keys.path(), "locked", "ed25519", 0, "right");
    auto bad_pass = host_args("x");
    bad_pass["privateKeyPem"] = locked.private_text;
    bad_pass["passphrase"] = "wrong";
    auto unparsed = h.call("sftp_connect_with_host", bad_pass)["err"].get<std::string>();
    EXPECT_EQ(unparsed.rfind("SFTP failed to parse private key: ", 0), 0u) << unparsed;
    bad_pass["passphrase"] = "right";
    // The server is told of the locked key only now, for the attempt with the right passphrase.
    // The fixture's own key is listed again so that it stays accepted.
    sshd.set_authorized_keys({key.public_line, locked.public_line});
    EXPECT_EQ(h.call("sftp_connect_with_host", bad_pass)["ok"], "x");

    // A failed connect registers no session. "x" is left out because its second attempt succeeded.
    for (auto id : {"w", "b", "n", "m"})
        EXPECT_EQ(h.call("sftp_home", {{"sftpId", id}})["err"], std::string("SFTP session ") + id + " not found");
    auto log = this->log();
    EXPECT_TRUE(has_line(log, "[SFTP] [w] sftp_connect_with_host failed error:SFTP password auth failed: "));
    EXPECT_TRUE(has_line(log, "[SFTP] [n] sftp_connect_with_host failed error:SFTP: no auth credentials available"));
    // Neither the accepted password, nor the refused one, nor the header of a key text may appear
    // in the log, after successful and failed connects alike.
    EXPECT_FALSE(has_line(log, user.password));
    EXPECT_FALSE(has_line(log, "not-the-password"));
    EXPECT_FALSE(has_line(log, "BEGIN OPENSSH PRIVATE KEY"));
}

// The order matters: the first connect has to succeed so that the server's key is known before the
// server returns with another one. The refusing proxy comes in between, while the key is still the
// old one.
TEST_F(SftpCommands, ThroughSocks5AndAChangedHostKey) {
    auto& h = s.harness;
    SshSocksProxy proxy(sshd, {key.public_line});
    ASSERT_EQ(proxy.start(), std::nullopt);
    const std::string via = "127.0.0.1:" + std::to_string(proxy.port());
    auto args = key_args("v");
    args["socks5Proxy"] = via;
    ASSERT_EQ(h.call("sftp_connect_with_host", args)["ok"], "v");
    write_file(remote / "through", "proxied");
    auto listed = h.call("sftp_list", {{"sftpId", "v"}, {"path", remote.string()}});
    ASSERT_EQ(listed["ok"].size(), 1u) << listed;
    EXPECT_EQ(listed["ok"][0]["filename"], "through");
    EXPECT_TRUE(has_line(log(), "[SFTP] [v] sftp_connect_with_host host:127.0.0.1 port:" + std::to_string(sshd.port()) +
                                    " user:" + sshd.user().name + " via:" + via));

    // A proxy that refuses the connection: no direct attempt follows.
    SocksScript refuse;
    refuse.reply_code = 5;
    ScriptedSocksServer refusing(refuse);
    // A new id keeps the attempt apart from the open session "v".
    args["sftpId"] = "r";
    args["socks5Proxy"] = "127.0.0.1:" + std::to_string(refusing.port());
    auto refused = h.call("sftp_connect_with_host", args)["err"].get<std::string>();
    EXPECT_EQ(
        refused.rfind(
            "SFTP SOCKS5 dial via 127.0.0.1:" + std::to_string(refusing.port()) + " to " + where() + " failed: ", 0),
        0u)
        << refused;
    // One request means that the dial was not repeated. Its port is the sshd's, so the proxy was
    // asked for the real destination.
    ASSERT_EQ(refusing.requests().size(), 1u);
    EXPECT_EQ(refusing.requests()[0].port, sshd.port());

    // The server comes back with another key: refused directly and through a (new) proxy.
    proxy.stop();
    ASSERT_EQ(sshd.restart_with_new_host_key(), std::nullopt);
    // In this test the server has been reached only through the proxy. The direct connect still
    // finds a differing key, so the key was remembered for the server's address and not for the
    // proxy's.
    auto direct = key_args("c");
    auto changed = h.call("sftp_connect_with_host", direct)["err"].get<std::string>();
    EXPECT_EQ(changed.rfind("SFTP TCP/SSH connect failed: HOST_KEY_CHANGED:", 0), 0u) << changed;
    // The number 17 is the length of "HOST_KEY_CHANGED:". Everything after that marker has to be
    // one strict JSON value holding the expected and the offered key.
    auto change = orv::json::parse_strict(changed.substr(changed.find("HOST_KEY_CHANGED:") + 17));
    ASSERT_TRUE(change) << changed;
    EXPECT_NE((*change)["expected"]["fingerprint"], (*change)["offered"]["fingerprint"]);

    // The first proxy's tunnel ran over a connection to the server before its restart, so a new
    // one is started against the returned server.
    SshSocksProxy proxy2(sshd, {key.public_line});
    ASSERT_EQ(proxy2.start(), std::nullopt);
    const std::string via2 = "127.0.0.1:" + std::to_string(proxy2.port());
    direct["socks5Proxy"] = via2;
    auto changed_via = h.call("sftp_connect_with_host", direct)["err"].get<std::string>();
    // The prefix differs from the direct case because the dial through the proxy has already
    // succeeded; what fails is the SSH handshake inside it.
    EXPECT_EQ(
        changed_via.rfind("SFTP SSH handshake (via " + via2 + ") to " + where() + " failed: HOST_KEY_CHANGED:", 0), 0u)
        << changed_via;
    EXPECT_EQ(h.call("sftp_home", {{"sftpId", "c"}})["err"], "SFTP session c not found");
}

// Goes through the ways a file panel's session can come about: refused without an SSH session,
// dialled from a connected session's parameters, reused, carried over a live terminal, and
// replaced once its connection is dead.
TEST_F(SftpCommands, TerminalSessionsAreReusedMultiplexedOrDialledFresh) {
    auto& h = s.harness;
    EXPECT_EQ(h.call("sftp_connect", {{"sshSessionId", "none"}})["err"], "SSH session not found");
    EXPECT_EQ(h.call("sftp_connect_if_needed", {{"sshSessionId", "none"}})["err"], "SSH session not found");

    // A connected (not yet live) SSH session: its parameters open connections of their own.
    Value ssh = {{"sessionId", "t1"},
                 {"host", "127.0.0.1"},
                 {"port", sshd.port()},
                 {"username", sshd.user().name},
                 {"privateKey", key.private_text}};
    ASSERT_ANSWER_OK(h.call("ssh_connect", ssh));
    EXPECT_EQ(h.call("sftp_connect", {{"sshSessionId", "t1"}})["ok"], "t1");
    EXPECT_EQ(h.call("sftp_connect", {{"sshSessionId", "t1"}})["ok"], "t1");
    EXPECT_EQ(h.call("sftp_connect_if_needed", {{"sshSessionId", "t1"}})["ok"], "t1");
    // "t2" goes straight to sftp_connect_if_needed without any SFTP entry. It finds no live
    // terminal to ride on and dials with the parameters ssh_connect left, which the "dialing
    // fresh" line below confirms.
    ssh["sessionId"] = "t2";
    ASSERT_ANSWER_OK(h.call("ssh_connect", ssh));
    EXPECT_EQ(h.call("sftp_connect_if_needed", {{"sshSessionId", "t2"}})["ok"], "t2");
    EXPECT_EQ(h.call("sftp_home", {{"sftpId", "t2"}})["ok"], sshd.user().home.string());

    // A live terminal tab: the file panel's session rides on its connection, without a new login.
    ASSERT_ANSWER_OK(h.call("terminal_stream_register", {{"channel", "__CHANNEL__:9"}}));
    Value start = {{"sessionId", "tab"},
                   {"host", "127.0.0.1"},
                   {"port", sshd.port()},
                   {"username", sshd.user().name},
                   {"privateKey", key.private_text},
                   {"cols", 80},
                   {"rows", 24}};
    ASSERT_ANSWER_OK(h.call("ssh_session_start", start));
    // The tab can carry another channel only once it is live. Asked earlier, the command could
    // fall back to a fresh dial, and the connection count below would change.
    auto shell_ready = [&] {
        for (const auto& e : h.terminal_events("tab"))
            if (e.value("event", "") == "ssh_shell_ready") return true;
        return false;
    };
    ASSERT_TRUE(h.wait_until(shell_ready, 20s));
    // Taken just before the file panel connects. A login of its own would add one server process,
    // so the unchanged count afterwards shows that the terminal's connection was shared.
    const auto connections = sshd.session_pids().size();
    auto multiplexed = h.call("sftp_connect_if_needed", {{"sshSessionId", "tab"}});
    EXPECT_EQ(multiplexed["ok"], "tab") << multiplexed;
    EXPECT_EQ(h.call("sftp_connect_if_needed", {{"sshSessionId", "tab"}})["ok"], "tab");
    EXPECT_EQ(sshd.session_pids().size(), connections);
    write_file(remote / "seen", "x");
    auto listed = h.call("sftp_list", {{"sftpId", "tab"}, {"path", remote.string()}});
    ASSERT_EQ(listed["ok"].size(), 1u) << listed;
    // Closing the file panel's session leaves the terminal running.
    EXPECT_ANSWER_OK(h.call("sftp_disconnect", {{"sftpId", "tab"}}));
    // A resize needs a running terminal, so its success shows that closing the SFTP session did
    // not close the shared connection. The connect after it shows that the terminal can be ridden
    // on again.
    EXPECT_ANSWER_OK(h.call("ssh_resize", {{"sessionId", "tab"}, {"cols", 100}, {"rows", 30}}));
    EXPECT_EQ(h.call("sftp_connect_if_needed", {{"sshSessionId", "tab"}})["ok"], "tab");

    auto log = this->log();
    EXPECT_TRUE(has_line(log, "[SFTP] [t1] sftp_connect ok"));
    EXPECT_TRUE(has_line(log, "[SFTP] [t1] sftp_connect_if_needed reuse"));
    EXPECT_TRUE(has_line(log, "[SFTP] [t2] no live SSH session to multiplex (Session not found: t2), dialing fresh"));
    // The newline at the end matters: without it, the text would also match a line that goes on
    // with "(multiplexed)", and this session has to have been dialled.
    EXPECT_TRUE(has_line(log, "[SFTP] [t2] sftp_connect_if_needed ok\n"));
    EXPECT_TRUE(
        has_line(log, "[SFTP] [none] no live SSH session to multiplex (Session not found: none), dialing fresh"));
    EXPECT_TRUE(has_line(log, "[SFTP] [tab] connected (multiplexed over terminal connection)"));
    EXPECT_TRUE(has_line(log, "[SFTP] [tab] sftp_connect_if_needed ok (multiplexed)"));
    EXPECT_TRUE(has_line(log, "[SFTP] [tab] sftp_connect_if_needed reuse"));
    // The unknown session is turned down with an error to the caller, but without a "failed" line
    // in the log.
    EXPECT_FALSE(has_line(log, "[SFTP] [none] sftp_connect_if_needed failed"));

    // The server goes away and comes back: the stale entry fails its probe and a fresh connection replaces it.
    sshd.stop();
    ASSERT_EQ(sshd.start(), std::nullopt);
    // The entry for "t1" still exists, but its connection died with the old server. The caller
    // gets a plain success and does not learn that the session was replaced.
    EXPECT_EQ(h.call("sftp_connect_if_needed", {{"sshSessionId", "t1"}})["ok"], "t1");
    EXPECT_EQ(h.call("sftp_home", {{"sftpId", "t1"}})["ok"], sshd.user().home.string());
    log = this->log();
    // The probe is a realpath request. The text ends after "I/O: " because the system's reason for
    // the broken connection can vary.
    EXPECT_TRUE(has_line(log, "[SFTP] [t1] sftp_connect_if_needed probe failed error:realpath failed: I/O: "));
    EXPECT_TRUE(has_line(log, "[SFTP] [t1] sftp_connect_if_needed stale entry, reconnecting"));
    EXPECT_TRUE(has_line(log, "[SFTP] [t1] disconnected"));
}

// At the real probe limit: a session whose server stops answering is replaced after 5 seconds.
TEST_F(SftpCommands, ASessionThatStopsAnsweringIsReplacedAfterTheProbeLimit) {
    auto& h = s.harness;
    Value ssh = {{"sessionId", "t3"},
                 {"host", "127.0.0.1"},
                 {"port", sshd.port()},
                 {"username", sshd.user().name},
                 {"privateKey", key.private_text}};
    ASSERT_ANSWER_OK(h.call("ssh_connect", ssh));
    // The processes are compared before and after the SFTP connect. Exactly one more means that
    // the last in the list is taken as the SFTP connection's, and stopping it leaves the SSH
    // session's own process alone.
    auto before = sshd.session_pids();
    ASSERT_EQ(h.call("sftp_connect", {{"sshSessionId", "t3"}})["ok"], "t3");
    auto after = sshd.session_pids();
    ASSERT_EQ(after.size(), before.size() + 1);
    const pid_t sftp_connection = after.back();
    // A stopped process keeps its socket open, so the client sees neither an error nor an end of
    // the stream. Only a time limit can reveal this state, unlike the restart in the previous
    // test, where the probe fails with an I/O error.
    SshdServer::signal_tree(sftp_connection, SIGSTOP);

    auto t0 = std::chrono::steady_clock::now();
    // The call gets 30 seconds, well over the probe's limit, so that the harness does not give up
    // before the replacement is made.
    auto replaced = h.call("sftp_connect_if_needed", {{"sshSessionId", "t3"}}, 30s);
    auto took = std::chrono::steady_clock::now() - t0;
    // SIGKILL also ends a stopped process. It is sent before the checks, so no stopped process is
    // left behind whichever of them fail.
    SshdServer::signal_tree(sftp_connection, SIGKILL);
    EXPECT_EQ(replaced["ok"], "t3") << replaced;
    // At least 5 seconds shows that the probe's whole limit was waited out. The upper bound leaves
    // 10 more for the fresh dial on a slow machine.
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(h.call("sftp_home", {{"sftpId", "t3"}})["ok"], sshd.user().home.string());
    auto log = this->log();
    EXPECT_TRUE(has_line(log, "[SFTP] [t3] sftp_connect_if_needed probe timed_out_secs:5"));
    EXPECT_TRUE(has_line(log, "[SFTP] [t3] sftp_connect_if_needed stale entry, reconnecting"));
    EXPECT_TRUE(has_line(log, "[SFTP] [t3] no live SSH session to multiplex (Session not found: t3), dialing fresh"));
}

TEST_F(SftpCommands, TransfersReportProgressAndCanBeCancelled) {
    auto& h = s.harness;
    ASSERT_EQ(h.call("sftp_connect_with_host", key_args("x"))["ok"], "x");
    // 3u << 20 is 3 MiB, or 3145728 bytes, which is also the total that each progress event of the
    // two transfers has to carry.
    const auto content = random_bytes(3u << 20, 7);
    const auto local = s.home / "up.bin";
    write_file(local, content);
    Value up = {{"taskId", "u1"}, {"sftpId", "x"}, {"localPath", "~/up.bin"}, {"remotePath", r("up.bin")}};
    ASSERT_ANSWER_OK(h.call("sftp_upload", up));
    EXPECT_EQ(read_file(remote / "up.bin"), content);
    auto ups = progress("u1");
    // The first and the last report are fixed: nothing done, then everything done. How many come
    // between them is left open.
    ASSERT_GE(ups.size(), 2u);
    EXPECT_EQ(ups.front(), ev("u1", "upload", 0, content.size()));
    EXPECT_EQ(ups.back(), ev("u1", "upload", content.size(), content.size()));

    Value down = {{"taskId", "d1"}, {"sftpId", "x"}, {"remotePath", r("up.bin")}, {"localPath", "~/down.bin"}};
    ASSERT_ANSWER_OK(h.call("sftp_download", down));
    EXPECT_EQ(read_file(s.home / "down.bin"), content);
    auto downs = progress("d1");
    ASSERT_GE(downs.size(), 2u);
    EXPECT_EQ(downs.front(), ev("d1", "download", 0, content.size()));
    EXPECT_EQ(downs.back(), ev("d1", "download", content.size(), content.size()));
    // Progress may repeat a value but never go back.
    for (std::size_t i = 1; i < downs.size(); ++i)
        EXPECT_LE(downs[i - 1]["transferred"].get<std::uint64_t>(), downs[i]["transferred"].get<std::uint64_t>());

    // Errors of either side.
    up["localPath"] = (s.home / "none").string();
    EXPECT_EQ(h.call("sftp_upload", up)["err"], "Failed to read local file: No such file or directory (os error 2)");
    // The good local path is put back before the remote one is spoilt, so each failure has a
    // single cause. Errors of the local side carry the operating system's number; those of the
    // server carry its SFTP text.
    up["localPath"] = local.string();
    up["remotePath"] = r("no/dir/x");
    EXPECT_EQ(h.call("sftp_upload", up)["err"], "Failed to create remote file: No such file");
    down["localPath"] = (s.home / "no/dir/x").string();
    EXPECT_EQ(h.call("sftp_download", down)["err"],
              "Failed to create local file: No such file or directory (os error 2)");
    down["localPath"] = (s.home / "left").string();
    down["remotePath"] = r("none");
    EXPECT_EQ(h.call("sftp_download", down)["err"], "Failed to open remote file: No such file");
    EXPECT_FALSE(stdfs::exists(s.home / "left")) << "a failed download creates nothing";

    // Large sparse files, cancelled once they have started: a download leaves nothing behind, an upload
    // what it wrote.
    const std::uint64_t big = 4ull << 30;
    { std::ofstream f(remote / "big.bin"); }
    // Growing an empty file to 4 GiB takes hardly any disk space, yet gives a transfer long enough
    // to be cancelled part-way.
    stdfs::resize_file(remote / "big.bin", big);
    own(remote / "big.bin");
    // send() returns without waiting for the answer, which leaves the test free to cancel while
    // the download runs.
    int id = h.send("sftp_download", {{"taskId", "d2"},
                                      {"sftpId", "x"},
                                      {"remotePath", r("big.bin")},
                                      {"localPath", (s.home / "big.part").string()}});
    // The first report is the one with 0 bytes, so a second one shows that the transfer is under
    // way.
    ASSERT_TRUE(h.wait_until([&] { return progress("d2").size() >= 2; }, 20s));
    EXPECT_ANSWER_OK(h.call("sftp_cancel_transfer", {{"taskId", "d2"}}));
    // The cancel call has its own answer, which only confirms the request. That the transfer
    // stopped is told by the answer to the download itself.
    EXPECT_EQ(h.answer(id, 20s)["err"], "cancelled");
    EXPECT_FALSE(stdfs::exists(s.home / "big.part"));
    // The total is 2^32 or 4294967296, one more than 32 bits can hold. A size cut to 32 bits would
    // be reported as 0.
    EXPECT_EQ(progress("d2").front(), ev("d2", "download", 0, big));

    { std::ofstream f(s.home / "big.src"); }
    stdfs::resize_file(s.home / "big.src", big);
    id = h.send(
        "sftp_upload",
        {{"taskId", "u2"}, {"sftpId", "x"}, {"localPath", (s.home / "big.src").string()}, {"remotePath", r("big.up")}});
    ASSERT_TRUE(h.wait_until([&] { return progress("u2").size() >= 2; }, 20s));
    EXPECT_ANSWER_OK(h.call("sftp_cancel_transfer", {{"taskId", "u2"}}));
    EXPECT_EQ(h.answer(id, 20s)["err"], "cancelled");
    // file_size throws for a missing file, so this line needs the partial upload to be there as
    // well as to be shorter than its source.
    EXPECT_LT(stdfs::file_size(remote / "big.up"), big);

    auto log = this->log();
    EXPECT_TRUE(has_line(log, "[SFTP] [x] sftp_upload task:u1 local:~/up.bin remote:" + r("up.bin")));
    EXPECT_TRUE(has_line(log, "[SFTP] [x] sftp_upload task:u1 ok"));
    EXPECT_TRUE(has_line(log, "[SFTP] [x] sftp_download task:d1 ok"));
    EXPECT_TRUE(has_line(log, "[SFTP] sftp_cancel_transfer task:d2"));
    EXPECT_TRUE(has_line(log, "[SFTP] cancel_transfer task:d2 signalled"));
    // The text stops after "at " because the number of bytes moved before the cancel took effect
    // differs from run to run.
    EXPECT_TRUE(has_line(log, "[SFTP] [x] download task:d2 cancelled at "));
    EXPECT_TRUE(has_line(log, "[SFTP] [x] sftp_download task:d2 failed error:cancelled"));
    EXPECT_TRUE(has_line(log, "[SFTP] [x] upload task:u2 cancelled at "));
    EXPECT_TRUE(has_line(log, "[SFTP] [x] sftp_upload task:u2 failed error:cancelled"));
}

// One local file with known content goes through a failed, a cancelled and a completed download.
// Until the completed one it has to keep its old content, and no temporary file may be left beside
// it.
TEST_F(SftpCommands, ADownloadReplacesAnExistingFileOnlyOnceComplete) {
    auto& h = s.harness;
    ASSERT_EQ(h.call("sftp_connect_with_host", key_args("x"))["ok"], "x");
    const auto target = s.home / "keep.bin";
    write_file(target, "precious");
    // Mode 0640 differs from the temporary file's 0600 and, under the common umask 022, from a new
    // file's 0644, so the later check can tell that the mode was carried over.
    stdfs::permissions(target, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
    write_file(remote / "secret", "secret");
    own(remote / "secret");
    // Mode 000 stops even the owner, as the account does not log in as root. The file is found but
    // cannot be opened, which is a different error from a missing one.
    stdfs::permissions(remote / "secret", stdfs::perms::none);
    const std::uint64_t big = 4ull << 30;
    { std::ofstream f(remote / "big.bin"); }
    stdfs::resize_file(remote / "big.bin", big);
    own(remote / "big.bin");

    struct Case {
        std::string remote_name;
        std::string error;
    } failures[] = {
        {"none", "Failed to open remote file: No such file"},
        {"secret", "Failed to open remote file: Permission denied"},
    };
    for (const auto& c : failures) {
        Value down = {{"taskId", "f"}, {"sftpId", "x"}, {"remotePath", r(c.remote_name)}, {"localPath", "~/keep.bin"}};
        EXPECT_EQ(h.call("sftp_download", down)["err"], c.error) << c.remote_name;
        EXPECT_EQ(read_file(target), "precious") << c.remote_name;
        EXPECT_TRUE(partials(s.home.path()).empty()) << c.remote_name;
    }

    // Cancelled part-way: the bytes went to a private sibling, which goes away with the download.
    int id = h.send("sftp_download",
                    {{"taskId", "c"}, {"sftpId", "x"}, {"remotePath", r("big.bin")}, {"localPath", target.string()}});
    ASSERT_TRUE(h.wait_until([&] { return progress("c").size() >= 2; }, 20s));
    // Looked at while the download is still running, the only time the temporary file can be seen.
    // It lies in the target's own folder under a hidden name made from the target's name.
    auto running = partials(s.home.path());
    ASSERT_EQ(running.size(), 1u);
    EXPECT_TRUE(running[0].starts_with(".keep.bin.ot-download-")) << running[0];
    // Only the owner may read the unfinished content, though the file to be replaced also lets its
    // group read.
    EXPECT_EQ(mode_of(s.home / running[0]), stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_ANSWER_OK(h.call("sftp_cancel_transfer", {{"taskId", "c"}}));
    EXPECT_EQ(h.answer(id, 20s)["err"], "cancelled");
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_TRUE(partials(s.home.path()).empty());

    // Complete: the new content replaces the file, which keeps its mode; a new file gets the usual one.
    const auto content = random_bytes(1u << 20, 3);
    write_file(remote / "new.bin", content);
    own(remote / "new.bin");
    Value down = {{"taskId", "ok"}, {"sftpId", "x"}, {"remotePath", r("new.bin")}, {"localPath", "~/keep.bin"}};
    ASSERT_ANSWER_OK(h.call("sftp_download", down));
    EXPECT_EQ(read_file(target), content);
    // The finished file has the old target's 0640, not the 0600 that its bytes were first written
    // under.
    EXPECT_EQ(mode_of(target), stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
    EXPECT_EQ(progress("ok").back(), ev("ok", "download", content.size(), content.size()));
    // Through a link, the file it points to is replaced and the link stays.
    write_file(s.home / "linked.bin", "old");
    stdfs::create_symlink("linked.bin", s.home / "link.bin");
    down["localPath"] = "~/link.bin";
    ASSERT_ANSWER_OK(h.call("sftp_download", down));
    EXPECT_TRUE(stdfs::is_symlink(s.home / "link.bin"));
    EXPECT_EQ(read_file(s.home / "linked.bin"), content);
    down["localPath"] = "~/fresh.bin";
    ASSERT_ANSWER_OK(h.call("sftp_download", down));
    EXPECT_EQ(read_file(s.home / "fresh.bin"), content);
    // The umask can be read only by setting it, so it is set to 0 and put back at once. The
    // harness, started by this process, inherits it, which lets the test work out a new file's
    // mode: with 022, 0666 & ~022 gives 0644.
    auto mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(s.home / "fresh.bin"), static_cast<stdfs::perms>(0666 & ~mask));
    EXPECT_TRUE(partials(s.home.path()).empty());
}

// Told not to replace, a download keeps a local file of its name, whenever that file appeared: the core does not
// look before it starts, so a file there from the start stands for one that came while the bytes arrived.
TEST_F(SftpCommands, ADownloadNotToReplaceKeepsALocalFileOfItsName) {
    auto& h = s.harness;
    ASSERT_EQ(h.call("sftp_connect_with_host", key_args("x"))["ok"], "x");
    const auto content = random_bytes(1u << 20, 5);
    write_file(remote / "new.bin", content);
    own(remote / "new.bin");
    write_file(s.home / "mine.txt", "edited here");
    write_file(s.home / "pointed.txt", "edited too");
    stdfs::create_symlink("pointed.txt", s.home / "link.txt");

    // One download and what has to be on disk after it. `kept` is the file whose content is
    // checked: for a link this is the file it points to, and for a download that lands it is the
    // target itself.
    struct Case {
        std::string local;
        // Without a value the argument is left out of the call, which tests the default: an
        // existing file is replaced.
        std::optional<bool> replace;
        std::string error;  // empty: the download lands
        stdfs::path kept;
        std::string kept_content;
    } cases[] = {
        {"~/mine.txt", false, "Local file already exists: " + (s.home / "mine.txt").string(), s.home / "mine.txt",
         "edited here"},
        {"~/link.txt", false, "Local file already exists: " + (s.home / "pointed.txt").string(), s.home / "pointed.txt",
         "edited too"},
        {"~/fresh.txt", false, "", s.home / "fresh.txt", content},
        {"~/mine.txt", true, "", s.home / "mine.txt", content},
        {"~/pointed.txt", std::nullopt, "", s.home / "pointed.txt", content},
    };
    // The order matters, as the cases share files: mine.txt and pointed.txt are first refused with
    // their old content intact, and replaced only by later cases. The refusal through link.txt
    // names pointed.txt, so the link is resolved before the check.
    for (const auto& c : cases) {
        Value down = {{"taskId", "n"}, {"sftpId", "x"}, {"remotePath", r("new.bin")}, {"localPath", c.local}};
        if (c.replace) down["replace"] = *c.replace;
        auto answer = h.call("sftp_download", down);
        if (c.error.empty())
            EXPECT_ANSWER_OK(answer) << c.local;
        else
            EXPECT_EQ(answer["err"], c.error) << c.local;
        EXPECT_EQ(read_file(c.kept), c.kept_content) << c.local;
        // A refused download has already fetched its bytes into a temporary file by the time the
        // name turns out to be taken, so that file has to be removed on this road too.
        EXPECT_TRUE(partials(s.home.path()).empty()) << c.local;
    }
    // The link itself was neither replaced nor removed, though its target was refused once and
    // later overwritten by its own name.
    EXPECT_TRUE(stdfs::is_symlink(s.home / "link.txt"));
}
