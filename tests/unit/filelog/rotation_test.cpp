#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "filelog_test_support.hpp"

namespace {

using filelog_test::dir_names;
using filelog_test::utc;
using filelog_test::wait_for_content;
using orv::testing::read_file;
using Rotation = filelog_test::WriterTest;

std::string line_at(std::chrono::system_clock::time_point t, const std::string& message) {
    return filelog::format_line({filelog::Level::Info, "t", message}, "terminal", t);
}

TEST_F(Rotation, MovesTheFileToTheStampOfTheHourItWasOpenedIn) {
    start();
    log_and_wait("first");

    clock->set_wall(utc(2026, 12, 16, 14, 0, 0, 1));
    log_and_wait("second");
    EXPECT_EQ(read_file(dir / "app.log"), line_at(utc(2026, 12, 16, 14, 0, 0, 1), "second"));
    EXPECT_EQ(read_file(dir / "app.log.2026121613"), line_at(utc(2026, 12, 16, 13, 30), "first"));

    // Idle for hours: the rotated file still carries the hour it was opened in, not that of its last line.
    clock->set_wall(utc(2026, 12, 16, 18, 10));
    log_and_wait("third");
    EXPECT_EQ(read_file(dir / "app.log.2026121614"), line_at(utc(2026, 12, 16, 14, 0, 0, 1), "second"));
    EXPECT_EQ(read_file(dir / "app.log"), line_at(utc(2026, 12, 16, 18, 10), "third"));
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{"app.log", "app.log.2026121613", "app.log.2026121614"}));
}

TEST_F(Rotation, FollowsTheHourWhenTheWriterTakesTheLineNotTheLinesTimestamp) {
    start();
    log_and_wait("early");

    clock->close_gate();
    clock->set_wall(utc(2026, 12, 16, 13, 59, 59, 999));
    logger->log({filelog::Level::Info, "t", "edge"});
    ASSERT_TRUE(clock->wait_held(std::chrono::seconds(3)));
    clock->set_wall(utc(2026, 12, 16, 14, 0, 0, 1));
    clock->open_gate();

    ASSERT_TRUE(wait_for_content(dir / "app.log", "edge"));
    EXPECT_EQ(read_file(dir / "app.log"), line_at(utc(2026, 12, 16, 13, 59, 59, 999), "edge"));
    EXPECT_EQ(read_file(dir / "app.log.2026121613"), line_at(utc(2026, 12, 16, 13, 30), "early"));
}

TEST_F(Rotation, AppendsToTheFileOfAnEarlierRunAndRotatesItWithTheCurrentHour) {
    std::filesystem::create_directories(dir);
    orv::testing::write_file(dir / "app.log", "earlier run\n");
    start();
    log_and_wait("now");
    clock->set_wall(utc(2026, 12, 16, 14, 1));
    log_and_wait("next hour");
    EXPECT_EQ(read_file(dir / "app.log.2026121613"), "earlier run\n" + line_at(utc(2026, 12, 16, 13, 30), "now"));
}

TEST_F(Rotation, ClockMovedBackReplacesTheOlderFileOfTheSameStamp) {
    std::filesystem::create_directories(dir);
    orv::testing::write_file(dir / "app.log.2026121613", "from the first pass through this hour\n");
    start();
    log_and_wait("at 13:30");
    clock->set_wall(utc(2026, 12, 16, 12, 50));  // moved back an hour
    log_and_wait("at 12:50");
    EXPECT_EQ(read_file(dir / "app.log.2026121613"), line_at(utc(2026, 12, 16, 13, 30), "at 13:30"));
}

TEST_F(Rotation, FailedRenameKeepsAppendingToAppLog) {
    // A non-empty directory under the rotated name makes the rename fail.
    std::filesystem::create_directories(dir / "app.log.2026121613");
    orv::testing::write_file(dir / "app.log.2026121613" / "inside", "x");
    start();
    log_and_wait("before");
    clock->set_wall(utc(2026, 12, 16, 14, 5));
    log_and_wait("after");
    EXPECT_EQ(read_file(dir / "app.log"),
              line_at(utc(2026, 12, 16, 13, 30), "before") + line_at(utc(2026, 12, 16, 14, 5), "after"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "app.log.2026121613"));
}

TEST_F(Rotation, NewFileThatCannotBeOpenedKeepsTheOldHandleAndIsRetried) {
    start();
    log_and_wait("one");
    // A second name for the open file, so its lines stay visible once the folder is gone.
    ASSERT_EQ(::link((dir / "app.log").c_str(), (tmp / "kept.log").c_str()), 0);
    std::filesystem::remove_all(dir);

    testing::internal::CaptureStderr();
    clock->set_wall(utc(2026, 12, 16, 14, 5));
    logger->log({filelog::Level::Info, "t", "two"});
    ASSERT_TRUE(wait_for_content(tmp / "kept.log", "two"));
    logger->log({filelog::Level::Info, "t", "three"});
    ASSERT_TRUE(wait_for_content(tmp / "kept.log", "three"));

    std::filesystem::create_directories(dir);
    log_and_wait("four");
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string complaint = "[filelog] Failed to open new log file: No such file or directory (os error 2)\n";
    EXPECT_EQ(err, complaint + complaint);
    EXPECT_EQ(read_file(dir / "app.log"), line_at(utc(2026, 12, 16, 14, 5), "four"));
    EXPECT_EQ(dir_names(dir), std::vector<std::string>{"app.log"});
    EXPECT_EQ(filelog_test::file_lines(tmp / "kept.log").size(), 3u);
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST_F(Rotation, CreatesAPrivateFolderAndFile) {
    dir = tmp / "data" / "nested" / "logs";
    start();
    log_and_wait("private");
    EXPECT_EQ(mode_of(tmp / "data"), 0700u);
    EXPECT_EQ(mode_of(tmp / "data" / "nested"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "app.log"), 0600u);

    clock->set_wall(utc(2026, 12, 16, 14, 5));
    log_and_wait("rotated");
    EXPECT_EQ(mode_of(dir / "app.log"), 0600u);
}

TEST_F(Rotation, WriterThreadIsNamedAfterTheLibraryAndTheLog) {
    start("namecheck");
    log_and_wait("hello");
    bool found = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        if (read_file(task.path() / "comm") == "filelog/nameche\n") found = true;
    EXPECT_TRUE(found);
}

}  // namespace
