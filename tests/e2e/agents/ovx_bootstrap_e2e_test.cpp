// Tmux session records that start coding agents, end to end: the signed-in program against the stand-in web
// service and the stand-in command-line tool, a real sshd whose ForceCommand records each exec's command line
// and standard input before running it, and a local terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "support/answers.hpp"
#include "support/dev_service.hpp"
#include "support/process.hpp"
#include "support/remote_home.hpp"
#include "support/sshd_server.hpp"
#include "support/text_count.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kOpencodeMarker = "__ORVTERM_OVX_OPENCODE_CONFIG__";

// One exec the host received: its command line and what came on standard input.
struct Exec {
    std::string command;
    std::string input;
};

class AgentBootstrap : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
        SshTestUser user;
        ASSERT_EQ(ensure_test_user(user), std::nullopt);
        remote = std::make_unique<RemoteHome>(user);
        rec = remote->path.parent_path() / "rec";
        std::filesystem::create_directories(rec);
        ::chmod(rec.c_str(), 0777);
        const auto force = remote->path.parent_path() / "force.sh";
        write_file(force,
                   "#!/bin/sh\n"
                   "[ -n \"$SSH_ORIGINAL_COMMAND\" ] || exec /bin/sh\n"
                   "n=" +
                       (rec / "$(date +%s%N)").string() +
                       "\n"
                       "printf '%s' \"$SSH_ORIGINAL_COMMAND\" >\"$n.cmd\"\n"
                       "cat >\"$n.in\"\n"
                       "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\" <\"$n.in\"\n");
        ::chmod(force.c_str(), 0755);
        auto o = own_home_options(*remote, false);
        o.extra_config.push_back("ForceCommand " + force.string());
        sshd = std::make_unique<SshdServer>(o);
        ASSERT_EQ(sshd->start(), std::nullopt);
        svc = std::make_unique<DevService>(dir);
        auto env = svc->env();
        env["ORVTERMINAL_RESOURCE_DIR"] = (std::filesystem::path(ORV_INVOKE_PATH).parent_path() / "resources").string();
        env["OVX_STANDIN_LOG"] = (dir.path() / "tool-runs").string();
        env["OVX_STANDIN_REVOKE"] = revoke_file().string();
        env["OVX_STANDIN_FAIL"] = (dir.path() / "tool-fails").string();
        harness = std::make_unique<InvokeDriver>(home, env);
        ASSERT_TRUE(sign_in(*harness, *svc));
        // Nothing is revoked unless a test says so.
        write_file(revoke_file(), "none");
    }

    std::filesystem::path revoke_file() const { return dir.path() / "revoked-key"; }
    std::vector<std::string> tool_runs() const { return split_lines(read_file(dir.path() / "tool-runs")); }
    std::string log() const { return read_log(home.path() / ".local/share/orvantix-terminal/logs/app.log"); }

    void save_records(const Value& records) {
        auto r = harness->call("settings_set", {{"key", "tmux_sessions_v1"}, {"value", records.dump()}});
        ASSERT_TRUE(r.contains("ok")) << r;
    }
    static Value record(const std::string& id, const Value& flags) {
        Value r = {{"id", id}, {"name", id}, {"tmux_name", "ot-" + id}, {"host_id", "host-1"}};
        r.update(flags);
        return r;
    }

    // Starts an SSH session for the record and waits until the startup command's echo shows.
    std::string run_session(const std::string& sid, const std::string& record_id, const std::string& script,
                            const std::string& host_os = "linux", const std::string& shown = "START-3") {
        Value args = {{"sessionId", sid},
                      {"host", "127.0.0.1"},
                      {"port", sshd->port()},
                      {"username", sshd->user().name},
                      {"password", sshd->user().password},
                      {"cols", 100},
                      {"rows", 30},
                      {"hostOs", host_os},
                      {"bootstrapScript", script},
                      {"bootstrapRecordId", record_id},
                      {"bootstrapRecordHostId", "host-1"},
                      {"startupCommand", "echo START-$((1+2))"}};
        EXPECT_ANSWER_OK(harness->call("ssh_session_start", args));
        EXPECT_TRUE(harness->wait_until(
            [&] { return harness->text_of(sid, "ssh_data").find(shown) != std::string::npos; }, 60s))
            << harness->text_of(sid, "ssh_data");
        auto text = harness->text_of(sid, "ssh_data");
        harness->call("ssh_session_stop", {{"sessionId", sid}});
        return text;
    }

    // The execs the host received so far, oldest first.
    std::vector<Exec> execs() const {
        std::vector<std::filesystem::path> names;
        for (auto& e : std::filesystem::directory_iterator(rec))
            if (e.path().extension() == ".cmd") names.push_back(e.path());
        std::sort(names.begin(), names.end());
        std::vector<Exec> out;
        for (auto& n : names) {
            auto input = n;
            out.push_back({read_file(n), read_file(input.replace_extension(".in"))});
        }
        return out;
    }
    void forget_execs() {
        for (auto& e : std::filesystem::directory_iterator(rec)) std::filesystem::remove(e.path());
    }

    TempDir dir;
    TempDir home;
    std::unique_ptr<RemoteHome> remote;
    std::filesystem::path rec;
    std::unique_ptr<SshdServer> sshd;
    std::unique_ptr<DevService> svc;
    std::unique_ptr<InvokeDriver> harness;
};

// The key and base URL of a tool run line "<command> <key> <base>".
std::pair<std::string, std::string> key_and_base(const std::string& line) {
    auto a = line.find(' ');
    auto b = line.find(' ', a + 1);
    return {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
}

std::size_t at(const std::string& text, std::string_view what) {
    auto p = text.find(what);
    EXPECT_NE(p, std::string::npos) << what << " in " << text;
    return p;
}

TEST_F(AgentBootstrap, AConsentingRecordsScriptReachesTheHostWithTheToolsConfigurationThenTheStartupCommand) {
    save_records(Value::array({record("rec-oc", {{"ovx_auth", true}, {"launch_opencode", true}})}));
    const std::string script = "printf '%s' '" + std::string(kOpencodeMarker) +
                               "' >\"$HOME/opencode.json\"\npi='__ORVTERM_OVX_PI_MODELS__'\necho BOOT-DONE\n";
    const auto text = run_session("oc-session-1", "rec-oc", script);
    const auto refreshing = at(text, "\x1b[2m[OrvTerminal] refreshing Orvantix credentials...\x1b[0m");
    const auto preparing = at(text, "[OrvTerminal] preparing tmux session...");
    const auto boot = at(text, "BOOT-DONE");
    EXPECT_LT(refreshing, preparing);
    EXPECT_LT(preparing, boot);
    EXPECT_LT(boot, at(text, "START-3"));
    EXPECT_EQ(text.find("Orvantix credentials unavailable"), std::string::npos);

    const auto runs = tool_runs();
    ASSERT_EQ(runs.size(), 1u);
    auto [key, base] = key_and_base(runs[0]);
    EXPECT_EQ(key.rfind("ovx_", 0), 0u) << runs[0];
    const std::string config = R"({"provider":{"orvantix":{"npm":"@ai-sdk/openai-compatible","options":{"apiKey":")" +
                               key + R"(","baseURL":")" + base + R"(/api/llm_proxy/v1"}}}})";
    auto got = execs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, "sh -s");
    EXPECT_EQ(got[0].input, "printf '%s' '" + config + "' >\"$HOME/opencode.json\"\npi='{}'\necho BOOT-DONE\n");
    EXPECT_EQ(read_file(remote->path / "opencode.json"), config);
    const auto l = log();
    EXPECT_NE(l.find("[OvxBootstrap] [oc-sessi] ovx config substituted record:rec-oc agent:Opencode"),
              std::string::npos);
    EXPECT_NE(l.find("[SessionMgr] [oc-sessi] bootstrap script start bytes:" + std::to_string(got[0].input.size())),
              std::string::npos);
    EXPECT_NE(l.find("[SessionMgr] [oc-sessi] bootstrap script ok"), std::string::npos);
    EXPECT_EQ(l.find(key), std::string::npos) << "the key must not be logged";

    // A second launch of the account within the window: the tool does not run again, the cache answers.
    forget_execs();
    run_session("oc-session-2", "rec-oc", script);
    EXPECT_EQ(tool_runs().size(), 1u);
    got = execs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].input.find(config), std::string::npos);
    EXPECT_NE(log().find("session_id:oc-sessi server config revalidated within coalesce window — reusing cache"),
              std::string::npos);
    // The account's cache keeps the providers without the key.
    std::string cache;
    for (auto& e : std::filesystem::recursive_directory_iterator(home.path() / ".local/share/orvantix-terminal/users"))
        if (e.path().filename() == "opencode-server-config.json") cache = read_file(e.path());
    EXPECT_NE(cache.find("\"apiKey\": \"\""), std::string::npos) << cache;
    EXPECT_EQ(cache.find(key), std::string::npos);
}

TEST_F(AgentBootstrap, ARecordWithoutConsentGetsEmptyDocumentsAndTheConsentNotice) {
    save_records(Value::array({record("rec-no", {{"launch_opencode", true}}),
                               record("rec-codex", {{"ovx_auth", true}, {"launch_codex", true}})}));
    for (const std::string id : {"rec-no", "rec-codex", "rec-missing"}) {
        forget_execs();
        const auto text = run_session("nc-" + id, id, "echo '" + std::string(kOpencodeMarker) + "'\n");
        EXPECT_NE(
            text.find("[OrvTerminal] Orvantix authorization is off for this session - skipping credential refresh"),
            std::string::npos)
            << id;
        auto got = execs();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].input, "echo '{}'\n");
        EXPECT_NE(log().find("ovx config delivery skipped reason:consent_absent record:" + id), std::string::npos);
    }
    EXPECT_TRUE(tool_runs().empty());
}

TEST_F(AgentBootstrap, APiRecordReadsTheHostsFilesWithTheProbesAndARevokedKeyIsReMintedOnce) {
    std::filesystem::create_directories(remote->path / ".pi/agent");
    write_file(remote->path / ".pi/agent/models.json",
               R"({"providers":{"mine":{"url":"http://local"}},"theme":"dark"})");
    for (const auto* p : {".pi", ".pi/agent", ".pi/agent/models.json"})
        ASSERT_EQ(::chown((remote->path / p).c_str(), sshd->user().uid, sshd->user().gid), 0);
    std::filesystem::remove(revoke_file());  // the first key the tool sees is the revoked one
    save_records(Value::array({record("rec-pi", {{"ovx_auth", true}, {"launch_pi", true}})}));
    const std::string script =
        "printf '%s' '__ORVTERM_OVX_PI_MODELS__' >\"$HOME/.pi/agent/models.json\"\n"
        "printf '%s' '__ORVTERM_OVX_PI_SETTINGS__' >\"$HOME/.pi/agent/settings.json\"\n"
        "echo \"oc=__ORVTERM_OVX_OPENCODE_CONFIG__\"\n";
    const auto text = run_session("pi-session", "rec-pi", script);
    EXPECT_NE(text.find("refreshing Orvantix credentials"), std::string::npos);
    EXPECT_EQ(text.find("credentials unavailable"), std::string::npos) << text;
    EXPECT_NE(text.find("oc={}"), std::string::npos) << text;

    const auto runs = tool_runs();
    ASSERT_EQ(runs.size(), 2u);
    const auto revoked = key_and_base(runs[0]).first;
    const auto fresh = key_and_base(runs[1]).first;
    EXPECT_EQ(read_file(revoke_file()), revoked);
    EXPECT_NE(fresh, revoked);
    EXPECT_EQ(runs[1].rfind("init-pi ", 0), 0u);
    const auto l = log();
    EXPECT_EQ(count_of(l, "ovx key rejected, re-minting once"), 1u);
    EXPECT_NE(l.find("[OvxBootstrap] [pi-sessi] ovx pi config substituted record:rec-pi"), std::string::npos);

    auto got = execs();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].command, "sh -s");
    EXPECT_EQ(got[0].input, R"(f="$HOME/.pi/agent/models.json"; [ -e "$f" ] || exit 3; cat "$f" 2>/dev/null)");
    EXPECT_EQ(got[1].input, R"(f="$HOME/.pi/agent/settings.json"; [ -e "$f" ] || exit 3; cat "$f" 2>/dev/null)");
    EXPECT_EQ(got[2].command, "sh -s");
    const auto base = key_and_base(runs[1]).second;
    const std::string models = R"({"providers":{"mine":{"url":"http://local"},"orvantix":{"api":"openai-completions",)"
                               R"("apiKey":")" +
                               fresh + R"(","baseUrl":")" + base +
                               R"(/api/llm_proxy/v1"}},)"
                               R"("theme":"dark"})";
    EXPECT_EQ(read_file(remote->path / ".pi/agent/models.json"), models);
    EXPECT_EQ(read_file(remote->path / ".pi/agent/settings.json"), R"({"defaultProvider":"orvantix"})");
}

TEST_F(AgentBootstrap, AFailedRunStartsOneBackgroundRefreshAndALocalTerminalPreparesWithThisMachine) {
    write_file(dir.path() / "tool-fails", "");
    save_records(Value::array({record("rec-oc", {{"ovx_auth", true}, {"launch_opencode", true}}),
                               record("rec-pi", {{"ovx_auth", true}, {"launch_pi", true}})}));
    const auto text = run_session("fail-session", "rec-oc", "echo 'cfg=" + std::string(kOpencodeMarker) + "'\n");
    EXPECT_NE(text.find("[OrvTerminal] Orvantix credentials unavailable - opencode starts without them (sign in and "
                        "reconnect to fix)"),
              std::string::npos);
    ASSERT_TRUE(harness->wait_until([&] { return log().find("session_id:bg-refresh") != std::string::npos; }, 60s));
    EXPECT_EQ(tool_runs().size(), 2u);
    EXPECT_NE(log().find("[OvxBootstrap] [fail-ses] ovx catalog unavailable for bootstrap record:rec-oc"),
              std::string::npos);

    // A local terminal of a pi record: the tool's documents merged into this machine's files under HOME.
    std::filesystem::remove(dir.path() / "tool-fails");
    std::filesystem::create_directories(home.path() / ".pi/agent");
    write_file(home.path() / ".pi/agent/settings.json", R"({"theme":"light","defaultProvider":"mine"})");
    Value args = {{"sessionId", "local-pi"},
                  {"cols", 100},
                  {"rows", 30},
                  {"shell", "/bin/sh"},
                  {"bootstrapScript", "printf '%s\\n' '__ORVTERM_OVX_PI_SETTINGS__' > \"$HOME/merged.json\""},
                  {"bootstrapRecordId", "rec-pi"},
                  {"bootstrapRecordHostId", "host-1"},
                  {"startupCommand", "echo LOCAL-$((4+4))"}};
    EXPECT_TRUE(harness->call("pty_spawn", args).contains("ok"));
    ASSERT_TRUE(harness->wait_text("local-pi", "LOCAL-8\r\n", 60s)) << harness->text_of("local-pi");
    EXPECT_EQ(read_file(home.path() / "merged.json"), "{\"defaultProvider\":\"orvantix\",\"theme\":\"light\"}\n");
    // Only pi markers: no credentials refresh notice.
    EXPECT_EQ(harness->text_of("local-pi").find("refreshing Orvantix credentials"), std::string::npos);
    EXPECT_NE(log().find("[OvxBootstrap] [local-pi] ovx pi config substituted record:rec-pi"), std::string::npos);
    harness->call("pty_kill", {{"sessionId", "local-pi"}});
}

TEST_F(AgentBootstrap, HostFilesThatCannotBeReadOrAreTooLargeLeaveThePiMarkersEmpty) {
    save_records(Value::array({record("rec-pi", {{"ovx_auth", true}, {"launch_pi", true}})}));
    std::filesystem::create_directories(remote->path / ".pi/agent");
    const auto models = remote->path / ".pi/agent/models.json";
    write_file(models, "{}");
    ::chmod(models.c_str(), 0);  // root's file: the test account's cat fails
    const std::string script = "echo 'm=__ORVTERM_OVX_PI_MODELS__'\n";
    auto text = run_session("unread-pi", "rec-pi", script);
    EXPECT_NE(
        text.find("[OrvTerminal] Orvantix credentials unavailable - pi starts without them (sign in and reconnect to "
                  "fix)"),
        std::string::npos);
    EXPECT_NE(
        log().find("[OvxBootstrap] [unread-p] ovx pi config read failed record:rec-pi error:read exit_status:Some(1)"),
        std::string::npos);
    auto got = execs();
    ASSERT_EQ(got.size(), 2u);  // the settings file is not probed after the models error
    EXPECT_EQ(got[1].input, "echo 'm={}'\n");

    forget_execs();
    write_file(models, "{\"pad\":\"" + std::string(524288, 'x') + "\"}");
    ::chmod(models.c_str(), 0644);
    text = run_session("large-pi", "rec-pi", script);
    EXPECT_NE(log().find("[OvxBootstrap] [large-pi] ovx pi config read failed record:rec-pi error:exec_script output "
                         "exceeded cap:524288"),
              std::string::npos);
    EXPECT_NE(text.find("START-3"), std::string::npos);
}

TEST_F(AgentBootstrap, AWindowsHostGetsPowerShellReadingTheScriptFromStandardInput) {
    save_records(Value::array({record("rec-pi", {{"ovx_auth", true}, {"launch_pi", true}})}));
    // The startup command is typed after the bootstrap (here into a POSIX shell, behind the Windows clear-line
    // key, so only its echo shows).
    const auto text = run_session("win-host", "rec-pi", "Write-Output '__ORVTERM_OVX_PI_MODELS__'\n",
                                  "Windows Server 2022", "START-$((1+2))");
    auto got = execs();
    ASSERT_EQ(got.size(), 2u);
    const std::string prefix = "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand ";
    for (const auto& e : got) {
        ASSERT_EQ(e.command.size(), 218u) << e.command;
        EXPECT_EQ(e.command.substr(0, prefix.size()), prefix);
    }
    // The encoded command, decoded: UTF-16LE of the reader of standard input.
    ProcessOptions o;
    o.args = {"-d"};
    o.input = got[0].command.substr(prefix.size());
    auto decoded = run_process("/usr/bin/base64", o);
    ASSERT_EQ(decoded.exit_code, 0);
    std::string reader;
    for (std::size_t i = 0; i < decoded.out.size(); i += 2) reader += decoded.out[i];
    EXPECT_EQ(reader, "& ([scriptblock]::Create([Console]::In.ReadToEnd()))");
    // This host has no PowerShell: the models probe fails, the pi markers stay empty, and the bootstrap fails
    // without holding up the startup command.
    EXPECT_EQ(split_lines(got[0].input),
              (std::vector<std::string>{"$f = Join-Path $env:USERPROFILE '.pi\\agent\\models.json'",
                                        "if (-not (Test-Path -LiteralPath $f)) { exit 3 }",
                                        "try { $b = [IO.File]::ReadAllBytes($f); $o = [Console]::OpenStandardOutput(); "
                                        "$o.Write($b, 0, $b.Length); $o.Flush(); exit 0 } catch { exit 1 }"}));
    EXPECT_EQ(got[1].input, "Write-Output '{}'\n");
    EXPECT_NE(log().find("error:read exit_status:Some(127)"), std::string::npos);
    EXPECT_NE(log().find("[SessionMgr] [win-host] bootstrap script failed exit:127"), std::string::npos);
    EXPECT_LT(at(text, "[OrvTerminal] session bootstrap failed - attaching anyway (details in app logs)"),
              at(text, "START-$((1+2))"));
}

}  // namespace
