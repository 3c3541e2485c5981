#include <gtest/gtest.h>

#include <thread>

#include "support/invoke_driver.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/text_count.hpp"

using orv::json::Value;
using orv::testing::InvokeDriver;
using orv::testing::TempDir;
using namespace std::chrono_literals;
using orv::testing::bytes_of;
using orv::testing::count_of;

namespace {

std::string app_log(const TempDir& home) {
    return orv::testing::read_log(home.path() / ".local/share/orvantix-terminal/logs/app.log");
}

const Value kOk = Value{{"ok", nullptr}};

Value ok_null(const Value& answer) {
    Value v = answer;
    v.erase("id");
    return v;
}

void sign_in(InvokeDriver& d) { ASSERT_EQ(ok_null(d.call("auth_set_session", {{"sessionId", "e2e-session-1"}})), kOk); }

Value shell_args(const std::string& id) {
    return {{"sessionId", id}, {"cols", 100}, {"rows", 30}, {"shell", "/bin/sh"}};
}

}  // namespace

TEST(LocalTerminal, SpawnNeedsASignedInAccount) {
    TempDir home;
    InvokeDriver d(home);
    EXPECT_EQ(d.call("pty_spawn", shell_args("x"))["err"], "Not authenticated");
    EXPECT_EQ(d.call("pty_spawn", {{"sessionId", "x"}, {"rows", 30}})["err"],
              "invalid args `cols` for command `pty_spawn`: command pty_spawn missing required key cols");
}

TEST(LocalTerminal, AShellTabWorksEndToEnd) {
    TempDir home;
    {
        InvokeDriver d(home);
        sign_in(d);
        auto args = shell_args("t1");
        args["extraEnv"] = {{"ORV_E2E", "extra value"}};
        args["bootstrapScript"] = "echo boot-$((3*3))";
        args["startupCommand"] = "echo start-$((20+1))";
        ASSERT_EQ(ok_null(d.call("pty_spawn", args)), kOk);
        ASSERT_TRUE(d.wait_text("t1", "start-21\r\n")) << d.text_of("t1");
        auto t = d.text_of("t1");
        auto notice = t.find("\x1b[2m[OrvTerminal] preparing tmux session...\x1b[0m");
        auto boot = t.find("boot-9\r\n");
        ASSERT_NE(notice, std::string::npos);
        ASSERT_NE(boot, std::string::npos);
        EXPECT_LT(notice, boot);
        EXPECT_LT(boot, t.find("start-21\r\n"));

        ASSERT_EQ(ok_null(d.call("pty_write", {{"sessionId", "t1"},
                                               {"data", bytes_of("stty size; echo T=$TERM C=$COLORTERM "
                                                                 "P=$TERM_PROGRAM E=$ORV_E2E\n")}})),
                  kOk);
        ASSERT_TRUE(d.wait_text("t1", "30 100\r\n")) << d.text_of("t1");
        ASSERT_TRUE(d.wait_text("t1", "T=xterm-256color C=truecolor P=OrvTerminal E=extra value"));

        ASSERT_EQ(ok_null(d.call("pty_resize", {{"sessionId", "t1"}, {"cols", 120}, {"rows", 40}})), kOk);
        d.call("pty_write", {{"sessionId", "t1"}, {"data", bytes_of("stty size; cd /tmp; echo in-$((1+1))\n")}});
        ASSERT_TRUE(d.wait_text("t1", "40 120\r\n"));
        ASSERT_TRUE(d.wait_text("t1", "in-2"));
        EXPECT_EQ(d.call("pty_get_cwd", {{"sessionId", "t1"}})["ok"], "/tmp");
        EXPECT_EQ(count_of(d.text_of("t1"), "start-21\r\n"), 1u);

        ASSERT_EQ(ok_null(d.call("pty_kill", {{"sessionId", "t1"}})), kOk);
        ASSERT_TRUE(d.wait_until([&] { return d.exit_event("t1").has_value(); }, 10s));
        EXPECT_EQ(*d.exit_event("t1"), (Value{{"event", "pty_exit"}, {"sessionId", "t1"}, {"code", 0}}));
        EXPECT_EQ(d.call("pty_kill", {{"sessionId", "t1"}})["err"], "No PTY session found session_id:t1");
        EXPECT_EQ(d.call("pty_write", {{"sessionId", "t1"}, {"data", bytes_of("x")}})["err"],
                  "No PTY session found session_id:t1");
        EXPECT_EQ(ok_null(d.call("pty_get_cwd", {{"sessionId", "t1"}})), kOk);
        // The log is written in the background: wait for the reaper's line while the program still runs.
        EXPECT_TRUE(d.wait_until(
            [&] { return app_log(home).find("[PTY] [t1] child reaped status:") != std::string::npos; }, 10s));
        d.close_input();
        ASSERT_TRUE(d.wait_exit(20s));
        EXPECT_EQ(d.exit_code(), 0);
    }
    auto log = app_log(home);
    EXPECT_NE(log.find("[PTY] [t1] pty_spawn cols:100 rows:30 cwd:None extra_env_keys:1 startup_command:true "
                       "bootstrap_bytes:18 bootstrap_record:none args:0"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[PTY] [t1] pty_spawn ok"), std::string::npos);
    EXPECT_NE(log.find("[PTY] [t1] local bootstrap ok"), std::string::npos);
    EXPECT_NE(log.find("[PTY] [t1] pty_kill ok"), std::string::npos);
}

TEST(LocalTerminal, AShellThatExitsReportsTheEndAndCanStillBeKilled) {
    TempDir home;
    InvokeDriver d(home);
    sign_in(d);
    ASSERT_EQ(ok_null(d.call("pty_spawn", shell_args("ex"))), kOk);
    d.call("pty_write", {{"sessionId", "ex"}, {"data", bytes_of("exit 7\n")}});
    ASSERT_TRUE(d.wait_until([&] { return d.exit_event("ex").has_value(); }, 10s));
    EXPECT_EQ((*d.exit_event("ex"))["code"], 0);  // the end of the output, not the shell's status
    EXPECT_EQ(ok_null(d.call("pty_kill", {{"sessionId", "ex"}})), kOk);
}

TEST(LocalTerminal, SealedBodiesAreRefusedAndNeverTyped) {
    TempDir home;
    InvokeDriver d(home);
    sign_in(d);
    auto args = shell_args("v");
    args["startupCommand"] = " \tvault:v2:c2VhbGVk";
    EXPECT_EQ(d.call("pty_spawn", args)["err"], "COMMAND_BODY_UNAVAILABLE");
    args.erase("startupCommand");
    args["bootstrapScript"] = "vault:AES256:c2VhbGVk";
    EXPECT_EQ(d.call("pty_spawn", args)["err"], "COMMAND_BODY_UNAVAILABLE");
    EXPECT_EQ(d.call("pty_write", {{"sessionId", "v"}, {"data", bytes_of("x")}})["err"],
              "No PTY session found session_id:v");

    ASSERT_EQ(ok_null(d.call("pty_spawn", shell_args("v"))), kOk);
    EXPECT_EQ(d.call("pty_write", {{"sessionId", "v"}, {"data", bytes_of("\nvault:v2:c2VhbGVk\n")}})["err"],
              "COMMAND_BODY_UNAVAILABLE");
    d.call("pty_write", {{"sessionId", "v"}, {"data", bytes_of("echo done-$((2*2))\n")}});
    ASSERT_TRUE(d.wait_text("v", "done-4"));
    EXPECT_EQ(d.text_of("v").find("c2VhbGVk"), std::string::npos);
}

TEST(LocalTerminal, ARegisteredChannelCarriesTheOutput) {
    TempDir home;
    InvokeDriver d(home);
    sign_in(d);
    EXPECT_EQ(d.call("terminal_stream_register", {{"channel", "not a channel"}})["err"],
              "invalid args `channel` for command `terminal_stream_register`: invalid value: string \"not a "
              "channel\", expected a channel");
    ASSERT_EQ(ok_null(d.call("terminal_stream_register", {{"channel", "__CHANNEL__:77"}})), kOk);
    ASSERT_EQ(ok_null(d.call("pty_spawn", shell_args("c"))), kOk);
    d.call("pty_write", {{"sessionId", "c"}, {"data", bytes_of("echo via-$((7*6))\n")}});
    ASSERT_TRUE(d.wait_text("c", "via-42"));
    for (const auto& line : d.lines()) {
        if (line.contains("event")) {
            EXPECT_NE(line["event"], "pty_data") << line.dump();
        }
    }
    bool on_channel = false;
    for (const auto& line : d.lines())
        if (line.contains("channel") && line["channel"] == 77 && line["message"]["event"] == "pty_data")
            on_channel = true;
    EXPECT_TRUE(on_channel);
}

TEST(LocalTerminal, APausedSessionResumesOnRequestOrAfterTenSeconds) {
    TempDir home;
    {
        InvokeDriver d(home);
        sign_in(d);
        ASSERT_EQ(ok_null(d.call("pty_spawn", shell_args("p"))), kOk);
        d.call("pty_write", {{"sessionId", "p"}, {"data", bytes_of("echo up-$((1+1))\n")}});
        ASSERT_TRUE(d.wait_text("p", "up-2"));

        ASSERT_EQ(ok_null(d.call("terminal_flow_set_paused", {{"sessionId", "p"}, {"paused", true}})), kOk);
        d.call("pty_write", {{"sessionId", "p"}, {"data", bytes_of("echo held-$((1+2))\n")}});
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(d.text_of("p").find("held-3"), std::string::npos);
        ASSERT_EQ(ok_null(d.call("terminal_flow_set_paused", {{"sessionId", "p"}, {"paused", false}})), kOk);
        ASSERT_TRUE(d.wait_text("p", "held-3", 5s));

        ASSERT_EQ(ok_null(d.call("terminal_flow_set_paused", {{"sessionId", "p"}, {"paused", true}})), kOk);
        auto paused_at = std::chrono::steady_clock::now();
        d.call("pty_write", {{"sessionId", "p"}, {"data", bytes_of("echo late-$((2+2))\n")}});
        ASSERT_TRUE(d.wait_text("p", "late-4", 20s));
        auto held = std::chrono::steady_clock::now() - paused_at;
        EXPECT_GE(held, 9500ms);
        EXPECT_LT(held, 15s);
        // Unknown sessions are accepted.
        EXPECT_EQ(ok_null(d.call("terminal_flow_set_paused", {{"sessionId", "nobody"}, {"paused", true}})), kOk);
        EXPECT_TRUE(d.wait_until(
            [&] {
                return app_log(home).find("[PTY] [p] flow pause safety timeout expired, resuming read") !=
                       std::string::npos;
            },
            10s));
    }
}
