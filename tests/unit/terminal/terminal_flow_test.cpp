#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/runtime.hpp"
#include "services/terminal/terminal_flow.hpp"
#include "support/log_capture.hpp"

using namespace orv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FlowGate, ABlockingReaderWaitsUntilResumed) {
    FlowGate gate(5s);
    EXPECT_FALSE(gate.wait_while_paused());  // not paused: at once
    gate.set_paused(true);
    auto waited = std::async(std::launch::async, [&] { return gate.wait_while_paused(); });
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    gate.set_paused(false);
    ASSERT_EQ(waited.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(waited.get());
}

TEST(FlowGate, ABlockingReaderGivesUpAfterTheSafetyTimeout) {
    FlowGate gate(150ms);
    gate.set_paused(true);
    auto start = Clock::now();
    EXPECT_TRUE(gate.wait_while_paused());
    auto took = Clock::now() - start;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(gate.paused());  // the reader resumes its own gate, the wait does not
}

TEST(FlowGate, TheDefaultSafetyTimeoutIsTenSeconds) {
    EXPECT_EQ(FlowGate().safety_timeout(), 10s);
    EXPECT_EQ(TerminalFlow().safety_timeout(), 10s);
}

TEST(FlowGate, AnAsyncWaiterIsWokenByAResumeOrTimesOut) {
    auto gate = std::make_shared<FlowGate>();
    EXPECT_FALSE(rt::block_on(gate->wait_resumed_until(Clock::now() + 10s)));  // not paused
    gate->set_paused(true);
    auto start = Clock::now();
    EXPECT_TRUE(rt::block_on(gate->wait_resumed_until(Clock::now() + 100ms)));
    EXPECT_GE(Clock::now() - start, 100ms);

    std::thread resumer([&] {
        std::this_thread::sleep_for(100ms);
        gate->set_paused(false);
    });
    start = Clock::now();
    EXPECT_FALSE(rt::block_on(gate->wait_resumed_until(Clock::now() + 10s)));
    EXPECT_LT(Clock::now() - start, 5s);
    resumer.join();
}

TEST(FlowGate, ManyAsyncWaitersAreAllWoken) {
    auto gate = std::make_shared<FlowGate>();
    gate->set_paused(true);
    std::vector<std::future<bool>> waits;
    for (int i = 0; i < 8; ++i)
        waits.push_back(std::async(std::launch::async,
                                   [gate] { return rt::block_on(gate->wait_resumed_until(Clock::now() + 10s)); }));
    std::this_thread::sleep_for(50ms);
    gate->set_paused(false);
    for (auto& w : waits) {
        ASSERT_EQ(w.wait_for(3s), std::future_status::ready);
        EXPECT_FALSE(w.get());
    }
}

TEST(TerminalFlow, SetPausedLogsChangesAndUnknownSessions) {
    orv::testing::LogCapture logs;
    TerminalFlow flow;
    flow.set_paused("nobody", true);
    auto gate = flow.register_session("s1");
    flow.set_paused("s1", true);
    flow.set_paused("s1", true);  // already paused: no line
    flow.set_paused("s1", false);
    flow.set_paused("s1", false);  // already running: no line
    EXPECT_FALSE(gate->paused());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "DEBUG [TerminalFlow] set_paused for unknown session paused:true session_id:nobody");
    EXPECT_EQ(lines[1], "DEBUG [TerminalFlow] session flow paused:true session_id:s1");
    EXPECT_EQ(lines[2], "DEBUG [TerminalFlow] session flow paused:false session_id:s1");
}

TEST(TerminalFlow, ANewGateUnderAPausedIdTakesThePauseAndFreesTheOldReader) {
    TerminalFlow flow(5s);
    auto old_gate = flow.register_session("s");
    flow.set_paused("s", true);
    auto waited = std::async(std::launch::async, [&] { return old_gate->wait_while_paused(); });
    auto new_gate = flow.register_session("s");
    ASSERT_EQ(waited.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    EXPECT_TRUE(new_gate->paused());
    EXPECT_FALSE(old_gate->paused());
    EXPECT_EQ(flow.size(), 1u);

    // The old reader's unregister leaves the newer entry alone, but still resumes its own gate.
    flow.unregister("s", old_gate);
    EXPECT_EQ(flow.size(), 1u);
    EXPECT_TRUE(new_gate->paused());
    flow.unregister("s", new_gate);
    EXPECT_EQ(flow.size(), 0u);
    EXPECT_FALSE(new_gate->paused());
}

TEST(TerminalFlow, ResumeAllCountsThePausedGates) {
    orv::testing::LogCapture logs;
    TerminalFlow flow;
    auto a = flow.register_session("a");
    auto b = flow.register_session("b");
    auto c = flow.register_session("c");
    EXPECT_EQ(flow.resume_all(), 0u);
    EXPECT_TRUE(logs.lines().empty());
    a->set_paused(true);
    c->set_paused(true);
    EXPECT_EQ(flow.resume_all(), 2u);
    EXPECT_FALSE(a->paused());
    EXPECT_FALSE(c->paused());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0], "INFO [TerminalFlow] resumed all sessions count:2");
}

TEST(TerminalFlow, WithoutATableGatesAreUnstored) {
    auto gate = flow_register(nullptr, "s");
    ASSERT_TRUE(gate);
    EXPECT_FALSE(gate->paused());
    gate->set_paused(true);
    flow_unregister(nullptr, "s", gate);
    EXPECT_FALSE(gate->paused());
}
