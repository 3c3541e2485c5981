// The local side: the launcher found on PATH and run with a time limit (real scripts standing in for VS Code),
// the version it reports, and the feature's key pair made by the real ssh-keygen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "services/vscode/code_cli.hpp"
#include "services/vscode/vscode_service.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A folder holding an executable "code" with the given shell body, first on PATH.
struct FakeCode {
    TempDir bin;
    EnvGuard env;
    explicit FakeCode(const std::string& body) {
        write_file(bin / "code", "#!/bin/sh\n" + body + "\n");
        ::chmod((bin / "code").c_str(), 0755);
        env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
    }
};

bool any_install_place() {
    for (const char* p : {"/usr/bin/code", "/usr/share/code/bin/code", "/snap/bin/code"})
        if (fs::exists(p)) return true;
    return false;
}

}  // namespace

TEST(Detect, ReportsTheFirstLineOfTheVersionAnswer) {
    struct Case {
        std::string body;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {R"(printf '1.96.2\r\nabc123\r\nx64\r\n')", "1.96.2"},
        {R"(printf '  1.2.3  ')", "1.2.3"},
        {R"(printf '\n')", ""},
        {R"(exit 0)", std::nullopt},
        {R"(echo 1.0; exit 1)", std::nullopt},
        {hang_while_test_runs(), std::nullopt},
    };
    vscode_service::VscodeTimings t;
    t.version_query = 1500ms;
    for (const auto& c : cases) {
        FakeCode code(c.body);
        LogCapture logs;
        auto started = std::chrono::steady_clock::now();
        auto info = vscode_service::detect_local(t);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.body;
        EXPECT_TRUE(info.installed);
        EXPECT_EQ(info.cli_path, (code.bin / "code").string());
        EXPECT_EQ(info.version, c.version) << c.body;
        EXPECT_TRUE(logs.contains(fmt::format("[VSCode] detect installed:true version:{}", c.version.value_or("-"))));
    }
}

TEST(Detect, AHangingLauncherIsLeftRunningAndWarnedAbout) {
    TempDir marks;
    FakeCode code(fmt::format("sleep 1; touch {}", (marks / "finished").string()));
    LogCapture logs;
    auto ran = vscode_service::wait_code_cli(code.bin / "code", {"--version"}, 100ms);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(std::holds_alternative<platform::ChildStillRunning>(*ran));
    EXPECT_TRUE(logs.contains("WARN [VSCode] code CLI still running after 0s args:[\"--version\"]"));
    // Not killed: it finishes on its own.
    for (int i = 0; i < 100 && !fs::exists(marks / "finished"); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fs::exists(marks / "finished"));
}

TEST(Detect, NoLauncherMeansNotInstalled) {
    if (any_install_place()) GTEST_SKIP() << "VS Code is installed on this machine";
    TempDir empty;
    EnvGuard env;
    env.set("PATH", empty.path().string());
    LogCapture logs;
    auto info = vscode_service::detect_local();
    EXPECT_EQ(json::compact(info.to_json()), R"({"installed":false,"cliPath":null,"version":null})");
    EXPECT_TRUE(logs.contains("[VSCode] detect installed:false version:-"));
}

TEST(Detect, ALauncherThatCannotStartGivesTheSpawnError) {
    TempDir bin;
    write_file(bin / "code", "not a program");
    ::chmod((bin / "code").c_str(), 0755);
    auto ran = vscode_service::wait_code_cli(bin / "code", {"--version"}, 1s);
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().starts_with(fmt::format("spawn {} failed: ", (bin / "code").string()))) << ran.error();
}

TEST(Keypair, MadeOnceAndReusedAndMadeAgainWhenHalfIsGone) {
    TempDir data;
    LogCapture logs;
    auto first = vscode_service::ensure_local_keypair(data.path());
    ASSERT_TRUE(first) << first.error();
    const auto dir = data / "vscode-remote";
    EXPECT_TRUE(first->starts_with("ssh-ed25519 "));
    EXPECT_TRUE(first->ends_with(" orvterminal-vscode"));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / "id_ed25519").permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    ProcessOptions o;
    o.args = {"-l", "-f", (dir / "id_ed25519.pub").string()};
    auto fp = run_process("/usr/bin/ssh-keygen", o);
    EXPECT_EQ(fp.exit_code, 0);
    EXPECT_NE(fp.out.find("orvterminal-vscode (ED25519)"), std::string::npos) << fp.out;
    EXPECT_EQ(logs.count("[VSCode] keypair generated dir:" + dir.string()), 1u);

    EXPECT_EQ(vscode_service::ensure_local_keypair(data.path()).value(), *first);
    EXPECT_EQ(logs.count("keypair generated"), 1u);

    fs::remove(dir / "id_ed25519");
    auto again = vscode_service::ensure_local_keypair(data.path());
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *first);
    EXPECT_EQ(logs.count("keypair generated"), 2u);
}

TEST(Keypair, ConcurrentCallsAgreeOnOnePair) {
    TempDir data;
    std::vector<std::thread> threads;
    std::vector<std::string> keys(6);
    for (std::size_t i = 0; i < keys.size(); ++i)
        threads.emplace_back([&, i] { keys[i] = vscode_service::ensure_local_keypair(data.path()).value_or("err"); });
    for (auto& t : threads) t.join();
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    EXPECT_EQ(read_file(data / "vscode-remote/id_ed25519.pub").substr(0, keys[0].size()), keys[0]);
}

TEST(Keypair, AKeyFileWithAQuoteIsRefusedAndKept) {
    TempDir data;
    fs::create_directories(data / "vscode-remote");
    write_file(data / "vscode-remote/id_ed25519", "private");
    write_file(data / "vscode-remote/id_ed25519.pub", "ssh-ed25519 AAAA'x\n");
    EXPECT_EQ(vscode_service::ensure_local_keypair(data.path()).error(),
              "generated public key has unexpected characters");
    EXPECT_EQ(read_file(data / "vscode-remote/id_ed25519"), "private");
    write_file(data / "vscode-remote/id_ed25519.pub", "ssh-ed25519 AAAAx c@d\n\n");
    EXPECT_EQ(vscode_service::ensure_local_keypair(data.path()).value(), "ssh-ed25519 AAAAx c@d");
    EXPECT_EQ(vscode_service::check_public_key(std::string(1025, 'a')).error(),
              "generated public key has unexpected characters");
    EXPECT_EQ(vscode_service::check_public_key("").error(), "generated public key has unexpected characters");
}

TEST(LaunchResult, KeysInTheOrderTheFrontEndReads) {
    vscode_service::VscodeLaunchResult r{"ot-vscode-x", "vscode-remote://ssh-remote+ot-vscode-x/", true};
    EXPECT_EQ(json::compact(r.to_json()),
              R"({"alias":"ot-vscode-x","uri":"vscode-remote://ssh-remote+ot-vscode-x/","extensionOk":true})");
}
