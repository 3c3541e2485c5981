#include <gtest/gtest.h>

#include "filelog/filelog.hpp"
#include "filelog_test_support.hpp"

namespace {

using filelog::Level;
using filelog_test::QueuedLogger;
using filelog_test::utc;

struct LineCase {
    Level level;
    std::chrono::system_clock::time_point when;
    std::string message;
    std::string expected;
};

TEST(FormatLine, WritesTimeLevelNameAndMessage) {
    const std::vector<LineCase> cases = {
        {Level::Info, utc(2026, 12, 16, 14, 5, 9, 123), "[Main] Updater service started",
         "[2026-12-16 14:05:09.123] [INFO] terminal - [Main] Updater service started\n"},
        // A whole second still shows three fractional digits; levels are not widened.
        {Level::Warn, utc(2026, 1, 2, 3, 4, 5), "[DB] w", "[2026-01-02 03:04:05.000] [WARN] terminal - [DB] w\n"},
        {Level::Error, utc(2026, 1, 2, 3, 4, 5, 7), "e", "[2026-01-02 03:04:05.007] [ERROR] terminal - e\n"},
        {Level::Debug, utc(2026, 1, 2, 23, 59, 59, 999), "d", "[2026-01-02 23:59:59.999] [DEBUG] terminal - d\n"},
        {Level::Trace, utc(2026, 1, 2, 0, 0, 0, 40), "t", "[2026-01-02 00:00:00.040] [TRACE] terminal - t\n"},
        // Embedded line breaks stay as they are.
        {Level::Info, utc(2026, 1, 2, 3, 4, 5), "first\nsecond",
         "[2026-01-02 03:04:05.000] [INFO] terminal - first\nsecond\n"},
    };
    for (const auto& c : cases) {
        const orv::log::Record record{c.level, "orvantix_terminal::somewhere", c.message};
        EXPECT_EQ(filelog::format_line(record, "terminal", c.when), c.expected);
    }
}

TEST(HourStamp, IsTenDigitsOfTheLocalHour) {
    EXPECT_EQ(filelog::hour_stamp(utc(2026, 12, 16, 14, 59, 59, 999)), "2026121614");
    EXPECT_EQ(filelog::hour_stamp(utc(2026, 1, 2, 3)), "2026010203");
    EXPECT_EQ(filelog::hour_stamp(utc(2027, 1, 1, 0)), "2027010100");
    EXPECT_EQ(filelog::hour_stamp().size(), 10u);
}

TEST(ThreadName, IsLibraryAndLogNameCutTo15Bytes) {
    EXPECT_EQ(filelog::thread_name("terminal"), "filelog/termina");
    EXPECT_EQ(filelog::thread_name("t"), "filelog/t");
    EXPECT_EQ(filelog::thread_name(""), "filelog/");
    // "é" (2 bytes) would straddle the limit: it is left out whole.
    EXPECT_EQ(filelog::thread_name("abcdef\xC3\xA9"), "filelog/abcdef");
}

TEST(Logger, ThresholdAdmitsOnlyAtLeastAsSevere) {
    QueuedLogger q(Level::Info);
    EXPECT_TRUE(q.logger.enabled(Level::Error));
    EXPECT_TRUE(q.logger.enabled(Level::Warn));
    EXPECT_TRUE(q.logger.enabled(Level::Info));
    EXPECT_FALSE(q.logger.enabled(Level::Debug));
    EXPECT_FALSE(q.logger.enabled(Level::Trace));
    EXPECT_FALSE(q.logger.enabled(Level::Off));

    q.logger.log({Level::Debug, "t", "hidden"});
    q.logger.log({Level::Warn, "t", "[Test] shown"});
    EXPECT_EQ(q.drain(), std::vector<std::string>{"[2026-12-16 14:05:09.123] [WARN] terminal - [Test] shown\n"});
}

TEST(Logger, OffLetsNothingThrough) {
    QueuedLogger q(Level::Off);
    EXPECT_FALSE(q.logger.enabled(Level::Error));
    q.logger.log({Level::Error, "t", "x"});
    EXPECT_TRUE(q.drain().empty());
}

}  // namespace
