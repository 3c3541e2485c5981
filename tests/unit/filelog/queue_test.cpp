#include <gtest/gtest.h>

#include <future>

#include "filelog/filelog.hpp"
#include "filelog_test_support.hpp"
#include "support/temp_dir.hpp"

namespace {

using filelog::Level;
using filelog_test::file_lines;
using filelog_test::QueuedLogger;
using namespace std::chrono_literals;

std::string message_of(const std::string& line) { return line.substr(line.find(" - ") + 3); }

TEST(LoggerQueue, DropsLinesBeyond8192WithoutBlocking) {
    QueuedLogger q(Level::Info);
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) q.logger.log({Level::Info, "t", fmt::format("line {}", i)});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // console off
    EXPECT_LT(took, 2s);

    const auto lines = q.drain();
    ASSERT_EQ(lines.size(), 8192u);
    EXPECT_EQ(message_of(lines.front()), "line 0\n");
    EXPECT_EQ(message_of(lines.back()), "line 8191\n");

    // With room again, lines are taken again.
    q.logger.log({Level::Info, "t", "again"});
    EXPECT_EQ(q.drain().size(), 1u);
}

TEST(LoggerQueue, DropsEverythingOnceTheWriterIsGone) {
    QueuedLogger q(Level::Info);
    { auto gone = std::move(q.rx); }
    EXPECT_TRUE(q.logger.wait_writer_end(0ms));
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) q.logger.log({Level::Error, "t", "lost"});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // The stop message cannot be queued either, and that does not wait.
    EXPECT_FALSE(q.logger.request_stop());
}

TEST(LoggerQueue, ConsoleEchoesEvenWhenTheQueueIsFull) {
    QueuedLogger q(Level::Info, /*console=*/true, /*capacity=*/1);
    testing::internal::CaptureStderr();
    q.logger.log({Level::Info, "t", "kept"});
    q.logger.log({Level::Warn, "t", "dropped"});
    q.logger.log({Level::Debug, "t", "below threshold"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[2026-12-16 14:05:09.123] [INFO] terminal - kept\n"
              "[2026-12-16 14:05:09.123] [WARN] terminal - dropped\n");
    EXPECT_EQ(q.drain(), std::vector<std::string>{"[2026-12-16 14:05:09.123] [INFO] terminal - kept\n"});
}

TEST(LoggerQueue, StopMessageWaitsForRoom) {
    QueuedLogger q(Level::Info, false, 2);
    q.logger.log({Level::Info, "t", "a"});
    q.logger.log({Level::Info, "t", "b"});
    auto stopping = std::async(std::launch::async, [&] { return q.logger.request_stop(); });
    EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(q.stop->load());

    ASSERT_TRUE(q.rx.try_recv().has_value());
    ASSERT_EQ(stopping.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(stopping.get());
    auto b = q.rx.try_recv();
    ASSERT_TRUE(b && std::holds_alternative<std::string>(*b));
    auto stop = q.rx.try_recv();
    ASSERT_TRUE(stop && std::holds_alternative<filelog::StopMessage>(*stop));
}

// The writer run on the test's own thread, over lines queued beforehand.
void run_writer(QueuedLogger& q, const std::filesystem::path& dir) {
    filelog::writer_thread(std::move(q.rx), dir, "terminal", 72, q.stop, q.clock);
}

TEST(Writer, StopFlagEndsTheWriterAfterTheLineInHand) {
    orv::testing::TempDir tmp;
    auto queue = filelog::make_queue(filelog::kQueueCapacity);
    filelog::LineSender extra = queue.first;
    QueuedLogger q(Level::Info, false, std::move(queue));
    for (int i = 0; i < 5; ++i) q.logger.log({Level::Info, "t", fmt::format("queued {}", i)});
    extra.try_send(filelog::StopMessage{});  // the message shutdown sends, behind the waiting lines
    q.stop->store(true);
    run_writer(q, tmp.path());

    EXPECT_EQ(file_lines(tmp / "app.log"),
              std::vector<std::string>{"[2026-12-16 14:05:09.123] [INFO] terminal - queued 0"});
    EXPECT_TRUE(q.logger.wait_writer_end(0ms));
    q.logger.log({Level::Info, "t", "after the end"});  // dropped, does not wait
}

TEST(Writer, StopMessageEndsTheWriterAfterTheLinesBeforeIt) {
    orv::testing::TempDir tmp;
    auto queue = filelog::make_queue(filelog::kQueueCapacity);
    filelog::LineSender extra = queue.first;
    QueuedLogger q(Level::Info, false, std::move(queue));
    q.logger.log({Level::Info, "t", "one"});
    q.logger.log({Level::Info, "t", "two"});
    ASSERT_EQ(extra.try_send(filelog::StopMessage{}), filelog::LineSender::TrySend::Sent);
    q.logger.log({Level::Info, "t", "three"});
    run_writer(q, tmp.path());

    const auto lines = file_lines(tmp / "app.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(message_of(lines[0]), "one");
    EXPECT_EQ(message_of(lines[1]), "two");
}

TEST(Writer, KeepsAMultiLineMessageWholeOnOneLine) {
    orv::testing::TempDir tmp;
    QueuedLogger q(Level::Info);
    q.logger.log({Level::Error, "t", "[Main] failed\n  at step 3"});
    q.logger.request_stop();
    run_writer(q, tmp.path());
    EXPECT_EQ(orv::testing::read_file(tmp / "app.log"),
              "[2026-12-16 14:05:09.123] [ERROR] terminal - [Main] failed\\n  at step 3\n");
}

}  // namespace
