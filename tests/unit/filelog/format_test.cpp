#include <gtest/gtest.h>

#include <algorithm>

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
        // An embedded line break is escaped: one record is one line.
        {Level::Info, utc(2026, 1, 2, 3, 4, 5), "first\nsecond",
         "[2026-01-02 03:04:05.000] [INFO] terminal - first\\nsecond\n"},
    };
    for (const auto& c : cases) {
        const orv::log::Record record{c.level, "orvantix_terminal::somewhere", c.message};
        EXPECT_EQ(filelog::format_line(record, "terminal", c.when), c.expected);
    }
}

struct EscapeCase {
    std::string message;
    std::string written;
};

TEST(FormatLine, EscapesWhatCouldBreakOrForgeALine) {
    const std::vector<EscapeCase> cases = {
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        // The escape character itself is doubled, so a literal backslash-n is not read back as a break.
        {"C:\\new\\n", "C:\\\\new\\\\n"},
        {"ok\n[2026-12-16 14:05:09.123] [ERROR] terminal - forged",
         "ok\\n[2026-12-16 14:05:09.123] [ERROR] terminal - forged"},
        // Printable text, UTF-8 included, is written as it is.
        {"host \"é ✓ 中\" {} 100%", "host \"é ✓ 中\" {} 100%"},
        {"", ""},
    };
    const std::string prefix = "[2026-01-02 03:04:05.000] [INFO] terminal - ";
    for (const auto& c : cases) {
        const auto line = filelog::format_line({Level::Info, "t", c.message}, "terminal", utc(2026, 1, 2, 3, 4, 5));
        EXPECT_EQ(line, prefix + c.written + "\n") << c.message;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.message;
        EXPECT_EQ(line.find('\r'), std::string::npos) << c.message;
    }
}

TEST(FormatLine, CapsALongMessageAndNotesItsLength) {
    const std::vector<EscapeCase> cases = {
        {std::string(10, 'a'), std::string(10, 'a')},
        {std::string(11, 'a'), std::string(10, 'a') + "…[truncated, 11 bytes]"},
        // An escape or a character that would cross the limit is left out whole.
        {std::string(9, 'a') + "\n", std::string(9, 'a') + "…[truncated, 10 bytes]"},
        {std::string(7, 'a') + "\x01", std::string(7, 'a') + "…[truncated, 8 bytes]"},
        {std::string(9, 'a') + "é", std::string(9, 'a') + "…[truncated, 11 bytes]"},
        {std::string(8, 'a') + "中b", std::string(8, 'a') + "…[truncated, 12 bytes]"},
        // The limit counts the escaped form.
        {std::string(6, '\n'), "\\n\\n\\n\\n\\n…[truncated, 6 bytes]"},
    };
    for (const auto& c : cases) EXPECT_EQ(filelog::escape_message(c.message, 10), c.written) << c.message;

    // A 10 MiB value logged through the ordinary path keeps its first kMaxMessageBytes bytes.
    const std::string huge(10 * 1024 * 1024, 'x');
    EXPECT_EQ(filelog::format_line({Level::Info, "t", huge}, "terminal", utc(2026, 1, 2, 3, 4, 5)),
              "[2026-01-02 03:04:05.000] [INFO] terminal - " + std::string(filelog::kMaxMessageBytes, 'x') +
                  "…[truncated, 10485760 bytes]\n");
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
