// Preparing an agent tab: the per-tab configuration with the MCP entry, the agent's environment, the
// resume lookup in a database made by sqlite3, and the clean-up of the tab's folder.
#include <sys/mount.h>

#include <thread>

#include "agents_fixture.hpp"

namespace orv::testing {
namespace {

constexpr const char* kTarball = R"PY(
import io, sys, tarfile
t = tarfile.open(sys.argv[1], 'w:gz')
for name, data in [('bundled-resources/package.json', b'{"version":"9"}'),
                   ('bundled-resources/node_modules/@orvantix/orvcode-linux-x64/bin/orvcode', b'#!/bin/sh\n'),
                   ('bundled-resources/bin/ovx', b'#!/bin/sh\n')]:
    i = tarfile.TarInfo(name); i.mode = 0o755; i.size = len(data); t.addfile(i, io.BytesIO(data))
t.close()
)PY";

class Launch : public AgentsApp {
protected:
    void SetUp() override {
        AgentsApp::SetUp();
        ProcessOptions o;
        o.args = {"python3", "-c", kTarball, (dir_.path() / "resources" / "bundled-resources.tar.gz").string()};
        ASSERT_EQ(run_process("/usr/bin/env", o).exit_code, 0);
        auto handle = std::make_shared<McpServerHandle>();
        handle->url = "http://127.0.0.1:4321/mcp";
        handle->token = "tok-123";
        app_.state->mcp_server = std::make_shared<OnceCell<McpServerHandle>>();
        app_.state->mcp_server->set(handle);
    }
    Result<json::Value> prepare(json::Value args) { return call("opencode_prepare_tui", std::move(args)); }
};

TEST_F(Launch, RefusesWhileSignedOut) {
    EXPECT_EQ(prepare({{"sessionId", "tab-1"}}).error(), "Not authenticated");
    EXPECT_FALSE(std::filesystem::exists(tabs()));
}

TEST_F(Launch, WritesAPrivateConfigWithTheMcpEntryAndAnswersTheLaunchSpec) {
    sign_in();
    LogCapture logs;
    const std::string settings =
        R"({"model":"m","provider":{"x":1},"small_model":"s","theme":"dark","mcp":{"other":{"type":"local"},"terminal":{"url":"bad"}}})";
    auto spec = prepare({{"sessionId", "tab-1"}, {"workspaceSettingsJson", settings}});
    ASSERT_TRUE(spec) << spec.error();
    const auto dir = tabs() / "tab-1";
    EXPECT_EQ(mode_of(dir / "opencode.json"), 0600u);
    auto written = json::parse_strict(read_file(dir / "opencode.json"));
    ASSERT_TRUE(written);
    EXPECT_EQ(read_file(dir / "opencode.json").rfind("{\n  \"$schema\": ", 0), 0u);
    EXPECT_FALSE(written->contains("model"));
    EXPECT_FALSE(written->contains("provider"));
    EXPECT_FALSE(written->contains("small_model"));
    EXPECT_EQ((*written)["theme"], "dark");
    EXPECT_EQ((*written)["mcp"]["other"]["type"], "local");
    EXPECT_EQ((*written)["mcp"]["terminal"], (json::Value{{"type", "remote"},
                                                          {"url", "http://127.0.0.1:4321/mcp"},
                                                          {"enabled", true},
                                                          {"headers", {{"Authorization", "Bearer tok-123"}}},
                                                          {"timeout", 150000},
                                                          {"oauth", false}}));
    auto& env = (*spec)["env"];
    EXPECT_EQ(env["OPENCODE_CONFIG_DIR"], dir.string());
    EXPECT_EQ(json::parse_strict(env["OPENCODE_CONFIG_CONTENT"].get<std::string>()).value(), *written);
    EXPECT_EQ(env["OPENCODE_MANAGED_BY_HOST"], "1");
    EXPECT_EQ(env["OPENCODE_DISABLE_AUTOUPDATE"], "1");
    const auto tool_dir = (app_data() / "bundled-resources" / "bin").string();
    EXPECT_EQ(env["PATH"].get<std::string>().rfind(tool_dir + ":", 0), 0u) << env["PATH"];
    // No token could be minted here: the launch goes on without the account's credentials.
    EXPECT_FALSE(env.contains("OVX_API_KEY"));
    EXPECT_TRUE(logs.contains("ovx:no"));
    EXPECT_EQ((*spec)["cwd"], home().string() + "/OrvTerminal/default");
    EXPECT_TRUE(std::filesystem::is_directory(home() / "OrvTerminal" / "default"));
    EXPECT_EQ((*spec)["args"], json::Value::array());
    auto ordered = call_ordered("opencode_prepare_tui", {{"sessionId", "tab-1"}});
    EXPECT_EQ(json::compact(*ordered).rfind("{\"binaryPath\":", 0), 0u);
}

TEST_F(Launch, TheConfigGoesInTheEnvironmentUpToItsLimitAndWithoutMcpWhenTheServerIsNotUp) {
    sign_in();
    // A padding member sized so that the compact configuration is exactly the limit.
    auto settings_with = [](std::size_t pad) { return json::Value{{"pad", std::string(pad, 'x')}}; };
    TempDir scratch;
    auto probe = opencode_service::write_opencode_json(scratch.path(), settings_with(0),
                                                       McpEndpoint{"http://127.0.0.1:4321/mcp", "tok-123"}, "probe");
    const auto pad = opencode_service::kMaxConfigEnvBytes - probe.size();
    for (auto [extra, carried] : {std::pair{0u, true}, std::pair{1u, false}}) {
        auto spec =
            prepare({{"sessionId", "tab-size"}, {"workspaceSettingsJson", json::compact(settings_with(pad + extra))}});
        ASSERT_TRUE(spec) << spec.error();
        EXPECT_EQ((*spec)["env"].contains("OPENCODE_CONFIG_CONTENT"), carried) << extra;
    }
    app_.state->mcp_server = std::make_shared<OnceCell<McpServerHandle>>();
    LogCapture logs;
    auto spec = prepare({{"sessionId", "tab-nomcp"}, {"workspaceSettingsJson", R"({"mcp":{"other":{}}})"}});
    ASSERT_TRUE(spec);
    auto written = json::parse_strict(read_file(tabs() / "tab-nomcp" / "opencode.json"));
    EXPECT_EQ((*written)["mcp"], (json::Value{{"other", json::Value::object()}}));
    EXPECT_TRUE(logs.contains("session_id:tab-nomcp MCP handle not ready — config carries no mcp block"));
    auto bad = prepare({{"sessionId", "tab-bad"}, {"workspaceSettingsJson", "not json"}});
    ASSERT_TRUE(bad);
    EXPECT_TRUE(logs.contains("session_id:tab-bad ignoring invalid workspace settings JSON: "));
}

TEST_F(Launch, UnusableSessionIdsCreateNothing) {
    sign_in();
    for (auto id : {"", ".", "..", "a/b", "..\\x", "c:d"}) {
        auto r = prepare({{"sessionId", id}});
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().rfind("io: unusable agent session id", 0), 0u) << r.error();
        EXPECT_FALSE(call("opencode_cleanup_session", {{"sessionId", id}})) << id;
    }
    EXPECT_TRUE(!std::filesystem::exists(tabs()) || std::filesystem::is_empty(tabs()));
}

// ---- resume ----

constexpr const char* kSchema =
    "CREATE TABLE session (id TEXT PRIMARY KEY, parent_id TEXT, directory TEXT NOT NULL, time_updated INTEGER, "
    "time_archived INTEGER);";

// Makes `<xdg>/<agent>/opencode.db` with the sqlite3 command-line shell.
void make_db(const std::filesystem::path& xdg, const std::string& agent, const std::string& rows) {
    std::filesystem::create_directories(xdg / agent);
    auto db = xdg / agent / "opencode.db";
    ProcessOptions o;
    o.args = {db.string()};
    o.input = std::string(kSchema) + rows;
    auto r = run_process("/usr/bin/sqlite3", o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(Launch, ResumeFindsTheNewestTopLevelSessionOfTheDirectory) {
    const auto xdg = dir_.path() / "xdg";
    const std::string d = "/work/proj";
    make_db(xdg, "opencode", "INSERT INTO session VALUES('oc-newest',NULL,'/work/proj',900,NULL);");
    make_db(xdg, "orvcode",
            "INSERT INTO session VALUES('old',NULL,'/work/proj',100,NULL);"
            "INSERT INTO session VALUES('newest-top',NULL,'/work/proj',300,NULL);"
            "INSERT INTO session VALUES('child','newest-top','/work/proj',500,NULL);"
            "INSERT INTO session VALUES('archived',NULL,'/work/proj',600,601);"
            "INSERT INTO session VALUES('slash',NULL,'/work/proj/',700,NULL);");
    EXPECT_EQ(opencode_service::last_agent_session(d), "newest-top");
    EXPECT_EQ(opencode_service::last_agent_session(d + "/"), "slash");
    EXPECT_EQ(opencode_service::last_agent_session("/elsewhere"), std::nullopt);

    sign_in();
    auto spec = prepare({{"sessionId", "tab-r"}, {"workspacePath", d + "-ws"}, {"resume", true}});
    ASSERT_TRUE(spec);
    EXPECT_EQ((*spec)["args"], json::Value::array());
    make_db(xdg, "orvcode-x", "");
    auto again = prepare({{"sessionId", "tab-r"}, {"workspacePath", d}, {"resume", true}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["args"], (json::Value{"--session", "newest-top"}));
    auto plain = prepare({{"sessionId", "tab-r"}, {"workspacePath", d}, {"resume", nullptr}});
    EXPECT_EQ((*plain)["args"], json::Value::array());
}

// A database in write-ahead-log mode whose rows are only in the log: a snapshot taken while sqlite3 holds it
// open with checkpoints off.
constexpr const char* kWalDb = R"PY(
import shutil, sqlite3, sys
src, dst = sys.argv[1], sys.argv[2]
c = sqlite3.connect(src)
c.execute('PRAGMA journal_mode=WAL'); c.execute('PRAGMA wal_autocheckpoint=0')
c.execute(sys.argv[3]); c.commit()
c.execute("INSERT INTO session VALUES('in-wal',NULL,'/work/wal',50,NULL)"); c.commit()
shutil.copy(src, dst); shutil.copy(src + '-wal', dst + '-wal')
c.close()
)PY";

TEST_F(Launch, ResumeReadsADatabaseWhoseRowsAreStillInTheWriteAheadLog) {
    const auto xdg = dir_.path() / "xdg";
    std::filesystem::create_directories(xdg / "orvcode");
    ProcessOptions o;
    o.args = {"python3", "-c", kWalDb, (dir_.path() / "live.db").string(), (xdg / "orvcode" / "opencode.db").string(),
              kSchema};
    auto r = run_process("/usr/bin/env", o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_GT(std::filesystem::file_size(xdg / "orvcode" / "opencode.db-wal"), 0u);
    EXPECT_EQ(opencode_service::last_agent_session("/work/wal"), "in-wal");
    // Read-only with the log beside it unwritable: the private copy answers.
    std::filesystem::remove(xdg / "orvcode" / "opencode.db-shm");
    ::chmod((xdg / "orvcode").c_str(), 0555);
    EXPECT_EQ(opencode_service::last_agent_session("/work/wal"), "in-wal");
    ::chmod((xdg / "orvcode").c_str(), 0755);
}

// ---- clean-up ----

TEST_F(Launch, CleanupRetriesWhileAMountHoldsTheFolderThenRemovesIt) {
    const auto dir = tabs() / "tab-m";
    std::filesystem::create_directories(dir / "mnt");
    write_file(dir / "opencode.json", "{}");
    if (::mount("tmpfs", (dir / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    LogCapture logs;
    std::thread release([&] {
        for (int i = 0; i < 200 && !logs.contains("attempt:2 remove failed"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::umount2((dir / "mnt").c_str(), MNT_DETACH);
    });
    auto r = call("opencode_cleanup_session", {{"sessionId", "tab-m"}});
    release.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_TRUE(logs.contains("attempt:1 remove failed (retrying)"));
    EXPECT_TRUE(logs.contains("cleanup_session session_id:tab-m removed:" + dir.string() + " attempt:"));
    EXPECT_FALSE(logs.contains("attempt:1\n"));
    EXPECT_TRUE(call("opencode_cleanup_session", {{"sessionId", "tab-never"}}));
}

TEST_F(Launch, CleanupGivesUpAfterItsAttemptsAndKeepsTheFolder) {
    const auto dir = tabs() / "tab-g";
    std::filesystem::create_directories(dir / "mnt");
    if (::mount("tmpfs", (dir / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    auto r = rt::block_on(opencode_service::cleanup_session("tab-g", {3, std::chrono::milliseconds(10)}));
    ::umount2((dir / "mnt").c_str(), MNT_DETACH);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind("io: cleanup_session for tab-g gave up after 3 attempts: ", 0), 0u)
        << r.error().display();
    EXPECT_TRUE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace orv::testing
