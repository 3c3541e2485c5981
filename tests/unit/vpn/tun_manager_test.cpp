// The tunnel helper's launch state without an elevated start: options from the proxy settings, where the
// helper is, the clean-up at program start, the log's error line, the stop request and the wait for a
// helper that is still stopping.
#include "services/vpn/tun_manager.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/runtime.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orv;
using namespace std::chrono_literals;

namespace {

TEST(TunManagerOptions, DnsAndSessionCapFromTheProxySettings) {
    struct Case {
        std::optional<std::string> mode, server;
        std::string expect;  // "mode address" or the error
    };
    std::vector<Case> cases = {
        {std::nullopt, std::string("junk"), "virtual 8.8.8.8"},
        {"virtual", std::string("not an ip"), "virtual 8.8.8.8"},
        {"overTcp", std::string("  1.1.1.1 "), "over-tcp 1.1.1.1"},
        {"overTcp", std::string("2001:DB8::1"), "over-tcp 2001:db8::1"},
        {"overTcp", std::nullopt, "over-tcp 8.8.8.8"},
        {"overTcp", std::string("   "), "over-tcp 8.8.8.8"},
        {"overTcp", std::string(" dns.example "), "invalid tunDnsServer 'dns.example' (must be an IP address)"},
        {"OverTcp", std::nullopt, "invalid tunDnsMode 'OverTcp' (expected overTcp or virtual)"},
        {" virtual", std::nullopt, "invalid tunDnsMode ' virtual' (expected overTcp or virtual)"},
    };
    for (const auto& c : cases) {
        auto r = vpn_service::tun_dns_settings(c.mode, c.server);
        EXPECT_EQ(r ? r->mode + " " + r->address : r.error(), c.expect) << c.mode.value_or("(none)");
    }
    EXPECT_EQ(*vpn_service::tun_max_sessions(std::nullopt), 2000u);
    EXPECT_EQ(*vpn_service::tun_max_sessions(65535), 65535u);
    EXPECT_EQ(*vpn_service::tun_max_sessions(1), 1u);
    EXPECT_EQ(vpn_service::tun_max_sessions(65536).error(), "invalid tunMaxSessions 65536 (expected 1..=65535)");
    EXPECT_EQ(vpn_service::tun_max_sessions(0).error(), "invalid tunMaxSessions 0 (expected 1..=65535)");
}

TEST(TunManagerFiles, FindsTheHelperAndClearsAnEarlierRunsFiles) {
    orv::testing::TempDir dir;
    auto install = dir.path() / "opt" / "bin";
    fs::create_directories(install);
    TunManager tun(dir.path() / "data");
    tun.set_program_path(install / "orvantix_terminal");
    auto missing = tun_manager::locate_helper(tun);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("ot-tun-helper not found; tried [\"" +
                                            (install / "ot-tun-helper").string() + "\", "))
        << missing.error();
    // A folder of that name is no helper: the build tree keeps the program one level down.
    fs::create_directories(install / "ot-tun-helper");
    orv::testing::write_file(install / "ot-tun-helper" / "ot_tun_helper", "");
    EXPECT_EQ(*tun_manager::locate_helper(tun), install / "ot-tun-helper" / "ot_tun_helper");

    orv::testing::write_file(install / "ot-tun-helper" / "ot-tun-helper.old", "old");
    auto vpn = dir.path() / "data" / "vpn";
    fs::create_directories(vpn);
    for (const char* name :
         {"tun-active-1", "tun-ready-1", "tun-active-7", "system_proxy_snapshot.json", "tun-other"}) {
        orv::testing::write_file(vpn / name, "x");
    }
    tun_manager::cleanup_leftovers(tun);
    EXPECT_FALSE(fs::exists(install / "ot-tun-helper" / "ot-tun-helper.old"));
    EXPECT_FALSE(fs::exists(vpn / "tun-active-1"));
    EXPECT_FALSE(fs::exists(vpn / "tun-ready-1"));
    EXPECT_FALSE(fs::exists(vpn / "tun-active-7"));
    EXPECT_TRUE(fs::exists(vpn / "system_proxy_snapshot.json"));
    EXPECT_TRUE(fs::exists(vpn / "tun-other"));
    TunManager nothing(dir.path() / "none");
    tun_manager::cleanup_leftovers(nothing);  // no folder: nothing to do, no failure
}

TEST(TunManagerFiles, HelperLogErrorIsTheFirstErrorLineWrittenSinceTheLaunch) {
    orv::testing::TempDir dir;
    TunManager tun(dir.path());
    auto launch = std::chrono::system_clock::now();
    EXPECT_FALSE(tun_manager::helper_log_error(tun, launch).has_value());
    fs::create_directories(dir.path() / "logs");
    auto log = dir.path() / "logs" / "ot-tun-helper.log";
    orv::testing::write_file(log,
                             "2026-01-01T00:00:00Z  INFO ot_tun_helper: [ot-tun-helper] starting\r\n"
                             "  2026-01-01T00:00:01Z ERROR ot_tun_helper: [ot-tun-helper] fatal: ottun exited during "
                             "startup: open /dev/net/tun: denied  \r\n"
                             "2026-01-01T00:00:02Z ERROR ot_tun_helper: second\n");
    EXPECT_EQ(tun_manager::helper_log_error(tun, launch),
              "2026-01-01T00:00:01Z ERROR ot_tun_helper: [ot-tun-helper] fatal: ottun exited during startup: open "
              "/dev/net/tun: denied");
    // A log from long before this launch is an earlier run's.
    fs::last_write_time(log, fs::file_time_type::clock::now() - 1h);
    EXPECT_FALSE(tun_manager::helper_log_error(tun, launch).has_value());
}

TEST(TunManagerStop, StopDeletesTheStopFileOnceAndTheWaitSeesTheHelperGo) {
    orv::testing::TempDir dir;
    auto tun = std::make_shared<TunManager>(dir.path());
    EXPECT_FALSE(tun_manager::stop_helper(*tun).has_value());
    EXPECT_TRUE(rt::block_on(tun_manager::wait_previous_stopped(tun)).has_value());

    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    auto stop = dir.path() / "tun-active-1";
    orv::testing::write_file(stop, "active");
    tun->set_active(ActiveHelper{stop, static_cast<std::uint32_t>(child)});
    EXPECT_EQ(tun_manager::stop_helper(*tun), static_cast<std::uint32_t>(child));
    EXPECT_FALSE(fs::exists(stop));
    EXPECT_FALSE(tun_manager::stop_helper(*tun).has_value());
    EXPECT_TRUE(tun_manager::process_alive(static_cast<std::uint32_t>(child)));

    // Still alive after the limit: the error, and the slot stays for the next attempt.
    auto waited = rt::block_on(tun_manager::wait_previous_stopped(tun, 300ms));
    EXPECT_EQ(waited.error(), "The previous TUN helper is still stopping; try again shortly");
    EXPECT_EQ(tun->stopping(), static_cast<std::uint32_t>(child));

    ::kill(child, SIGTERM);  // it ends and stays unreaped for a while: a zombie counts as gone
    EXPECT_TRUE(rt::block_on(tun_manager::wait_previous_stopped(tun)).has_value());
    EXPECT_FALSE(tun->stopping().has_value());
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(tun_manager::process_alive(static_cast<std::uint32_t>(child)));
    EXPECT_TRUE(tun_manager::process_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(tun_manager::process_alive(0));
}

}  // namespace
