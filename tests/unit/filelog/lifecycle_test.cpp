#include "filelog_test_support.hpp"

#include "filelog/log_repeats.hpp"

namespace {

using filelog::Level;
using filelog_test::file_lines;
using filelog_test::wait_for_content;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Lifecycle, UnwritableFolderComplainsOnceAndDropsEveryLine) {
    orv::testing::TempDir tmp;
    orv::testing::write_file(tmp / "file", "not a folder");
    const fs::path dir = tmp / "file" / "logs";

    testing::internal::CaptureStderr();
    auto logger = filelog::start({Level::Info, "terminal", dir, 72, false});
    const bool ended = logger.wait_writer_end(3s);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) logger.log({Level::Error, "t", "nowhere to go"});
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(ended);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(err, "[filelog] Cannot open log file: Not a directory (os error 20)\n");
    EXPECT_FALSE(fs::exists(dir));
}

// Test tooling ends the writer this way so that a log read after the exit holds every line logged before it.
TEST(Lifecycle, StopAfterQueuedWritesEveryWaitingLine) {
    orv::testing::TempDir tmp;
    auto logger = filelog::start({Level::Info, "terminal", tmp / "logs", 72, false});
    for (int i = 0; i < 5000; ++i) logger.log({Level::Info, "t", fmt::format("line {}", i)});
    ASSERT_TRUE(logger.request_stop_after_queued());
    ASSERT_TRUE(logger.wait_writer_end(10s));
    const auto lines = file_lines(tmp / "logs" / "app.log");
    ASSERT_EQ(lines.size(), 5000u);
    EXPECT_TRUE(lines.back().ends_with("] [INFO] terminal - line 4999")) << lines.back();
    EXPECT_FALSE(logger.request_stop_after_queued());  // the writer is gone
}

// The process-wide logger can be installed once per process, so its whole life is one test.
TEST(Lifecycle, InstallLogAndShutDown) {
    auto t0 = std::chrono::steady_clock::now();
    filelog::shutdown();  // nothing installed: returns at once
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    ASSERT_EQ(filelog::installed_logger(), nullptr);

    orv::testing::TempDir tmp;
    const fs::path dir = tmp / "logs";
    ASSERT_TRUE(filelog::logger_install({Level::Info, "terminal", dir, 72, false}).has_value());
    EXPECT_EQ(orv::log::max_level(), Level::Info);

    orv::log::info("[Test] first");
    orv::log::debug("[Test] below the threshold");
    orv::log::warn("[Test] last key:{}", 7);
    ASSERT_TRUE(wait_for_content(dir / "app.log", "[Test] last key:7"));
    // A repeated line's count still held at the shutdown is written before the writer stops.
    orv::log::RepeatedLine repeated(Level::Warn, "t", std::chrono::hours(1));
    for (int i = 0; i < 3; ++i) repeated.write("[Test] flood n:{}", i);

    // A second install keeps the first logger and fails, since the sink is taken; the level stays.
    EXPECT_FALSE(filelog::logger_install({Level::Debug, "other", tmp / "other", 1, true}).has_value());
    EXPECT_EQ(orv::log::max_level(), Level::Info);
    EXPECT_EQ(filelog::installed_logger()->name(), "terminal");
    EXPECT_FALSE(fs::exists(tmp / "other"));

    t0 = std::chrono::steady_clock::now();
    filelog::shutdown();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(filelog::installed_logger()->wait_writer_end(0ms));

    orv::log::info("[Test] after shutdown");  // the logger stays installed and drops it
    const auto lines = file_lines(dir / "app.log");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].ends_with("] [INFO] terminal - [Test] first")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] [WARN] terminal - [Test] last key:7")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("] [WARN] terminal - [Test] flood n:0")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("] [WARN] terminal - [Test] flood n:2 repeated:2")) << lines[3];

    // Shutting down again finds the writer gone and only sleeps.
    t0 = std::chrono::steady_clock::now();
    filelog::shutdown(10ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    // Last words after the writer has gone still reach the file, escaped like any line; below the level not.
    filelog::write_after_drain(Level::Error, "[Test] last words\nsecond");
    filelog::write_after_drain(Level::Debug, "[Test] too quiet");
    const auto after = file_lines(dir / "app.log");
    ASSERT_EQ(after.size(), 5u);
    EXPECT_TRUE(after[4].ends_with("] [ERROR] terminal - [Test] last words\\nsecond")) << after[4];
}

}  // namespace
