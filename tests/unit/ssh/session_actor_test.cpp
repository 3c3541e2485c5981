/*
 * Runs the session actor against a scripted channel and checks what the front end, the log and the
 * lifecycle get to see. A test pushes server messages through the fixture's channel, starts
 * session "t" and sends writes, resizes and disconnects through the service. Output comes back as
 * events, and the reason for the end arrives twice: through the fixture's end channel and in the
 * ssh_disconnected event. The actor runs alongside the test, so most checks poll with wait_for,
 * and whatever must already be queued is pushed before the start.
 */
#include <gtest/gtest.h>

#include "services/ssh/ssh_session_actor.hpp"
#include "shell_fixture.hpp"
#include "support/log_capture.hpp"

namespace orv {
namespace {

using testing::ScriptedChannel;
using testing::ShellFixture;
using testing::wait_for;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Standard error alone must not announce the shell as ready. The announcement goes out once, just
// before the event that carries the first standard output.
TEST(SshSessionActor, ShellReadyGoesOutWithTheFirstStandardOutputOnly) {
    ShellFixture f;
    f.ch->stderr_data("warning: ");
    f.start("t");
    ASSERT_TRUE(wait_for([&] { return f.text() == "warning: "; }));
    EXPECT_EQ(f.event_names(), std::vector<std::string>{"ssh_data"});
    EXPECT_EQ(f.ready_calls, 0);

    f.ch->data("$ ");
    // Waiting for each piece before pushing the next keeps them in separate events; chunks that
    // wait together may be joined into one batch.
    ASSERT_TRUE(wait_for([&] { return f.text() == "warning: $ "; }));
    f.ch->data("more");
    ASSERT_TRUE(wait_for([&] { return f.text() == "warning: $ more"; }));
    EXPECT_EQ(f.event_names(), (std::vector<std::string>{"ssh_data", "ssh_shell_ready", "ssh_data", "ssh_data"}));
    EXPECT_EQ(f.events()[1], (json::Value{{"event", "ssh_shell_ready"}, {"sessionId", "t"}}));
    EXPECT_EQ(f.ready_calls, 1);
}

TEST(SshSessionActor, SplitCharactersAreDeliveredWholeAndBrokenBytesRepaired) {
    ShellFixture f;
    f.start("t");
    // E2 opens a three-byte character, so only "a" can go out now and E2 is carried over to the
    // next chunk.
    f.ch->data("a\xE2");  // the first byte of U+20AC
    ASSERT_TRUE(wait_for([&] { return f.data_events().size() == 1; }));
    EXPECT_EQ(f.data_events()[0], "a");
    f.ch->data(
        "\x82\xAC"
        "b");
    ASSERT_TRUE(wait_for([&] { return f.data_events().size() == 2; }));
    // The carried E2 joins 82 AC to form the whole character, followed by "b" in the same event.
    EXPECT_EQ(f.data_events()[1],
              "\xE2\x82\xAC"
              "b");

    // A broken byte repairs the incomplete sequence waiting before it too.
    f.ch->data("x\xE2");
    ASSERT_TRUE(wait_for([&] { return f.data_events().size() == 3; }));
    f.ch->data("\xFFy");
    ASSERT_TRUE(wait_for([&] { return f.data_events().size() == 4; }));
    // EF BF BD is U+FFFD, the replacement character. One stands for the E2 carried over, one for
    // the FF, which can never occur in UTF-8.
    EXPECT_EQ(f.data_events()[3], "\xEF\xBF\xBD\xEF\xBF\xBDy");

    // What is left in a carry at the end goes out repaired, standard output first.
    f.ch->data("\xF0\x9F");
    f.ch->stderr_data("\xC3");
    f.ch->push(ChannelClose{});
    ASSERT_TRUE(f.end_reason());
    auto data = f.data_events();
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data[data.size() - 2], "\xEF\xBF\xBD");
    EXPECT_EQ(data.back(), "\xEF\xBF\xBD");
}

TEST(SshSessionActor, QueuedOutputIsCutIntoBatchesPastTheLimit) {
    ShellFixture f;
    std::string chunk(4000, 'x');
    // Queued before the start, so the actor finds all 50 chunks waiting and the batch sizes do not
    // depend on timing.
    for (int i = 0; i < 50; ++i) f.ch->data(chunk);  // 200,000 bytes already waiting
    f.start("t");
    ASSERT_TRUE(wait_for([&] { return f.text().size() == 200000; }));
    std::vector<std::size_t> sizes;
    for (const auto& d : f.data_events()) sizes.push_back(d.size());
    // 16 chunks hold 64,000 bytes (not above 65,535); the 17th cuts the batch.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{68000, 68000, 64000}));
}

// One scripted ending: the messages to queue, whether the stream then breaks off, and the reason
// expected in both places.
struct EndCase {
    const char* name;
    std::vector<ChannelMessage> script;
    bool connection_lost;
    const char* reason;
};

TEST(SshSessionActor, EndReasonsFollowWhatTheServerSent) {
    // An exit status becomes the reason only if an end-of-file or close follows or precedes it in
    // the queue. When the stream just breaks off, the reason is "channel closed", even if a status
    // had come.
    const std::vector<EndCase> cases = {
        {"exit then eof", {ChannelExitStatus{0}, ChannelEof{}}, false, "remote exit status:0"},
        {"eof alone", {ChannelEof{}}, false, "channel EOF"},
        {"status queued behind eof", {ChannelEof{}, ChannelExitStatus{3}}, false, "remote exit status:3"},
        {"close alone", {ChannelClose{}}, false, "channel closed"},
        {"exit then close", {ChannelExitStatus{3}, ChannelClose{}}, false, "remote exit status:3"},
        {"later status wins",
         {ChannelExitStatus{1}, ChannelExitStatus{7}, ChannelClose{}},
         false,
         "remote exit status:7"},
        {"lost after status", {ChannelExitStatus{3}}, true, "channel closed"},
        {"signal ignored", {ChannelExitSignal{"KILL", false, ""}}, true, "channel closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, since all of them use session id "t" and count disconnects
        // from zero.
        ShellFixture f;
        // Queued before the actor starts, so that everything is already waiting when it reads.
        for (const auto& m : c.script) f.ch->push(m);
        if (c.connection_lost) f.ch->end();
        f.start("t");
        EXPECT_EQ(f.end_reason(), c.reason);
        EXPECT_EQ(f.disconnected_reason(), c.reason);
        // Whatever the reason, the actor cleans up the same way: its live entry is gone, the
        // connection is disconnected exactly once and no flow entry stays behind.
        EXPECT_FALSE(f.ssh->has_live_session("t"));
        EXPECT_EQ(f.conn->disconnects, 1);
        EXPECT_EQ(f.flow->size(), 0u);
    }
}

// The counterpart of "status queued behind eof" above: a status counts after end-of-file only if
// it is already waiting when the actor gets there.
TEST(SshSessionActor, AStatusThatComesAfterEndOfFileIsNotWaitedFor) {
    ShellFixture f;
    f.start("t");
    f.ch->data("x");
    ASSERT_TRUE(wait_for([&] { return f.text() == "x"; }));
    f.ch->push(ChannelEof{});
    // Waiting for the reason first makes sure that the status pushed next comes too late.
    ASSERT_EQ(f.end_reason(), "channel EOF");
    f.ch->push(ChannelExitStatus{3});
    EXPECT_EQ(f.disconnected_reason(), "channel EOF");
}

TEST(SshSessionActor, TheEndIsReportedInOrderAndLogged) {
    ShellFixture f;
    // Created before the start, so that the actor's first log line is captured as well.
    testing::LogCapture logs;
    f.start("t");
    f.ch->data("bye");
    f.ch->push(ChannelExitStatus{0});
    f.ch->push(ChannelEof{});
    ASSERT_EQ(f.end_reason(), "remote exit status:0");
    EXPECT_EQ(f.event_names(), (std::vector<std::string>{"ssh_shell_ready", "ssh_data", "ssh_disconnected"}));
    EXPECT_EQ(f.events().back(),
              (json::Value{{"event", "ssh_disconnected"}, {"sessionId", "t"}, {"reason", "remote exit status:0"}}));
    for (const auto* line :
         {"INFO [SSH] [t] session actor started", "INFO [SSH] [t] rx bytes:3 total:3", "INFO [SSH] [t] exit_status:0",
          "INFO [SSH] [t] channel EOF received", "INFO [SSH] [t] session actor ended reason:remote exit status:0"})
        EXPECT_TRUE(logs.contains(line)) << line;
    // Written bytes and received text never reach the log.
    EXPECT_FALSE(logs.contains("bye"));
}

// Writes and resizes travel to the actor as commands in one queue, so the close sent last cannot
// overtake the input before it.
TEST(SshSessionActor, WritesResizesAndCloseAreTakenInOrder) {
    ShellFixture f;
    f.start("t");
    ASSERT_TRUE(rt::block_on(f.ssh->write("t", bytes("ls\n"))));
    // A size of zero is passed on unchanged, neither rejected nor replaced.
    ASSERT_TRUE(rt::block_on(f.ssh->resize("t", 0, 0)));
    ASSERT_TRUE(rt::block_on(f.ssh->write("t", bytes("pwd\n"))));
    rt::block_on(ssh_client_disconnect(f.ssh, "t"));
    ASSERT_EQ(f.end_reason(), "client disconnect");
    EXPECT_EQ(f.ch->writes(), (std::vector<std::string>{"ls\n", "pwd\n"}));
    auto req = f.ch->requests();
    EXPECT_EQ(req.back(), "window 0x0");
    EXPECT_EQ(f.disconnected_reason(), "client disconnect");
    // The id is unknown after the disconnect, so the write is refused by the service itself.
    EXPECT_EQ(rt::block_on(f.ssh->write("t", bytes("x"))).error(), "Session not found: t");
}

TEST(SshSessionActor, FailedResizeIsLoggedAndFailedWriteEndsTheSession) {
    ShellFixture f;
    testing::LogCapture logs;
    f.ch->resize_error = "no window";
    f.ch->write_error = "Socket error: disconnected";
    f.start("t");
    ASSERT_TRUE(rt::block_on(f.ssh->resize("t", 100, 40)));
    // Succeeds although the channel will refuse the bytes: the result only tells that the command
    // was queued. The failure shows up later, as the reason for the end.
    ASSERT_TRUE(rt::block_on(f.ssh->write("t", bytes("x"))));
    EXPECT_EQ(f.end_reason(), "write error: Socket error: disconnected");
    EXPECT_TRUE(logs.contains("WARN [SSH] [t] resize error:no window"));
    EXPECT_TRUE(logs.contains("WARN [SSH] [t] channel write error:Socket error: disconnected"));
}

// Opening a second session under the same id replaces the first one's live entry. The old actor
// must end and disconnect its own connection without removing the entry that now belongs to the
// new one.
TEST(SshSessionActor, AReplacedSessionEndsAloneAndLeavesTheNewerOneLive) {
    ShellFixture f;
    f.start("t");
    auto newer = std::make_shared<testing::ScriptedConnection>();
    auto newer_channel = std::make_shared<ScriptedChannel>();
    newer->add(newer_channel);
    f.stage("t", newer);
    // Keeps the first actor's end channel while f.end gets a new one for the second session. The
    // swap below puts the first back into f.end to read its reason; the later swap does the same
    // for the second.
    auto second_end = f.end;
    f.end = std::make_shared<ShellEndChannel>(rt::executor(), 1);
    ASSERT_TRUE(f.open("t"));
    // The first actor's only long-lived sender went with its replaced entry.
    std::swap(f.end, second_end);
    EXPECT_EQ(f.end_reason(), "command channel closed");
    EXPECT_EQ(f.conn->disconnects, 1);
    EXPECT_EQ(newer->disconnects, 0);
    EXPECT_TRUE(f.ssh->has_live_session("t"));
    EXPECT_TRUE(rt::block_on(f.ssh->write("t", bytes("still here"))));
    ASSERT_TRUE(wait_for([&] { return newer_channel->written() == "still here"; }));
    rt::block_on(ssh_client_disconnect(f.ssh, "t"));
    std::swap(f.end, second_end);
    EXPECT_EQ(f.end_reason(), "client disconnect");
}

// A stop cuts the lifecycle's wait for the end reason short; the actor must still end and let go of its
// channel and connection instead of waiting to deliver a reason nobody reads.
TEST(SshSessionActor, EndsAndLetsGoWhenNobodyWaitsForItsReasonAnyMore) {
    ShellFixture f;
    f.start("t");
    // No reason within 20 ms: the session is still running, and from here on nobody waits for its
    // end.
    ASSERT_EQ(f.end_reason(20ms), std::nullopt);
    std::weak_ptr<ScriptedChannel> channel = f.ch;
    std::weak_ptr<testing::ScriptedConnection> connection = f.conn;
    // With the test's own references gone, the weak pointers expire only when the actor side has
    // let go too.
    f.ch.reset();
    f.conn.reset();
    rt::block_on(ssh_client_disconnect(f.ssh, "t"));
    EXPECT_TRUE(wait_for([&] { return f.disconnected_reason() == "client disconnect"; }));
    EXPECT_TRUE(wait_for([&] { return channel.expired() && connection.expired(); }))
        << "the actor still holds its channel or connection";
}

TEST(SshSessionActor, AStalledWriteNeverHoldsUpADisconnect) {
    // Runs once with an empty command queue and once with a full one, where the close finds no
    // room behind the stalled write.
    for (bool fill_the_queue : {false, true}) {
        SCOPED_TRACE(fill_the_queue);
        ShellFixture f;
        f.ch->stall_writes = true;
        f.start("t");
        ASSERT_TRUE(rt::block_on(f.ssh->write("t", bytes("a"))));
        // The first write must have left the queue and be stalled, or the loop below would find
        // one place too few and block.
        ASSERT_TRUE(wait_for([&] { return f.ch->stalled() == 1; }));
        if (fill_the_queue) {
            for (std::size_t i = 0; i < kSessionCommandCapacity; ++i)
                ASSERT_TRUE(rt::block_on(f.ssh->write("t", bytes("b"))));
        }
        auto started = std::chrono::steady_clock::now();
        // The timeout turns a hanging disconnect into a failed check instead of a test that never
        // returns.
        auto done = rt::block_on(rt::with_timeout(3s, ssh_client_disconnect(f.ssh, "t")));
        EXPECT_TRUE(done);
        EXPECT_EQ(f.end_reason(), "client disconnect");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_EQ(f.conn->disconnects, 1);
    }
}

TEST(SshSessionActor, AFullQueueMakesWritersWaitAndAnEndedActorReleasesThem) {
    ShellFixture f;
    f.ch->stall_writes = true;
    f.start("t");
    ASSERT_TRUE(rt::block_on(f.ssh->write("t", bytes("a"))));
    ASSERT_TRUE(wait_for([&] { return f.ch->stalled() == 1; }));
    for (std::size_t i = 0; i < kSessionCommandCapacity; ++i) ASSERT_TRUE(rt::block_on(f.ssh->write("t", bytes("b"))));
    // The 65th waits for room.
    auto blocked = rt::block_on(rt::with_timeout(100ms, f.ssh->write("t", bytes("c"))));
    // An empty result means the timeout came first: the writer was made to wait, not given an
    // error.
    EXPECT_FALSE(blocked);
    // A writer still waiting when the session ends is released.
    auto live = f.ssh->live("t");
    ASSERT_TRUE(live);
    std::atomic<bool> released{false};
    // The lambda captures nothing and takes its values as parameters. Those are copied into the
    // coroutine, which outlives this scope's use of the lambda; captures would live in the lambda
    // object instead.
    auto waiting_writer = [](SessionCommandSender s, std::atomic<bool>* flag) -> rt::Task<void> {
        SessionCommand cmd = SessionWrite{std::vector<std::uint8_t>(1, 'd')};
        co_await s.send(std::move(cmd));
        *flag = true;
    };
    rt::spawn(waiting_writer(live->commands, &released));
    // Drops the test's own sender. The waiting writer still holds one, so its release has to come
    // from the ending session and not from the last sender going away.
    live.reset();
    f.ch->end();
    f.ssh->disconnect_all();
    // The stream ended first, but the actor is held in the stalled write, so the disconnect gives
    // the reason.
    EXPECT_EQ(f.end_reason(), "client disconnect");
    EXPECT_TRUE(wait_for([&] { return released.load(); }));
}

TEST(SshSessionActor, WhilePausedNothingIsReadButCommandsAreServed) {
    ShellFixture f;
    testing::LogCapture logs;
    f.start("t");
    f.flow->set_paused("t", true);
    // Let the actor see the pause before output arrives.
    std::this_thread::sleep_for(20ms);
    f.ch->data("held");
    ASSERT_TRUE(rt::block_on(f.ssh->write("t", bytes("typed"))));
    // The 150 ms are shorter than the fixture's 200 ms safety limit, so the write must have been
    // served during the pause and not after it ran out.
    ASSERT_TRUE(wait_for([&] { return f.ch->written() == "typed"; }, 150ms));
    EXPECT_EQ(f.text(), "");
    // The front end resumes: reading goes on.
    f.flow->set_paused("t", false);
    ASSERT_TRUE(wait_for([&] { return f.text() == "held"; }));
    EXPECT_FALSE(logs.contains("safety timeout"));

    // A pause nobody lifts ends at the safety limit (200 ms here).
    f.flow->set_paused("t", true);
    std::this_thread::sleep_for(20ms);
    auto paused_at = std::chrono::steady_clock::now();
    f.ch->data("late");
    ASSERT_TRUE(wait_for([&] { return f.text() == "heldlate"; }));
    // The clock starts some 20 ms after the pause, which leaves about 180 ms of the 200; asking
    // for 150 allows for inexact timing.
    EXPECT_GE(std::chrono::steady_clock::now() - paused_at, 150ms);
    EXPECT_TRUE(logs.contains("WARN [SSH] [t] flow pause safety timeout expired, resuming read"));
    rt::block_on(ssh_client_disconnect(f.ssh, "t"));
    EXPECT_EQ(f.end_reason(), "client disconnect");
}

TEST(SshSessionActor, AClosedLifecycleReceiverDoesNotHoldTheEnd) {
    ShellFixture f;
    // Closed before the start, so the actor cannot deliver its reason there. The front end must
    // still get the event, and the channel must still be closed.
    f.end->close();
    f.start("t");
    f.ch->push(ChannelEof{});
    ASSERT_TRUE(wait_for([&] { return f.disconnected_reason().has_value(); }));
    EXPECT_EQ(f.disconnected_reason(), "channel EOF");
    EXPECT_TRUE(wait_for([&] { return f.ch->closed(); }));
}

}  // namespace
}  // namespace orv
