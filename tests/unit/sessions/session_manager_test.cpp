/*
 * Covers how running sessions are tracked and told to end. The manager keeps an instance number
 * and the sending half of a cancel signal per session id, and a lifecycle holds the receiving
 * half. On that half value() reports a cancel request, closed() that the sender is gone, and
 * replaced() that a newer session took the id. The tests hold or drop the receivers in place of
 * real lifecycles, and read captured log lines for outcomes that no return value shows.
 */
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "services/sessions/session_manager.hpp"
#include "support/log_capture.hpp"

namespace orv {
namespace {

// The limit counts bytes, not characters, and a cut does not split a UTF-8 sequence, so a long id
// can come out shorter than eight bytes.
TEST(ShortSessionId, CutsAtEightBytesOnACharacterBoundary) {
    struct Case {
        std::string id;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"abc", "abc"},
        {"abcdefgh", "abcdefgh"},
        {"abcdefghij", "abcdefgh"},
        // "é" is two bytes at 7-8: byte 8 is its second byte, so the cut moves before it.
        {"abcdefg\xC3\xA9xyz", "abcdefg"},
        // A three-byte character starting at byte 6 straddles byte 8.
        {"abcdef\xE2\x82\xACxyz", "abcdef"},
        // A two-byte character ending exactly at byte 8 stays whole.
        {"abcdef\xC3\xA9xyz", "abcdef\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(short_session_id(c.id), c.expected) << c.id;
}

TEST(SessionLog, LinesCarryTheShortIdAndTarget) {
    testing::LogCapture logs;
    // Ten characters go in and the tag shows the first eight; the format arguments apply to the
    // message alone.
    session_log::info("0123456789", "hello {}", 1);
    session_log::warn("x", "careful");
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"INFO [SessionMgr] [01234567] hello 1", "WARN [SessionMgr] [x] careful"}));
}

TEST(CancelSignal, CancelWakesReceiverAndFailsOnceReceiverIsGone) {
    auto [sender, receiver] = cancel_signal::make();
    EXPECT_FALSE(receiver.value());
    EXPECT_FALSE(receiver.closed());
    ASSERT_TRUE(sender.cancel());
    EXPECT_TRUE(receiver.value());
    // The sender is still in scope and sends nothing more, so a wait for a further change would
    // hang the test here.
    rt::block_on(receiver.changed());  // returns at once: the value already changed

    auto [sender2, receiver2] = cancel_signal::make();
    { auto gone = std::move(receiver2); }
    // The receiver was moved into the block above and destroyed there. With nobody left to reach,
    // cancel reports an error instead of passing for delivered.
    auto r = sender2.cancel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "channel closed");
}

TEST(CancelSignal, DroppingTheSenderClosesAndWakesAWaiter) {
    auto [sender, receiver] = cancel_signal::make();
    // Held by pointer so that the test can destroy the sender at a chosen moment while the thread
    // is waiting.
    auto holder = std::make_unique<cancel_signal::Sender>(std::move(sender));
    std::atomic<bool> woke{false};
    auto state = receiver.state();
    std::thread t([&] {
        rt::block_on(receiver.changed());
        woke = true;
    });
    // Gives the thread time to reach its wait. If changed() returned without cause, woke would
    // most likely be true by the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(woke);
    holder.reset();
    // Joining first makes the read of woke final. If dropping the sender did not wake the waiter,
    // the test would hang here.
    t.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(receiver.closed());
    // Closed without a cancel: value() stays false, so a lifecycle has to look at closed() too and
    // not at the value alone.
    EXPECT_FALSE(receiver.value());
    // Once down, nothing runs under the signal any more.
    bool ran = false;
    EXPECT_FALSE(receiver.run_if_live([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

// One counter serves all ids: a gets 1, b gets 2 and the second a gets 3. A number therefore
// identifies one lifecycle even when its id is used again.
TEST(SessionManager, InstancesCountUpAndReplacementClosesTheOldSignal) {
    SessionManager m(std::make_shared<SshService>());
    auto [i1, r1] = m.insert_new("a");
    auto [i2, r2] = m.insert_new("b");
    EXPECT_EQ(i1, 1u);
    EXPECT_EQ(i2, 2u);
    auto [i3, r3] = m.insert_new("a");
    EXPECT_EQ(i3, 3u);
    EXPECT_TRUE(r1.closed());
    EXPECT_FALSE(r3.closed());
    EXPECT_EQ(m.current_instance("a"), 3u);
    // The replaced lifecycle cannot remove its successor's entry.
    EXPECT_FALSE(m.remove_if_current("a", 1));
    EXPECT_EQ(m.current_instance("a"), 3u);
    EXPECT_TRUE(m.remove_if_current("a", 3));
    EXPECT_FALSE(m.current_instance("a"));
    // Removing the entry drops its sender, which closes the signal of the lifecycle that was
    // current.
    EXPECT_TRUE(r3.closed());
}

TEST(SessionManager, StopCancelsTheEntryAndForgetsTheSize) {
    auto ssh = std::make_shared<SshService>();
    SessionManager m(ssh);
    auto [i, r] = m.insert_new("s1");
    // The size is kept in the SshService under the session id, not in the manager's entry, so stop
    // has to clear it there as well.
    ssh->set_initial_size("s1", 100, 40);
    {
        testing::LogCapture logs;
        rt::block_on(m.stop("s1"));
        EXPECT_TRUE(logs.contains("INFO [SessionMgr] [s1] stopped had_entry:true"));
    }
    // Both hold: the cancel was sent first, and then the entry went and took its sender with it.
    EXPECT_TRUE(r.value());
    EXPECT_TRUE(r.closed());
    EXPECT_FALSE(ssh->initial_size("s1"));
    testing::LogCapture logs;
    // Stopping an id with no entry is not an error; the log line says that nothing was there.
    rt::block_on(m.stop("s1"));
    EXPECT_TRUE(logs.contains("INFO [SessionMgr] [s1] stopped had_entry:false"));
}

TEST(SessionManager, StopOfAnEndedLifecycleWarnsAndGoesOn) {
    SessionManager m(std::make_shared<SshService>());
    { auto [i, r] = m.insert_new("gone"); }
    testing::LogCapture logs;
    // The receiver is already gone while the entry remains, so the cancel fails. That is logged as
    // a warning, and stop still carries on to its final line.
    rt::block_on(m.stop("gone"));
    EXPECT_TRUE(logs.contains("WARN [SessionMgr] [gone] stop cancel_signal failed error:channel closed"));
    EXPECT_TRUE(logs.contains("stopped had_entry:true"));
}

TEST(SessionManager, CancelAll) {
    SessionManager m(std::make_shared<SshService>());
    {
        testing::LogCapture logs;
        // With no entries it returns 0 and writes no summary line.
        EXPECT_EQ(m.cancel_all(), 0u);
        EXPECT_TRUE(logs.lines().empty());
    }
    auto [i1, alive] = m.insert_new("alive");
    { auto [i2, r] = m.insert_new("ended1"); }
    { auto [i3, r] = m.insert_new("ended2"); }
    testing::LogCapture logs;
    // Counts the entries taken out, not the signals delivered: three here, although two of the
    // cancels fail because their receivers are gone.
    EXPECT_EQ(m.cancel_all(), 3u);
    EXPECT_EQ(logs.count("cancel_all cancel_signal failed error:channel closed"), 2u);
    EXPECT_TRUE(logs.contains("INFO [SessionMgr] cancel_all cancelled:3"));
    EXPECT_TRUE(alive.value());
    EXPECT_TRUE(alive.closed());
    EXPECT_FALSE(m.current_instance("alive"));
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// A stopped and a displaced lifecycle both end up with a closed signal. replaced() tells them
// apart, so the displaced one can know that its id now belongs to a successor.
TEST(SessionManager, AReplacedLifecycleKnowsItWasReplaced) {
    SessionManager m(std::make_shared<SshService>());
    auto [i1, user_stopped] = m.insert_new("a");
    rt::block_on(m.stop("a"));
    EXPECT_TRUE(user_stopped.value());
    EXPECT_FALSE(user_stopped.replaced());
    auto [i2, displaced] = m.insert_new("b");
    auto [i3, newest] = m.insert_new("b");
    EXPECT_TRUE(displaced.closed());
    EXPECT_TRUE(displaced.replaced());
    EXPECT_FALSE(newest.replaced());
}

}  // namespace
}  // namespace orv
