#include <limits>

#include "filelog_test_support.hpp"

namespace {

using filelog_test::FakeClock;
using filelog_test::utc;
using orv::testing::write_file;
namespace fs = std::filesystem;

struct Planted {
    std::string name;
    bool survives;
};

TEST(CleanOldLogs, Deletes10DigitStampsBeforeTheCutoffHourOnly) {
    orv::testing::TempDir tmp;
    const FakeClock clock(utc(2026, 12, 16, 14, 5));  // 72 hours back: 2026-12-13 14:05, cutoff "2026121314"
    const std::vector<Planted> files = {
        {"app.log.2026121314", true},   // exactly 72 hours old
        {"app.log.2026121313", false},  // 73 hours old
        {"app.log.2025010100", false},   {"app.log.0000000000", false},
        {"app.log.2026121614", true},     // the current hour
        {"app.log.2026121809", true},     // the future
        {"app.log.20261213", true},       // eight digits
        {"app.log.2026121313.gz", true},  // suffix after the stamp
        {"app.log.20261213ab", true},     // letters in the last two places
        {"app.log.202612131a", true},    {"app.log", true},
        {"xpp.log.2026121313", true},    {"APP.LOG.2026121313", true},
        {"native.log.2026121313", true},
    };
    for (const auto& f : files) write_file(tmp / f.name, "x");
    fs::create_directory(tmp / "app.log.2020010100");

    filelog::clean_old_logs(tmp.path(), 72, clock);

    for (const auto& f : files) EXPECT_EQ(fs::exists(tmp / f.name), f.survives) << f.name;
    EXPECT_TRUE(fs::is_directory(tmp / "app.log.2020010100"));  // only files are deleted
}

TEST(CleanOldLogs, CutoffFollowsTheRetention) {
    orv::testing::TempDir tmp;
    const FakeClock clock(utc(2026, 1, 1, 0, 30));
    write_file(tmp / "app.log.2025123123", "x");  // one hour back, across the year
    write_file(tmp / "app.log.2025123122", "x");
    filelog::clean_old_logs(tmp.path(), 1, clock);
    EXPECT_TRUE(fs::exists(tmp / "app.log.2025123123"));
    EXPECT_FALSE(fs::exists(tmp / "app.log.2025123122"));

    // A retention reaching before any representable time deletes nothing.
    write_file(tmp / "app.log.0000000000", "x");
    filelog::clean_old_logs(tmp.path(), std::numeric_limits<std::uint64_t>::max(), clock);
    EXPECT_TRUE(fs::exists(tmp / "app.log.0000000000"));
}

TEST(CleanOldLogs, MissingFolderIsIgnored) {
    orv::testing::TempDir tmp;
    filelog::clean_old_logs(tmp / "missing", 72, FakeClock(utc(2026, 1, 1, 0)));
    filelog::clean_old_logs(tmp / "missing", 72);
}

using Retention = filelog_test::WriterTest;

TEST_F(Retention, CleansAtStartAfterRotationAndAfterMoreThan1800Seconds) {
    // Clock 2026-12-16 13:30: the cutoff is "2026121313".
    fs::create_directories(dir);
    write_file(dir / "app.log.2026121312", "old");
    write_file(dir / "app.log.2026121313", "at the cutoff");
    start();
    log_and_wait("a");
    EXPECT_FALSE(fs::exists(dir / "app.log.2026121312"));
    EXPECT_TRUE(fs::exists(dir / "app.log.2026121313"));

    // The rotation into 14:xx moves the cutoff and cleans.
    clock->set_wall(utc(2026, 12, 16, 14, 10));
    log_and_wait("b");
    EXPECT_FALSE(fs::exists(dir / "app.log.2026121313"));
    EXPECT_TRUE(fs::exists(dir / "app.log.2026121613"));

    // Exactly 1800 s since the last cleaning does not qualify; one second more does.
    write_file(dir / "app.log.2026121301", "old");
    clock->advance_monotonic(std::chrono::seconds(1800));
    log_and_wait("c");
    EXPECT_TRUE(fs::exists(dir / "app.log.2026121301"));
    clock->advance_monotonic(std::chrono::seconds(1));
    log_and_wait("d");
    EXPECT_FALSE(fs::exists(dir / "app.log.2026121301"));

    // The interval counts from that cleaning.
    write_file(dir / "app.log.2026121302", "old");
    clock->advance_monotonic(std::chrono::seconds(1800));
    log_and_wait("e");
    EXPECT_TRUE(fs::exists(dir / "app.log.2026121302"));
    EXPECT_TRUE(fs::exists(dir / "app.log"));
}

}  // namespace
