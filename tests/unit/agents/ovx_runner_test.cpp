// Runs of the command-line tool: its environment, the kill at the time limit (with everything it started),
// and a rejected key reported to the account service.
#include <csignal>

#include "agents_fixture.hpp"
#include "services/auth/auth_service.hpp"

namespace orv::testing {
namespace {

namespace oc = opencode_service;

class Ovx : public AgentsApp {
protected:
    std::filesystem::path stub(const std::string& body) {
        auto p = dir_.path() / "ovx-stub";
        write_file(p, "#!/bin/sh\n" + body);
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        return p;
    }
    oc::OvxOutcome run_tool(const std::filesystem::path& tool, std::chrono::seconds limit,
                            const std::string& key = "key-1") {
        return rt::block_on(oc::run_ovx(tool, {"init-opencode", "--out", (dir_.path() / "out.json").string()},
                                        OvxCredentials{key, "https://base.example"}, app_.state->paths, limit));
    }
};

TEST_F(Ovx, TheToolGetsTheCredentialsAndItsConfigPathOnlyOnceAnAccountIsKnown) {
    env_.set("NO_COLOR", "0");
    auto tool = stub("env | grep -E '^(OVX_|NO_COLOR)' | sort >\"$3\"\n");
    auto out = run_tool(tool, std::chrono::seconds(20));
    ASSERT_EQ(out.kind, oc::OvxOutcome::Kind::Exited) << out.error;
    EXPECT_EQ(read_file(dir_.path() / "out.json"),
              "NO_COLOR=1\nOVX_API_KEY=key-1\nOVX_BASE_URL=https://base.example\nOVX_DISABLE_AUTO_UPDATE=1\n");
    app_.state->paths->set_user("account-1", "account-1");
    ASSERT_EQ(run_tool(tool, std::chrono::seconds(20)).kind, oc::OvxOutcome::Kind::Exited);
    const auto cfg = dir_.path() / "users" / "account-1" / "ovx-cli" / "config.json";
    EXPECT_NE(read_file(dir_.path() / "out.json").find("OVX_CONFIG=" + cfg.string()), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(cfg.parent_path()));
}

TEST_F(Ovx, AToolThatNeverEndsIsKilledAtTheLimitWithWhatItStarted) {
    const auto pidfile = dir_.path() / "child.pid";
    auto tool = stub("sleep 600 &\necho $! >" + quoted(pidfile) + "\nwait\n");
    const auto started = std::chrono::steady_clock::now();
    auto out = run_tool(tool, std::chrono::seconds(1));
    EXPECT_EQ(out.kind, oc::OvxOutcome::Kind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    const auto child = std::stoi(read_file(pidfile));
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(child, 0) != 0 ||
               read_file("/proc/" + std::to_string(child) + "/stat").find(" Z ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the tool's child " << child << " is still running";
    auto missing = run_tool(dir_.path() / "no-such-tool", std::chrono::seconds(1));
    EXPECT_EQ(missing.kind, oc::OvxOutcome::Kind::StartFailed);
}

TEST_F(Ovx, HttpFourOhOneInStandardErrorClearsTheCachedTokenItRan) {
    sign_in();
    auto& auth = *app_.state->auth;
    ASSERT_TRUE(auth.store_ovx_token_for(auth.session_generation(), "key-1"));
    auto tool = stub("printf 'fetch \\377 failed: HTTP 401 Unauthorized \\376' >&2\nexit 1\n");
    auto out = run_tool(tool, std::chrono::seconds(20));
    ASSERT_EQ(out.kind, oc::OvxOutcome::Kind::Exited);
    EXPECT_EQ(out.exit_code, 1);
    LogCapture logs;
    EXPECT_FALSE(oc::report_rejected_key(auth, {"other-key", ""}, out.err, "s1"));
    EXPECT_EQ(auth.ovx_token(), "key-1");
    EXPECT_TRUE(logs.contains("Ovx key rejected by server session_id:s1 cache_cleared:false"));
    EXPECT_FALSE(oc::report_rejected_key(auth, {"key-1", ""}, "http 401 unauthorized", "s2"));
    EXPECT_EQ(auth.ovx_token(), "key-1");
    EXPECT_TRUE(oc::report_rejected_key(auth, {"key-1", ""}, out.err, "s3"));
    EXPECT_EQ(auth.ovx_token(), std::nullopt);
    EXPECT_EQ(auth.rejected_token(), "key-1");
    EXPECT_TRUE(logs.contains("Ovx key rejected by server session_id:s3 cache_cleared:true"));
}

}  // namespace
}  // namespace orv::testing
