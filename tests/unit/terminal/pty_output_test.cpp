#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "pty_test_support.hpp"
#include "services/terminal/pty_output.hpp"
#include "support/log_capture.hpp"

using namespace orv;
using namespace orv::pty;
using namespace std::chrono_literals;
using orv::testing::TerminalRecorder;

namespace {

PtyReadEvent data(std::string s) { return {PtyReadEvent::Kind::Data, std::move(s), 0}; }
PtyReadEvent end() { return {PtyReadEvent::Kind::End, {}, 0}; }
PtyReadEvent error(int e) { return {PtyReadEvent::Kind::Error, {}, e}; }

struct QueueFixture : ::testing::Test {
    std::shared_ptr<ReadQueue> q = std::make_shared<ReadQueue>();
    QueueReceiver rx{q};
    std::string batch;
};

// A reader thread over a queue the test fills, emitting application events into a recorder.
struct ReaderFixture : ::testing::Test {
    std::shared_ptr<TerminalRecorder> rec = std::make_shared<TerminalRecorder>();
    std::shared_ptr<ReadQueue> q = std::make_shared<ReadQueue>();
    std::optional<QueueSender> tx{std::in_place, q};
    std::shared_ptr<TerminalFlow> flow = std::make_shared<TerminalFlow>(std::chrono::milliseconds(300));
    std::shared_ptr<SessionOutput> out;
    std::shared_ptr<FlowGate> gate;
    std::thread reader;

    void SetUp() override {
        TerminalContext ctx;
        ctx.stream = std::make_shared<TerminalStream>();
        ctx.flow = flow;
        ctx.events->attach(rec);
        out = std::make_shared<SessionOutput>(ctx, "s");
        gate = flow->register_session("s");
    }
    void start() {
        reader = std::thread(pty_reader_thread, ReaderState{QueueReceiver(q), out, gate, nullptr, std::nullopt});
    }
    void TearDown() override {
        tx.reset();
        if (reader.joinable()) reader.join();
    }
    std::vector<json::Value> events() { return rec->events_of("s"); }
};

}  // namespace

TEST_F(QueueFixture, ChunksArrivingTogetherFormOneBatch) {
    for (int i = 0; i < 5; ++i) q->send(data("ab"));
    EXPECT_EQ(pty_collect_batch(rx, batch).bytes, 10u);
    EXPECT_EQ(batch, "ababababab");
}

TEST_F(QueueFixture, AGapOfMoreThanAMillisecondEndsABatch) {
    q->send(data("first"));
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        q->send(data("second"));
    });
    EXPECT_EQ(pty_collect_batch(rx, batch).bytes, 5u);
    EXPECT_EQ(pty_collect_batch(rx, batch).bytes, 6u);
    EXPECT_EQ(batch, "second");
    later.join();
}

TEST_F(QueueFixture, ABatchStopsGrowingPastSixtyFourKibibytes) {
    // Everything is queued before collecting, so no scheduling gap can end a batch early.
    for (int i = 0; i < 20; ++i) q->send(data(std::string(10000, 'x')));
    EXPECT_EQ(pty_collect_batch(rx, batch).bytes, 70000u);
    EXPECT_EQ(pty_collect_batch(rx, batch).bytes, 70000u);
}

TEST_F(QueueFixture, TheEndWaitsUntilTheGatheredDataIsHandedOut) {
    q->send(data("tail"));
    q->send(end());
    EXPECT_EQ(pty_collect_batch(rx, batch).bytes, 4u);
    auto b = pty_collect_batch(rx, batch);
    EXPECT_EQ(b.bytes, 0u);
    EXPECT_EQ(b.error, 0);

    q->send(data("x"));
    q->send(error(EBADF));
    EXPECT_EQ(pty_collect_batch(rx, batch).bytes, 1u);
    EXPECT_EQ(pty_collect_batch(rx, batch).error, EBADF);
}

TEST_F(QueueFixture, AClosedQueueReadsAsTheEnd) {
    { QueueSender tx(q); }
    auto b = pty_collect_batch(rx, batch);
    EXPECT_EQ(b.bytes, 0u);
    EXPECT_EQ(b.error, 0);
}

TEST_F(ReaderFixture, ACharacterSplitBetweenBatchesGoesOutWhole) {
    start();
    tx->send(data("a\xF0\x9F"));
    std::this_thread::sleep_for(30ms);
    tx->send(
        data("\x98\x80"
             "b"));
    std::this_thread::sleep_for(30ms);
    tx->send(end());
    ASSERT_TRUE(rec->wait_exit("s"));
    auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]["data"], "a");
    EXPECT_EQ(ev[1]["data"],
              "\xF0\x9F\x98\x80"
              "b");
    EXPECT_EQ(ev[2], (json::Value{{"event", "pty_exit"}, {"sessionId", "s"}, {"code", 0}}));
    EXPECT_EQ(flow->size(), 0u);  // the gate was unregistered at the end
}

TEST_F(ReaderFixture, ABrokenByteGoesOutReplacedAndACutOffEndBecomesAReplacement) {
    start();
    tx->send(data("x\xFFy"));
    std::this_thread::sleep_for(30ms);
    tx->send(data("\xE2"));  // a batch of only a first byte: nothing to show
    std::this_thread::sleep_for(30ms);
    tx->send(data("\x82"));
    tx->send(end());
    ASSERT_TRUE(rec->wait_exit("s"));
    auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]["data"], "x\xEF\xBF\xBDy");
    EXPECT_EQ(ev[1]["data"], "\xEF\xBF\xBD");
    EXPECT_EQ(ev[2]["code"], 0);
}

TEST_F(ReaderFixture, AReadErrorAfterOutputDeliversTheOutputThenExitMinusOne) {
    orv::testing::LogCapture logs;
    start();
    tx->send(data("before\xE2"));
    tx->send(error(EBADF));
    ASSERT_TRUE(rec->wait_exit("s"));
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["data"], "before");
    EXPECT_EQ(ev[1]["code"], -1);  // the carried byte is dropped
    EXPECT_TRUE(logs.contains("WARN [PTY] [s] read error err:Bad file descriptor (os error 9)"));
}

TEST_F(ReaderFixture, APausedSessionHoldsItsOutputUntilTheSafetyTimeout) {
    orv::testing::LogCapture logs;
    flow->set_paused("s", true);
    start();
    tx->send(data("held"));
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(events().empty());
    ASSERT_TRUE(rec->wait_text("s", "held", 2s));
    EXPECT_TRUE(logs.contains("WARN [PTY] [s] flow pause safety timeout expired, resuming read"));
    EXPECT_FALSE(gate->paused());
    // A later pause holds it again; a resume lets it go at once.
    flow->set_paused("s", true);
    std::this_thread::sleep_for(20ms);
    tx->send(data("again"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec->text_of("s"), "held");
    flow->set_paused("s", false);
    ASSERT_TRUE(rec->wait_text("s", "again", 1s));
    tx->send(end());
    ASSERT_TRUE(rec->wait_exit("s"));
}

TEST_F(ReaderFixture, ASupersededSessionSendsNothingMore) {
    start();
    tx->send(data("old"));
    ASSERT_TRUE(rec->wait_text("s", "old"));
    out->supersede();
    tx->send(data("late"));
    tx->send(end());
    reader.join();
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["data"], "old");
}

TEST(Notice, IsADimmedLineOfItsOwn) {
    EXPECT_EQ(notice_text("preparing tmux session..."),
              "\r\n\x1b[2m[OrvTerminal] preparing tmux session...\x1b[0m\r\n");
}
