#include <fmt/format.h>

#include <filesystem>

#include "filelog_test_support.hpp"

namespace {

using filelog_test::dir_names;
using filelog_test::utc;
using orv::testing::read_file;
using orv::testing::write_file;
namespace fs = std::filesystem;
using SizeLimit = filelog_test::WriterTest;

// The bytes of app.log and its rotations; other files do not count.
std::uintmax_t log_bytes(const fs::path& dir) {
    std::uintmax_t total = 0;
    for (const auto& name : dir_names(dir))
        if (name.starts_with("app.log")) total += fs::file_size(dir / name);
    return total;
}

TEST_F(SizeLimit, FolderStaysUnderItsCapAndKeepsTheNewestLines) {
    const filelog::SizeLimits limits{1000, 3500};
    fs::create_directories(dir);
    write_file(dir / "notes.txt", std::string(5000, 'n'));
    start("terminal", limits);

    // Ten hours of about 3 KB each (a line is 90 bytes): several moves per hour, far past the folder's cap.
    for (int hour = 13; hour <= 22; ++hour) {
        clock->set_wall(utc(2026, 12, 16, hour, 30));
        for (int i = 0; i < 30; ++i) log_and_wait(fmt::format("h{} line {:02} {}", hour, i, std::string(30, 'x')));
        EXPECT_LE(log_bytes(dir), limits.folder_bytes) << "hour " << hour;
        for (const auto& name : dir_names(dir)) {
            if (!name.starts_with("app.log")) continue;
            EXPECT_LE(fs::file_size(dir / name), limits.file_bytes) << name;
        }
    }

    // The oldest hours went first. Within an hour a full file replaces the hour's earlier one, so the newest
    // lines are the ones kept.
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{"app.log", "app.log.2026121620", "app.log.2026121621",
                                                        "app.log.2026121622", "notes.txt"}));
    EXPECT_NE(read_file(dir / "app.log").find("h22 line 29"), std::string::npos);
    EXPECT_NE(read_file(dir / "app.log.2026121622").find("h22 line 21"), std::string::npos);
    EXPECT_NE(read_file(dir / "app.log.2026121621").find("h21 line 29"), std::string::npos);
    EXPECT_EQ(read_file(dir / "notes.txt"), std::string(5000, 'n'));
}

TEST_F(SizeLimit, StartTrimsTheFolderAndMovesAFullFileAside) {
    fs::create_directories(dir);
    write_file(dir / "app.log", std::string(1500, 'e') + "\n");  // an earlier run's file, over the file cap
    for (int hour = 1; hour <= 5; ++hour)
        write_file(dir / fmt::format("app.log.202612160{}", hour), std::string(900, 'r'));
    start("terminal", {1000, 3000});

    log_and_wait("first");
    EXPECT_EQ(dir_names(dir), (std::vector<std::string>{"app.log", "app.log.2026121613"}));
    EXPECT_EQ(read_file(dir / "app.log.2026121613"), std::string(1500, 'e') + "\n");
    EXPECT_EQ(filelog_test::file_lines(dir / "app.log").size(), 1u);
}

TEST_F(SizeLimit, AFullFileThatCannotBeMovedAsideDropsLinesInsteadOfGrowing) {
    // A non-empty directory under the rotated name makes the move fail.
    fs::create_directories(dir / "app.log.2026121613");
    write_file(dir / "app.log.2026121613" / "inside", "x");
    start("terminal", {150, 10000});
    log_and_wait("kept 0 " + std::string(20, 'k'));
    log_and_wait("kept 1 " + std::string(20, 'k'));
    const std::string kept = read_file(dir / "app.log");
    ASSERT_EQ(kept.size(), 144u);

    // Each line retries the move, which keeps failing.
    logger->log({filelog::Level::Info, "t", "dropped"});
    logger->log({filelog::Level::Info, "t", "dropped too"});
    ASSERT_TRUE(logger->request_stop_after_queued());
    ASSERT_TRUE(logger->wait_writer_end(std::chrono::seconds(5)));
    EXPECT_EQ(read_file(dir / "app.log"), kept);
}

}  // namespace
