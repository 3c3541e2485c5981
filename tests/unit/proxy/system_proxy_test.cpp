// The system-proxy marker's format and reading rules, and the takeover and restore of the desktop's proxy
// setting (GSettings with the keyfile backend, read back by `gsettings` in another process).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gsettings_env.hpp"
#include "platform/desktop_proxy.hpp"
#include "services/proxy/system_proxy.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace orv;
using namespace orv::testing;
namespace fs = std::filesystem;

namespace {

const char* kRoot = "org.gnome.system.proxy";
const char* kHttp = "org.gnome.system.proxy.http";
const char* kHttps = "org.gnome.system.proxy.https";
const char* kSocks = "org.gnome.system.proxy.socks";

SystemProxySnapshot sample() {
    SystemProxySnapshot s;
    s.platform = "linux";
    s.applied_port = 41080;
    s.gnome = GnomeProxySnapshot{"manual", "proxy.corp", "3128", "", "0", "socks.corp", "1080"};
    return s;
}

void write_marker(const TempDir& data, const std::string& text) {
    fs::create_directories(data.path() / "vpn");
    write_file(system_proxy::marker_path(data.path()), text);
}

// Prior values a user might have: a manual proxy of their own.
void set_user_proxy() {
    proxy_set(kHttp, "host", "'corp.example'");
    proxy_set(kHttp, "port", "3128");
    proxy_set(kHttps, "host", "'corp.example'");
    proxy_set(kHttps, "port", "3129");
    proxy_set(kSocks, "host", "''");
    proxy_set(kSocks, "port", "0");
    proxy_set(kRoot, "mode", "'manual'");
}

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 250; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace

TEST(SystemProxySnapshot, IsWrittenIndentedWithEveryMemberAndReadsBack) {
    auto s = sample();
    s.macos_services.push_back({"Wi-Fi", {true, "w", 8080}, {false, "", 0}, {true, "s", 1080}});
    const std::string text = system_proxy::snapshot_text(s);
    EXPECT_EQ(text.substr(0, 60), "{\n  \"platform\": \"linux\",\n  \"applied_port\": 41080,\n  \"macos_s");
    EXPECT_NE(
        text.find("\"windows\": null,\n  \"gnome\": {\n    \"mode\": \"manual\",\n    \"http_host\": \"proxy.corp\",\n"
                  "    \"http_port\": \"3128\""),
        std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(system_proxy::parse_snapshot(text), s);
    SystemProxySnapshot bare;
    bare.platform = "linux";
    EXPECT_EQ(system_proxy::snapshot_text(bare),
              "{\n  \"platform\": \"linux\",\n  \"applied_port\": 0,\n  \"macos_services\": [],\n  \"windows\": null,\n"
              "  \"gnome\": null\n}");
}

TEST(SystemProxySnapshot, ReadingRules) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"platform":"linux","applied_port":1})", true},
        {R"({"platform":"windows","applied_port":1,"windows":{"proxy_enable":1},"extra":[1]})", true},
        {R"({"platform":"linux","applied_port":70000})", false},
        {R"({"platform":null,"applied_port":1})", false},
        {R"({"applied_port":1})", false},
        {R"({"platform":"linux","applied_port":1,"windows":{"proxy_enable":-1}})", false},
        {R"({"platform":"linux","applied_port":1,"windows":{"proxy_enable":4294967296}})", false},
        {R"({"platform":"linux","applied_port":1,"platform":"linux"})", false},
        {R"({"platform":"linux","applied_port":1} trailing)", false},
        {R"({"platform":"linux","applied_port":1,"gnome":{"mode":"none"}})", false},
        {R"({"platform":"linux","applied_port":1,"gnome":{"mode":"none","http_host":"","http_port":0,"https_host":"","https_port":"0","socks_host":"","socks_port":"0"}})",
         false},
        {R"({"platform":"linux","applied_port":1.0})", false},
        {"", false},
    };
    for (const auto& [text, readable] : cases)
        EXPECT_EQ(system_proxy::parse_snapshot(text).has_value(), readable) << text;
    auto w = system_proxy::parse_snapshot(R"({"platform":"windows","applied_port":1,"windows":{"proxy_enable":1}})");
    ASSERT_TRUE(w && w->windows);
    EXPECT_FALSE(w->windows->proxy_server);
    EXPECT_NE(system_proxy::snapshot_text(*w).find("\"proxy_server\": null"), std::string::npos);
}

TEST(SystemProxySnapshot, FileOperations) {
    TempDir data;
    EXPECT_FALSE(system_proxy::snapshot_exists(data.path()));
    EXPECT_FALSE(system_proxy::read_snapshot(data.path()));
    system_proxy::remove_snapshot(data.path());
    ASSERT_TRUE(system_proxy::write_snapshot(data.path(), sample()));
    auto second = sample();
    second.applied_port = 2;
    ASSERT_TRUE(system_proxy::write_snapshot(data.path(), second));
    EXPECT_EQ(system_proxy::read_snapshot(data.path()), second);
    EXPECT_FALSE(fs::exists(data.path() / "vpn" / "system_proxy_snapshot.json.tmp"));
    write_marker(data, "{not json");
    EXPECT_TRUE(system_proxy::snapshot_exists(data.path()));
    EXPECT_FALSE(system_proxy::read_snapshot(data.path()));
    system_proxy::remove_snapshot(data.path());
    EXPECT_FALSE(system_proxy::snapshot_exists(data.path()));

    TempDir blocked;
    write_file(blocked.path() / "vpn", "a file where the folder goes");
    auto w = system_proxy::write_snapshot(blocked.path(), sample());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "create vpn dir failed: Not a directory (os error 20)");
}

// A kill during a write leaves the temporary file; the next start removes it (and, with no marker, nothing
// else is done).
TEST(SystemProxySnapshot, StartupRemovesTheTemporaryFileOfACutWrite) {
    TempDir data;
    const auto tmp = data.path() / "vpn" / "system_proxy_snapshot.json.tmp";
    fs::create_directories(tmp.parent_path());
    write_file(tmp, "{\n  \"platform\": \"li");
    rt::block_on(system_proxy_restore_at_startup(data.path()));
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_FALSE(system_proxy::snapshot_exists(data.path()));
    EXPECT_TRUE(fs::is_directory(data.path() / "vpn"));
}

class DesktopProxy : public ::testing::Test {
protected:
    void SetUp() override {
        gsettings_home();
        if (!platform::read_desktop_proxy()) GTEST_SKIP() << "the GNOME proxy schema is not installed";
        set_user_proxy();
        ASSERT_TRUE(eventually([] { return platform::read_desktop_proxy()->http_host == "corp.example"; }));
    }
    TempDir data;
};

TEST_F(DesktopProxy, TakeoverIsSeenByOtherProgramsAndRestoreGivesThePriorValuesBack) {
    LogCapture log;
    ASSERT_TRUE(system_proxy::take_over(data.path(), 41080));
    EXPECT_EQ(proxy_get(kRoot, "mode"), "'manual'");
    for (const char* schema : {kHttp, kHttps, kSocks}) {
        EXPECT_EQ(proxy_get(schema, "host"), "'127.0.0.1'") << schema;
        EXPECT_EQ(proxy_get(schema, "port"), "41080") << schema;
    }
    EXPECT_TRUE(log.contains("[VPN] system proxy apply port:41080"));
    auto saved = system_proxy::read_snapshot(data.path());
    ASSERT_TRUE(saved && saved->gnome);
    EXPECT_EQ(*saved->gnome, (GnomeProxySnapshot{"manual", "corp.example", "3128", "corp.example", "3129", "", "0"}));
    EXPECT_TRUE(system_proxy::is_applied(data.path(), 41080));
    EXPECT_FALSE(system_proxy::is_applied(data.path(), 41081));

    ASSERT_TRUE(system_proxy::restore(data.path()));
    EXPECT_TRUE(log.contains("[VPN] system proxy restore"));
    EXPECT_EQ(proxy_get(kHttp, "host"), "'corp.example'");
    EXPECT_EQ(proxy_get(kHttps, "port"), "3129");
    EXPECT_EQ(proxy_get(kSocks, "host"), "''");
    EXPECT_FALSE(system_proxy::snapshot_exists(data.path()));
    EXPECT_FALSE(system_proxy::is_applied(data.path(), 41080));
    // Nothing left to give back: success, nothing changed.
    EXPECT_TRUE(system_proxy::restore(data.path()));
}

TEST_F(DesktopProxy, ChangesByAnotherProgramAreSeenAsDrift) {
    ASSERT_TRUE(system_proxy::take_over(data.path(), 41080));
    proxy_set(kRoot, "mode", "'none'");
    EXPECT_TRUE(eventually([&] { return !system_proxy::is_applied(data.path(), 41080); }));
    ASSERT_TRUE(system_proxy::take_over(data.path(), 41080));
    EXPECT_TRUE(system_proxy::is_applied(data.path(), 41080));
    // The marker still holds the values from before the session.
    EXPECT_EQ(system_proxy::read_snapshot(data.path())->gnome->http_host, "corp.example");
    ASSERT_TRUE(system_proxy::restore(data.path()));
}

TEST_F(DesktopProxy, AMarkerFromACrashedRunKeepsItsValuesAndTakesTheNewPort) {
    ASSERT_TRUE(system_proxy::write_snapshot(data.path(), sample()));
    LogCapture log;
    ASSERT_TRUE(system_proxy::take_over(data.path(), 5000));
    EXPECT_TRUE(log.contains("[VPN] system proxy re-apply port:5000 (marker present)"));
    auto saved = system_proxy::read_snapshot(data.path());
    EXPECT_EQ(saved->applied_port, 5000);
    EXPECT_EQ(saved->gnome, sample().gnome);
    ASSERT_TRUE(system_proxy::restore(data.path()));
    EXPECT_EQ(proxy_get(kHttp, "host"), "'proxy.corp'");
    EXPECT_EQ(proxy_get(kSocks, "port"), "1080");
}

// A marker lost while the session ran: the fresh snapshot would hold the takeover itself, which a restore
// would then write back and leave the desktop pointing at a closed port. It saves "proxy off" instead.
TEST_F(DesktopProxy, AFreshSnapshotOfOurOwnTakeoverSavesProxyOff) {
    ASSERT_TRUE(system_proxy::take_over(data.path(), 41080));
    system_proxy::remove_snapshot(data.path());
    ASSERT_TRUE(system_proxy::take_over(data.path(), 41080));
    EXPECT_EQ(system_proxy::read_snapshot(data.path())->gnome, (GnomeProxySnapshot{"none", "", "0", "", "0", "", "0"}));
    ASSERT_TRUE(system_proxy::restore(data.path()));
    EXPECT_EQ(proxy_get(kRoot, "mode"), "'none'");
}

TEST_F(DesktopProxy, AnUnreadableMarkerIsMovedAsideAndAFreshSnapshotTaken) {
    write_marker(data, "{\"platform\":");
    LogCapture log;
    ASSERT_TRUE(system_proxy::take_over(data.path(), 41080));
    EXPECT_TRUE(log.contains("[VPN] system-proxy marker unparsable — moved aside, taking a fresh snapshot"));
    EXPECT_EQ(read_file(system_proxy::aside_path(data.path())), "{\"platform\":");
    EXPECT_EQ(system_proxy::read_snapshot(data.path())->gnome->http_host, "corp.example");
    ASSERT_TRUE(system_proxy::restore(data.path()));
    EXPECT_EQ(proxy_get(kHttp, "host"), "'corp.example'");
}

TEST_F(DesktopProxy, ARestoreMeetingAnUnreadableMarkerSwitchesOurTakeoverOff) {
    ASSERT_TRUE(system_proxy::take_over(data.path(), 41080));
    write_marker(data, "garbage");
    LogCapture log;
    EXPECT_TRUE(system_proxy::restore(data.path()));
    EXPECT_EQ(proxy_get(kRoot, "mode"), "'none'");
    EXPECT_TRUE(
        log.contains("ERROR [VPN] system-proxy marker unreadable while the takeover is applied — switched the "
                     "system proxy off"));
    EXPECT_FALSE(system_proxy::snapshot_exists(data.path()));
    EXPECT_TRUE(fs::exists(system_proxy::aside_path(data.path())));

    // Not our takeover: an unreadable marker changes nothing and stays.
    set_user_proxy();
    ASSERT_TRUE(eventually([] { return platform::read_desktop_proxy()->mode == "manual"; }));
    write_marker(data, "garbage");
    EXPECT_TRUE(system_proxy::restore(data.path()));
    EXPECT_EQ(proxy_get(kRoot, "mode"), "'manual'");
    EXPECT_TRUE(system_proxy::snapshot_exists(data.path()));
}

TEST_F(DesktopProxy, AMarkerWithoutAGnomePartIsAnErrorUnlessOurTakeoverIsOn) {
    write_marker(data, R"({"platform":"windows","applied_port":8,"windows":{"proxy_enable":1}})");
    auto r = system_proxy::restore(data.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "marker has no gnome snapshot");
    EXPECT_TRUE(system_proxy::snapshot_exists(data.path()));
    ASSERT_TRUE(system_proxy::take_over(data.path(), 41080));
    EXPECT_TRUE(system_proxy::restore(data.path()));
    EXPECT_EQ(proxy_get(kRoot, "mode"), "'none'");
}

TEST_F(DesktopProxy, StartupRestoreLogsTheStaleMarker) {
    LogCapture log;
    rt::block_on(system_proxy_restore_at_startup(data.path()));
    EXPECT_TRUE(log.lines().empty());
    ASSERT_TRUE(system_proxy::take_over(data.path(), 41080));
    rt::block_on(system_proxy_restore_at_startup(data.path()));
    EXPECT_TRUE(log.contains("WARN [VPN] stale system-proxy marker found at startup — restoring prior settings"));
    EXPECT_EQ(proxy_get(kHttp, "host"), "'corp.example'");
    EXPECT_FALSE(system_proxy::snapshot_exists(data.path()));
}
