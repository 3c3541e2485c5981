/*
 * Pins what an SSH status change looks like to its two consumers, the event payload and the log.
 * One test builds events directly and compares their serialized text. The other calls the emitters
 * with a recorder attached and a log capture in place, then checks both outputs of the same calls.
 */
#include <gtest/gtest.h>

#include "services/sessions/ssh_status.hpp"
#include "support/event_recorder.hpp"
#include "support/log_capture.hpp"

namespace orv {
namespace {

// An attempt of 0 becomes null, except for "reconnecting", where it stays 0: "error" with 0 gives
// null, "error" with 3 gives 3. Absent values are written as null, not left out, so the payload
// has the same six keys for every status.
TEST(SshStatusEvent, SixKeysInOrderWithNullsAndTheAttemptRule) {
    struct Case {
        SshStatusEvent ev;
        std::string json;
    };
    const std::vector<Case> cases = {
        {SshStatusEvent::make("s", "connecting", 0, {}, {}, "tcp_handshake"),
         R"({"sessionId":"s","status":"connecting","attempt":null,"nextRetryMs":null,"reason":null,"phase":"tcp_handshake"})"},
        {SshStatusEvent::make("s", "reconnecting", 0, 2000, "boom", {}),
         R"({"sessionId":"s","status":"reconnecting","attempt":0,"nextRetryMs":2000,"reason":"boom","phase":null})"},
        {SshStatusEvent::make("s", "error", 3, {}, "gone", {}),
         R"({"sessionId":"s","status":"error","attempt":3,"nextRetryMs":null,"reason":"gone","phase":null})"},
        {SshStatusEvent::make("s", "error", 0, {}, "x", {}),
         R"({"sessionId":"s","status":"error","attempt":null,"nextRetryMs":null,"reason":"x","phase":null})"},
        {SshStatusEvent::make("s", "connected", 1, {}, {}, {}),
         R"({"sessionId":"s","status":"connected","attempt":1,"nextRetryMs":null,"reason":null,"phase":null})"},
    };
    // Comparing the dumped text, not parsed JSON, makes key order part of the check.
    for (const auto& c : cases) EXPECT_EQ(c.ev.to_ordered().dump(), c.json);
}

TEST(SshStatusEmitters, LogBeforeEmittingAndShapeThePayload) {
    EventEmitter events;
    auto rec = std::make_shared<testing::EventRecorder>();
    events.attach(rec);
    testing::LogCapture logs;
    // Longer than eight characters on purpose: the log lines carry only "session-", while the
    // payload must keep the whole id.
    const std::string id = "session-long-id";
    emit_status_connecting(events, id, 0, "open_shell");
    emit_status_connected(events, id, 2);
    emit_status_disconnected(events, id, "user_stopped");
    emit_status_reconnecting(events, id, 1, 5000, "drop");
    // The braces must reach the log as plain text; a reason used as a format string would not come
    // through unchanged.
    emit_status_error(events, id, 3, "HOST_KEY_CHANGED:{}");
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "INFO [SessionMgr] [session-] → connecting phase:open_shell attempt:0",
                                "INFO [SessionMgr] [session-] → connected attempt:2",
                                "INFO [SessionMgr] [session-] → disconnected reason:user_stopped",
                                "INFO [SessionMgr] [session-] → reconnecting attempt:1 wait_ms:5000 reason:drop",
                                "WARN [SessionMgr] [session-] → error attempt:3 reason:HOST_KEY_CHANGED:{}",
                            }));
    auto all = rec->events();
    // Stops here on a wrong count, since the checks below index up to all[4].
    ASSERT_EQ(all.size(), 5u);
    for (const auto& e : all) {
        EXPECT_EQ(e.name, "ssh_status");
        EXPECT_EQ(e.payload.size(), 6u);
        EXPECT_EQ(e.payload["sessionId"], id);
    }
    EXPECT_EQ(all[2].payload["attempt"], nullptr);
    EXPECT_EQ(all[2].payload["reason"], "user_stopped");
    EXPECT_EQ(all[3].payload["nextRetryMs"], 5000);
    EXPECT_EQ(all[4].payload["attempt"], 3);
}

}  // namespace
}  // namespace orv
