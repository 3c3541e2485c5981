#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "pty_test_support.hpp"
#include "services/terminal/pty_output.hpp"
#include "services/terminal/pty_output_loop.hpp"
#include "support/log_capture.hpp"
#include "support/process_resources.hpp"

using namespace orv;
using namespace orv::pty;
using namespace std::chrono_literals;
using orv::testing::TerminalRecorder;
using orv::testing::thread_count;

namespace {

// One session on a loop of its own. The terminal is one end of a socket pair that the test writes through the
// other end; closing that end is the end of the output.
struct LoopFixture : ::testing::Test {
    std::shared_ptr<TerminalRecorder> rec = std::make_shared<TerminalRecorder>();
    std::shared_ptr<TerminalFlow> flow = std::make_shared<TerminalFlow>(std::chrono::milliseconds(300));
    std::shared_ptr<SessionOutput> out;
    std::shared_ptr<FlowGate> gate;
    platform::UniqueFd theirs;
    platform::UniqueFd ours;
    std::optional<OutputLoop> loop;

    void SetUp() override {
        TerminalContext ctx;
        ctx.stream = std::make_shared<TerminalStream>();
        ctx.flow = flow;
        ctx.events->attach(rec);
        out = std::make_shared<SessionOutput>(ctx, "s");
        gate = flow->register_session("s");
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_EQ(::fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
        ours = platform::UniqueFd(sv[0]);
        theirs = platform::UniqueFd(sv[1]);
        loop.emplace();
    }
    void start() {
        auto reader = std::make_unique<platform::PtyReader>(std::move(ours), nullptr);
        ASSERT_TRUE(loop->add(ReaderSession{std::move(reader), out, gate, nullptr, std::nullopt}));
    }
    void send(std::string_view bytes) {
        ASSERT_EQ(::write(theirs.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_output() { theirs.reset(); }
    void TearDown() override { loop.reset(); }
    std::vector<json::Value> events() { return rec->events_of("s"); }
    bool wait_ended() {
        return rec->wait_until([&] { return loop->sessions() == 0; }) && rec->wait_exit("s");
    }
};

TEST_F(LoopFixture, ChunksArrivingTogetherFormOneBatchAndAGapEndsIt) {
    send("hello");
    send("world");
    start();
    std::this_thread::sleep_for(30ms);
    send("12345");
    std::this_thread::sleep_for(30ms);
    close_output();
    ASSERT_TRUE(wait_ended());
    auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]["data"], "helloworld");
    EXPECT_EQ(ev[1]["data"], "12345");
    EXPECT_EQ(ev[2], (json::Value{{"event", "pty_exit"}, {"sessionId", "s"}, {"code", 0}}));
    EXPECT_EQ(flow->size(), 0u);  // the gate was unregistered at the end
}

TEST_F(LoopFixture, ABatchStopsGrowingPastSixtyFourKibibytes) {
    send(std::string(140000, 'x'));
    close_output();
    start();
    ASSERT_TRUE(wait_ended());
    auto ev = events();
    ASSERT_GE(ev.size(), 3u);
    std::size_t total = 0;
    for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
        const auto size = ev[i]["data"].get<std::string>().size();
        total += size;
        EXPECT_LE(size, 131071u);
        if (i + 2 < ev.size()) {
            EXPECT_GT(size, 65535u);
        }
    }
    EXPECT_EQ(total, 140000u);
}

TEST_F(LoopFixture, ACharacterSplitBetweenBatchesGoesOutWhole) {
    start();
    send("a\xF0\x9F");
    std::this_thread::sleep_for(30ms);
    send(
        "\x98\x80"
        "b");
    std::this_thread::sleep_for(30ms);
    close_output();
    ASSERT_TRUE(wait_ended());
    auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]["data"], "a");
    EXPECT_EQ(ev[1]["data"],
              "\xF0\x9F\x98\x80"
              "b");
    EXPECT_EQ(ev[2]["code"], 0);
}

TEST_F(LoopFixture, ABrokenByteGoesOutReplacedAndACutOffEndBecomesAReplacement) {
    start();
    send("x\xFFy");
    std::this_thread::sleep_for(30ms);
    send("\xE2");  // a batch of only a first byte: nothing to show
    std::this_thread::sleep_for(30ms);
    send("\x82");
    close_output();
    ASSERT_TRUE(wait_ended());
    auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]["data"], "x\xEF\xBF\xBDy");
    EXPECT_EQ(ev[1]["data"], "\xEF\xBF\xBD");
    EXPECT_EQ(ev[2]["code"], 0);
}

// Unread bytes on the closing side make the other side's next read fail (after what was sent before).
TEST_F(LoopFixture, AReadErrorAfterOutputDeliversTheOutputThenExitMinusOne) {
    orv::testing::LogCapture logs;
    const int our_end = ours.get();
    start();
    send("before\xE2");
    ASSERT_TRUE(rec->wait_text("s", "before"));
    ASSERT_EQ(::write(our_end, "?", 1), 1);
    close_output();
    ASSERT_TRUE(wait_ended());
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u) << json::Value(ev).dump();
    EXPECT_EQ(ev[0]["data"], "before");
    EXPECT_EQ(ev[1]["code"], -1);  // the carried byte is dropped
    EXPECT_TRUE(logs.contains("WARN [PTY] [s] read error err:Connection reset by peer (os error 104)"));
}

TEST_F(LoopFixture, APausedSessionHoldsItsOutputUntilTheSafetyTimeout) {
    orv::testing::LogCapture logs;
    flow->set_paused("s", true);
    start();
    send("held");
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(events().empty());
    ASSERT_TRUE(rec->wait_text("s", "held", 2s));
    EXPECT_TRUE(logs.contains("WARN [PTY] [s] flow pause safety timeout expired, resuming read"));
    EXPECT_FALSE(gate->paused());
    // A later pause holds it again; a resume lets it go at once.
    flow->set_paused("s", true);
    std::this_thread::sleep_for(20ms);
    send("again");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec->text_of("s"), "held");
    flow->set_paused("s", false);
    ASSERT_TRUE(rec->wait_text("s",
                               "held"
                               "again",
                               1s));
    close_output();
    ASSERT_TRUE(wait_ended());
}

TEST_F(LoopFixture, ASupersededSessionSendsNothingMore) {
    start();
    send("old");
    ASSERT_TRUE(rec->wait_text("s", "old"));
    out->supersede();
    send("late");
    close_output();
    ASSERT_TRUE(rec->wait_until([&] { return loop->sessions() == 0; }));
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["data"], "old");
}

// Every session shares the loop's one thread: many open terminals add none.
TEST(OutputLoopThreads, ManySessionsShareOneThread) {
    auto rec = std::make_shared<TerminalRecorder>();
    TerminalContext ctx;
    ctx.stream = std::make_shared<TerminalStream>();
    ctx.flow = std::make_shared<TerminalFlow>();
    ctx.events->attach(rec);
    OutputLoop loop;
    const auto before = thread_count(::getpid());
    constexpr int kSessions = 100;
    std::vector<platform::UniqueFd> writers;
    for (int i = 0; i < kSessions; ++i) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_EQ(::fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
        const auto id = "s" + std::to_string(i);
        auto out = std::make_shared<SessionOutput>(ctx, id);
        auto reader = std::make_unique<platform::PtyReader>(platform::UniqueFd(sv[0]), nullptr);
        ASSERT_TRUE(
            loop.add(ReaderSession{std::move(reader), out, ctx.flow->register_session(id), nullptr, std::nullopt}));
        writers.emplace_back(sv[1]);
        ASSERT_EQ(::write(sv[1], id.data(), id.size()), static_cast<ssize_t>(id.size()));
    }
    EXPECT_EQ(thread_count(::getpid()), before);
    for (int i = 0; i < kSessions; ++i) {
        const auto id = "s" + std::to_string(i);
        ASSERT_TRUE(rec->wait_text(id, id)) << id;
    }
    writers.clear();
    ASSERT_TRUE(rec->wait_until([&] { return loop.sessions() == 0; }));
    for (int i = 0; i < kSessions; ++i) EXPECT_TRUE(rec->exited("s" + std::to_string(i)));
    EXPECT_EQ(ctx.flow->size(), 0u);
}

}  // namespace

TEST(Notice, IsADimmedLineOfItsOwn) {
    EXPECT_EQ(notice_text("preparing tmux session..."),
              "\r\n\x1b[2m[OrvTerminal] preparing tmux session...\x1b[0m\r\n");
}
