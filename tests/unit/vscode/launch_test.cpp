// The launch's last step with launchers that refuse the folder or keep running, and the stop's own dial to a
// host that accepts the connection but never speaks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "paths/paths.hpp"
#include "services/known_hosts/known_hosts.hpp"
#include "services/ssh/ssh_connection.hpp"
#include "services/vscode/vscode_service.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A launcher first on PATH that lists the Remote-SSH extension and answers `--folder-uri` with `folder`;
// HOME and the settings live in folders of the test.
struct Launcher : ::testing::Test {
    TempDir bin, data, home;
    EnvGuard env;
    void use(const std::string& folder) {
        write_file(bin / "code",
                   fmt::format("#!/bin/sh\ncase \"$1\" in\n--list-extensions) echo ms-vscode-remote.remote-ssh;;\n"
                               "--folder-uri) {};;\nesac\n",
                               folder));
        ::chmod((bin / "code").c_str(), 0755);
        env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
        env.set("HOME", home.path().string());
        env.set("XDG_CONFIG_HOME", std::nullopt);
    }
    vscode_service::LaunchRequest request() const { return {"rec", "key", 40000, "ann", "/srv", std::nullopt}; }
};

}  // namespace

TEST_F(Launcher, ALauncherThatRefusesTheFolderFailsWithItsExitAndErrorText) {
    use("echo 'cannot open display' >&2; exit 3");
    LogCapture logs;
    auto r = vscode_service::launch_remote(data.path(), request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "code --folder-uri exit:3 stderr:cannot open display");
    EXPECT_FALSE(logs.contains("[VSCode] launched"));
    // What came before the refusal stays written: the alias, so that a second try finds it.
    EXPECT_NE(read_file(data / "vscode-remote/ssh_config").find("Host ot-vscode-rec\n"), std::string::npos);
}

TEST_F(Launcher, ALauncherStillRunningAtTheLimitHasLaunched) {
    use(hang_while_test_runs());
    vscode_service::VscodeTimings t;
    t.folder_uri = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto r = vscode_service::launch_remote(data.path(), request(), t);
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(r->uri, "vscode-remote://ssh-remote+ot-vscode-rec/srv");
    EXPECT_TRUE(r->extension_ok);
}

TEST(StopDial, AHostThatNeverSpeaksEndsInTheTimeOutAndLeavesNoConnection) {
    TempDir data;
    auto paths = std::make_shared<Paths>(data.path());
    paths->set_user("acc-1", "acc-1");
    auto ssh = std::make_shared<SshService>();
    ssh->set_known_hosts(std::make_shared<KnownHostsService>(paths));
    LoopbackServer silent([](int c) {
        char b[64];
        while (::recv(c, b, sizeof b, 0) > 0) {}
    });
    vscode_service::StopTarget target;
    target.host = "127.0.0.1";
    target.port = silent.port();
    target.username = "ann";
    // A password no path of the run can hold by chance: found in the log, it leaked.
    const std::string password = "pw-Hq4Tz8Vn2Xc6Rj";
    target.password = password;
    vscode_service::VscodeTimings t;
    t.stop_dial = 500ms;
    LogCapture logs;
    auto started = std::chrono::steady_clock::now();
    auto r = rt::block_on(vscode_service::stop_remote(ssh, target, t));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "vscode stop dial timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(logs.contains(fmt::format("[VSCode] stop dial host:127.0.0.1:{} via:direct", silent.port())));
    EXPECT_TRUE(logs.contains("[VSCode] stop dial error:vscode stop dial timed out"));
    EXPECT_FALSE(logs.contains(password));
    ssh.reset();
    EXPECT_TRUE(wait_ssh_owner_threads_ended(10s));
}
