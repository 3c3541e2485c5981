// A line that outside input repeats: written at once the first time and after a quiet interval, its repeats
// as one line with their count at most once per interval, the count held written when the interval ends,
// when its writer goes and when the logger's shutdown asks for it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "filelog/log_repeats.hpp"
#include "support/log_capture.hpp"

namespace {

using orv::log::Level;
using orv::log::RepeatedLine;
using orv::testing::LogCapture;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const LogCapture& logs, const std::string& tag) {
    std::vector<std::string> out;
    for (auto& l : logs.lines())
        if (l.find(tag) != std::string::npos) out.push_back(l);
    return out;
}

bool wait_lines(const LogCapture& logs, const std::string& tag, std::size_t n, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (lines_of(logs, tag).size() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

TEST(RepeatedLine, AFloodIsItsFirstLineAtOnceAndTheRestAsOneCountedLineWhenTheIntervalEnds) {
    LogCapture logs;
    RepeatedLine line(Level::Warn, "t", 300ms);
    for (int i = 0; i < 5000; ++i) line.write("[Test] flood n:{}", i);
    EXPECT_EQ(lines_of(logs, "[Test] flood"), std::vector<std::string>{"WARN [Test] flood n:0"});
    // Nothing else comes: the interval's end writes the count by itself.
    ASSERT_TRUE(wait_lines(logs, "[Test] flood", 2));
    EXPECT_EQ(lines_of(logs, "[Test] flood")[1], "WARN [Test] flood n:4999 repeated:4999");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(lines_of(logs, "[Test] flood").size(), 2u);
}

TEST(RepeatedLine, AnOccurrenceAfterAQuietIntervalIsWrittenAsItCame) {
    LogCapture logs;
    RepeatedLine line(Level::Warn, "t", 100ms);
    line.write("[Test] rare n:{}", 1);
    std::this_thread::sleep_for(150ms);
    line.write("[Test] rare n:{}", 2);
    EXPECT_EQ(lines_of(logs, "[Test] rare"),
              (std::vector<std::string>{"WARN [Test] rare n:1", "WARN [Test] rare n:2"}));
    // A line below the level is neither written nor counted.
    RepeatedLine quiet(Level::Debug, "t", 1h);
    LogCapture info_only(Level::Info);
    quiet.write("[Test] debug");
    quiet.write("[Test] debug");
    quiet.flush();
    EXPECT_TRUE(lines_of(info_only, "[Test] debug").empty());
}

TEST(RepeatedLine, ALongFloodWritesALineAnIntervalAndLosesNoOccurrence) {
    LogCapture logs;
    constexpr auto kInterval = 100ms;
    std::uint64_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        RepeatedLine line(Level::Warn, "t", kInterval);
        // Two threads, as sessions come in on several.
        std::atomic<std::uint64_t> count{0};
        auto flood = [&] {
            while (std::chrono::steady_clock::now() - start < 1s) {
                line.write("[Test] long");
                ++count;
            }
        };
        std::thread a(flood), b(flood);
        a.join();
        b.join();
        written = count.load();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    auto lines = lines_of(logs, "[Test] long");
    EXPECT_EQ(logs.occurrences("[Test] long"), written);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(took / kInterval) + 2) << written;
    EXPECT_GE(lines.size(), 5u);
}

TEST(RepeatedLine, TheCountHeldIsWrittenWhenItsWriterGoesAndAtTheLoggersShutdown) {
    LogCapture logs;
    {
        RepeatedLine line(Level::Warn, "t", 1h);
        for (int i = 0; i < 3; ++i) line.write("[Test] gone n:{}", i);
    }
    EXPECT_EQ(lines_of(logs, "[Test] gone"),
              (std::vector<std::string>{"WARN [Test] gone n:0", "WARN [Test] gone n:2 repeated:2"}));
    RepeatedLine a(Level::Warn, "t", 1h);
    RepeatedLine b(Level::Error, "t", 1h);
    for (int i = 0; i < 4; ++i) a.write("[Test] a n:{}", i);
    b.write("[Test] b");
    b.write("[Test] b");
    EXPECT_EQ(orv::log::flush_repeated_lines(), 2u);
    EXPECT_EQ(lines_of(logs, "[Test] a"),
              (std::vector<std::string>{"WARN [Test] a n:0", "WARN [Test] a n:3 repeated:3"}));
    EXPECT_EQ(lines_of(logs, "[Test] b"), (std::vector<std::string>{"ERROR [Test] b", "ERROR [Test] b repeated:1"}));
    // Nothing is held any more, and the lines' own counts start afresh.
    EXPECT_EQ(orv::log::flush_repeated_lines(), 0u);
    a.write("[Test] a again");
    a.flush();
    EXPECT_EQ(lines_of(logs, "[Test] a").back(), "WARN [Test] a again repeated:1");
}
