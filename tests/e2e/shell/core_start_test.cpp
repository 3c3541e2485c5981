#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "core/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using orv::testing::ProcessOptions;
using orv::testing::TempDir;

namespace {

orv::testing::ProcessResult invoke(const TempDir& home, std::string input) {
    ProcessOptions o;
    o.env["HOME"] = home.path().string();
    o.env["XDG_DATA_HOME"] = std::nullopt;
    o.input = std::move(input);
    return orv::testing::run_process(ORV_INVOKE_PATH, o);
}

std::vector<orv::json::Value> json_lines(const std::string& out) {
    std::vector<orv::json::Value> v;
    for (const auto& line : orv::testing::split_lines(out)) v.push_back(orv::json::parse_strict(line).value());
    return v;
}

int mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(CoreStart, AFreshHomeGetsAPrivateDataDirectoryAndALog) {
    TempDir home;
    auto r = invoke(home, "");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto data = home.path() / ".local/share/orvantix-terminal";
    EXPECT_EQ(mode_of(data), 0700);
    auto log = orv::testing::read_log(data / "logs/app.log");
    auto lines = orv::testing::split_lines(log);
    ASSERT_FALSE(lines.empty());
    std::regex line_format(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(ERROR|WARN|INFO|DEBUG|TRACE)\] terminal - \[[A-Za-z]+\] .*)");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line_format)) << l;
    EXPECT_NE(lines[0].find("] [INFO] terminal - [Main] Log dir: " + (data / "logs").string()), std::string::npos);
    EXPECT_NE(log.find("[Main] launch_context updater_relaunch:false ppid:"), std::string::npos);
    EXPECT_NE(log.find("[Main] db_path:" + (data / "data.db").string()), std::string::npos);
    EXPECT_NE(log.find("[MemStats] rss_mb:"), std::string::npos);
    EXPECT_NE(log.find("[Main] ExitRequested — tearing down Mesh sidecar"), std::string::npos);
}

TEST(CoreStart, DeviceIdIsStableAcrossRuns) {
    TempDir home;
    ASSERT_EQ(invoke(home, "").exit_code, 0);
    auto file = home.path() / ".local/share/orvantix-terminal/device_id";
    auto first = orv::testing::read_file(file);
    EXPECT_EQ(first.size(), 36u);
    ASSERT_EQ(invoke(home, "").exit_code, 0);
    EXPECT_EQ(orv::testing::read_file(file), first);
}

TEST(CoreStart, CommandsAreAnsweredWithTheDispatchersTexts) {
    TempDir home;
    auto r = invoke(home,
                    "{\"cmd\":\"hosts_get\",\"id\":1}\n"
                    "{\"cmd\":\"terminal_flow_set_paused\",\"args\":{\"paused\":true},\"id\":2}\n"
                    "{\"cmd\":\"terminal_flow_set_paused\",\"args\":{\"sessionId\":\"s\",\"paused\":1},\"id\":3}\n"
                    "not json\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto out = json_lines(r.out);
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[0], (orv::json::Value{{"err", "Command hosts_get not found"}, {"id", 1}}));
    EXPECT_EQ(out[1]["err"],
              "invalid args `sessionId` for command `terminal_flow_set_paused`: command terminal_flow_set_paused "
              "missing required key sessionId");
    EXPECT_EQ(out[2]["err"],
              "invalid args `paused` for command `terminal_flow_set_paused`: invalid type: integer `1`, expected a "
              "boolean");
    EXPECT_TRUE(out[3]["err"].get<std::string>().starts_with("invalid request: "));
}

// A request nested deeper than a request may be is refused with its id, whatever it nests; answers whose
// keys have a fixed order reach the caller in that order, not sorted.
TEST(CoreStart, ADeepRequestIsRefusedWithItsIdAndOrderedAnswersKeepTheirOrder) {
    TempDir home;
    const std::string deep(100000, '[');
    auto r = invoke(home, "{\"cmd\":\"sync_get_state\",\"args\":{\"x\":" + std::string(200, '[') +
                              std::string(200, ']') + "},\"id\":1}\n" + "{\"id\":2,\"cmd\":\"x\",\"args\":" + deep +
                              "\n" + "{\"cmd\":\"sync_get_state\",\"id\":3}\n{\"cmd\":\"update_get_info\",\"id\":4}\n");
    ASSERT_EQ(r.exit_code, 0) << "signal " << r.signal << ", input bytes taken " << r.input_taken << "\n"
                              << r.err << "\n"
                              << orv::testing::read_log(home.path() / ".local/share/orvantix-terminal/logs/app.log");
    auto lines = orv::testing::split_lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    auto first = orv::json::parse_strict(lines[0]).value();
    EXPECT_EQ(first["id"], 1);
    EXPECT_TRUE(first["err"].get<std::string>().starts_with("invalid request: ")) << lines[0];
    auto second = orv::json::parse_strict(lines[1]).value();
    EXPECT_EQ(second["id"], 2);
    EXPECT_TRUE(second["err"].get<std::string>().starts_with("invalid request: ")) << lines[1];
    EXPECT_EQ(
        lines[2],
        R"({"id":3,"ok":{"enabled":false,"syncing":false,"last_pull_at":null,"last_push_at":null,"cloud_mtime_host":0,)"
        R"("cloud_mtime_identity":0,"cloud_mtime_group":0,"cloud_mtime_snippet":0,"cloud_mtime_settings":0,)"
        R"("pending_count":0,"pending_settings_push":false,"error":null}})");
    EXPECT_EQ(lines[3], R"({"id":4,"ok":{"checking":false,"available":false,"downloading":false,"downloaded":false,)"
                        R"("installing":false,"version":null,"progress":0.0,"error":null}})");
}

// A data directory as an earlier release and a killed run left it: files and folders open to others, and
// temporary files of writes that never finished. The start closes the first and removes the second, and
// keeps a user's file that only looks like one of them.
TEST(CoreStart, StartMakesTheDataDirectoryPrivateAndRemovesLeftoverTemporaryFiles) {
    TempDir home;
    auto data = home.path() / ".local/share/orvantix-terminal";
    auto acct = data / "users" / "acct-1";
    fs::create_directories(acct / "mesh-state");
    fs::create_directories(data / "logs");
    struct Old {
        fs::path path;
        std::string content;
    } files[] = {{data / "device_id", "11111111-2222-4333-8444-555555555555"},
                 {data / "logs" / "app.log", "[old line]\n"},
                 {data / "data.db", ""},
                 {acct / "data.db", ""},
                 {acct / "data.db.vault-meta", "{}"},
                 {acct / "data.db.vault-meta.tmpk2m9x0", "{\"verifier\":\"half"},
                 {data / "session.json.tmp0a9zq1", "{\"token\":"},
                 {acct / "data.db.encrypted.tmp", "partial export"},
                 {acct / "my-notes.tmp", "a user's file"}};
    for (const auto& f : files) {
        orv::testing::write_file(f.path, f.content);
        fs::permissions(f.path, fs::perms(0644));
        fs::last_write_time(f.path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    for (const auto& d : {data, data / "logs", data / "users", acct, acct / "mesh-state"})
        fs::permissions(d, fs::perms(0755));

    auto r = invoke(home, "");
    ASSERT_EQ(r.exit_code, 0) << r.err;

    for (const char* gone :
         {"users/acct-1/data.db.vault-meta.tmpk2m9x0", "session.json.tmp0a9zq1", "users/acct-1/data.db.encrypted.tmp"})
        EXPECT_FALSE(fs::exists(data / gone)) << gone;
    EXPECT_EQ(orv::testing::read_file(acct / "my-notes.tmp"), "a user's file");
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        const int want = e.is_directory() ? 0700 : 0600;
        EXPECT_EQ(mode_of(e.path()), want) << e.path();
    }
    EXPECT_EQ(mode_of(data), 0700);
    auto log = orv::testing::read_log(data / "logs/app.log");
    EXPECT_NE(log.find("[Paths] removed leftover temporary file path:" + (data / "session.json.tmp0a9zq1").string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Paths] made private entries:"), std::string::npos) << log;
}
