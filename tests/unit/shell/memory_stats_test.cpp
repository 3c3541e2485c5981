/*
 * Checks the text of the memory line, when it is first logged, and that the log level can silence
 * it. The formatter is tested with fixed numbers, the periodic logger with real but idle services.
 */
#include <gtest/gtest.h>

#include "flows/memory_stats.hpp"
#include "services/diagnostics/main_thread_watchdog.hpp"
#include "support/log_capture.hpp"

TEST(MemStats, RssIsWholeMebibytesRoundedDownOrAQuestionMark) {
    // 1572863 bytes is one byte short of 1.5 MiB and prints as 1; 1048575 is one short of a full
    // MiB and prints as 0.
    EXPECT_EQ(orv::mem_stats::format_line(1572863, 0, 1, 2),
              "[MemStats] rss_mb:1 mcp_sessions:0 ssh_sessions:1 pty_sessions:2");
    EXPECT_EQ(orv::mem_stats::format_line(1048575, 3, 0, 0),
              "[MemStats] rss_mb:0 mcp_sessions:3 ssh_sessions:0 pty_sessions:0");
    EXPECT_EQ(orv::mem_stats::format_line(std::nullopt, 0, 0, 0),
              "[MemStats] rss_mb:? mcp_sessions:0 ssh_sessions:0 pty_sessions:0");
    auto rss = orv::mem_stats::resident_bytes();
    ASSERT_TRUE(rss);
    EXPECT_GT(*rss, 1u << 20);
}

TEST(MemStats, TheFirstLineComesAtStartWithNoSessions) {
    orv::AppState s;
    s.mcp_server = std::make_shared<orv::OnceCell<orv::McpServerHandle>>();
    s.ssh = std::make_shared<orv::SshService>();
    s.pty = std::make_shared<orv::PtyService>();
    orv::testing::LogCapture logs;
    // The 300 second interval is far longer than the wait of about one second below, so the single
    // line counted must be the one logged at the start.
    orv::mem_stats::start(s, std::chrono::seconds(300));
    for (int i = 0; i < 200 && !logs.contains("[MemStats]"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(logs.count("[MemStats]"), 1u);
    EXPECT_NE(logs.lines()[0].find(" mcp_sessions:0 ssh_sessions:0 pty_sessions:0"), std::string::npos);
}

TEST(MemStats, NothingIsLoggedBelowInfo) {
    orv::AppState s;
    s.mcp_server = std::make_shared<orv::OnceCell<orv::McpServerHandle>>();
    s.ssh = std::make_shared<orv::SshService>();
    s.pty = std::make_shared<orv::PtyService>();
    orv::testing::LogCapture logs(orv::log::Level::Warn);
    orv::mem_stats::log_once(s);
    orv::main_thread_watchdog::start();
    EXPECT_TRUE(logs.lines().empty());
    // A second capture at its default level shows that the same watchdog call does log, so the
    // empty result above came from the Warn level.
    orv::testing::LogCapture info;
    orv::main_thread_watchdog::start();
    EXPECT_EQ(info.lines(), (std::vector<std::string>{"INFO [MainThreadWatchdog] not wired on this platform"}));
}
