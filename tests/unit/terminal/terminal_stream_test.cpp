#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pty_test_support.hpp"
#include "services/terminal/terminal_stream.hpp"
#include "support/log_capture.hpp"

using namespace orv;
using orv::testing::TerminalRecorder;

namespace {

// A channel that can be told to refuse messages.
class FakeChannel : public TerminalChannel {
public:
    Status send(const json::Value& message) override {
        if (refuse) return fail("channel closed");
        std::lock_guard l(m);
        got.push_back(message);
        return {};
    }
    std::atomic<bool> refuse{false};
    std::mutex m;
    std::vector<json::Value> got;
};

struct StreamFixture : ::testing::Test {
    std::shared_ptr<TerminalRecorder> rec = std::make_shared<TerminalRecorder>();
    EventEmitter events;
    TerminalStream stream;
    void SetUp() override { events.attach(rec); }
};

}  // namespace

TEST(TerminalEvent, SerializesEventFirstThenTheKindsFieldsInOrder) {
    EXPECT_EQ(TerminalEvent::pty_exit("s1", -1).to_json_text(), R"({"event":"pty_exit","sessionId":"s1","code":-1})");
    EXPECT_EQ(TerminalEvent::pty_data("s1", "a\"\n\x1b").to_json_text(),
              R"({"event":"pty_data","sessionId":"s1","data":"a\"\n\u001b"})");
    EXPECT_EQ(TerminalEvent::ssh_data("s2", "x").to_json_text(), R"({"event":"ssh_data","sessionId":"s2","data":"x"})");
    EXPECT_EQ(TerminalEvent::ssh_shell_ready("s2").to_json_text(), R"({"event":"ssh_shell_ready","sessionId":"s2"})");
    EXPECT_EQ(TerminalEvent::ssh_disconnected("s2", "eof").to_json_text(),
              R"({"event":"ssh_disconnected","sessionId":"s2","reason":"eof"})");
}

TEST_F(StreamFixture, WithoutAChannelEventsGoOutAsApplicationEvents) {
    stream.emit(events, TerminalEvent::pty_data("s", "hi"));
    stream.emit(events, TerminalEvent::ssh_shell_ready("s"));
    stream.emit(events, TerminalEvent::pty_exit("s", -1));
    auto all = rec->all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_FALSE(all[0].channel);
    EXPECT_EQ(all[0].name, "pty_data");
    EXPECT_EQ(all[0].payload, (json::Value{{"event", "pty_data"}, {"sessionId", "s"}, {"data", "hi"}}));
    // The shell-ready event carries the bare session id.
    EXPECT_EQ(all[1].name, "ssh_shell_ready");
    EXPECT_EQ(all[1].payload, json::Value("s"));
    EXPECT_EQ(all[2].payload["code"], -1);
    EXPECT_TRUE(all[2].payload["code"].is_number_integer());
}

TEST_F(StreamFixture, ARegisteredChannelTakesEventsAndARefusalFallsBack) {
    auto ch = std::make_shared<FakeChannel>();
    stream.register_channel(ch);
    stream.emit(events, TerminalEvent::pty_data("s", "one"));
    ch->refuse = true;
    stream.emit(events, TerminalEvent::pty_data("s", "two"));
    ASSERT_EQ(ch->got.size(), 1u);
    EXPECT_EQ(ch->got[0]["data"], "one");
    auto all = rec->all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "pty_data");
    EXPECT_EQ(all[0].payload["data"], "two");
}

TEST_F(StreamFixture, FrontendChannelCarriesTheEventObject) {
    auto shared_events = std::make_shared<EventEmitter>();
    shared_events->attach(rec);
    stream.register_channel(std::make_shared<FrontendTerminalChannel>(FrontendChannel(42, shared_events)));
    stream.emit(*shared_events, TerminalEvent::pty_data("s", "x"));
    auto all = rec->all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].channel);
    EXPECT_EQ(all[0].channel_id, 42u);
    EXPECT_EQ(all[0].payload, (json::Value{{"event", "pty_data"}, {"sessionId", "s"}, {"data", "x"}}));
}

TEST_F(StreamFixture, RegisterAndClearLogWhatTheyReplaced) {
    orv::testing::LogCapture logs;
    stream.clear();
    stream.register_channel(std::make_shared<FakeChannel>());
    stream.register_channel(std::make_shared<FakeChannel>());
    stream.clear();
    stream.emit(events, TerminalEvent::pty_data("s", "after clear"));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "INFO [TerminalStream] channel registered replaced_previous:false");
    EXPECT_EQ(lines[1], "INFO [TerminalStream] channel registered replaced_previous:true");
    EXPECT_EQ(lines[2], "INFO [TerminalStream] channel cleared (webview reloading)");
    EXPECT_EQ(rec->all().size(), 1u);
}

TEST_F(StreamFixture, NoMessageReachesAChannelAfterItWasReplaced) {
    auto first = std::make_shared<FakeChannel>();
    auto second = std::make_shared<FakeChannel>();
    stream.register_channel(first);
    std::atomic<bool> stop{false};
    // Several producers keep the read side busy; the replacement must still get its turn.
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&] {
            for (int i = 0; !stop; ++i) stream.emit(events, TerminalEvent::pty_data("s", std::to_string(i)));
        });
    while (true) {
        std::lock_guard l(first->m);
        if (first->got.size() > 100) break;
    }
    stream.register_channel(second);
    std::size_t at_replace;
    {
        std::lock_guard l(first->m);
        at_replace = first->got.size();
    }
    while (true) {
        std::lock_guard l(second->m);
        if (second->got.size() > 100) break;
    }
    stop = true;
    for (auto& p : producers) p.join();
    std::lock_guard l(first->m);
    EXPECT_EQ(first->got.size(), at_replace);
}

TEST(TerminalStreamMissing, EmitWithoutAStreamFallsBack) {
    auto rec = std::make_shared<TerminalRecorder>();
    EventEmitter events;
    events.attach(rec);
    emit_terminal_event(nullptr, events, TerminalEvent::ssh_disconnected("s", "closed"));
    auto all = rec->all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "ssh_disconnected");
    EXPECT_EQ(all[0].payload["reason"], "closed");
}

TEST(MirrorSink, ShowsTheRunAsSshDataOfItsSession) {
    auto rec = std::make_shared<TerminalRecorder>();
    auto events = std::make_shared<EventEmitter>();
    events->attach(rec);
    MirrorSink sink(std::make_shared<TerminalStream>(), events, "ssh-1");
    auto f = sink.as_sink();
    f("line\xE2");
    f("\x82\xAC\n");
    auto all = rec->all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "ssh_data");
    EXPECT_EQ(all[0].payload["data"], "line");
    EXPECT_EQ(all[1].payload["data"], "\xE2\x82\xAC\r\n");
}
