// The bridge to the front end: replies, failures, the time-out counter and the heartbeat, with a front end of
// the test's own that listens to "mcp_request".
#include <gtest/gtest.h>

#include <functional>

#include "services/mcp/opencode_mcp_bridge.hpp"
#include "support/log_capture.hpp"
#include "test_front_end.hpp"

using namespace orv;
using orv::testing::LogCapture;
using namespace std::chrono_literals;
namespace bridge = orv::opencode_mcp_bridge;

namespace {

struct McpBridge : ::testing::Test {
    std::shared_ptr<McpBridgeState> state = std::make_shared<McpBridgeState>();
    std::shared_ptr<orv::testing::TestFrontEnd> front = std::make_shared<orv::testing::TestFrontEnd>();
    std::shared_ptr<EventEmitter> events = std::make_shared<EventEmitter>();
    void SetUp() override {
        state->waits = {200ms, 400ms};
        front->state = state;
        events->attach(front);
    }
    McpReply call(const std::string& tool, json::Value args = json::Value::object()) {
        return rt::block_on(bridge::forward_to_renderer(state, events, tool, std::move(args)));
    }
};

}  // namespace

TEST_F(McpBridge, TheEventCarriesAFreshIdTheToolAndItsArgumentsAndTheReplyComesBack) {
    front->answer = [](const json::Value& p) {
        return std::make_pair(std::optional<json::Value>(json::Value{{"echo", p["args"]}}),
                              std::optional<std::string>());
    };
    auto r = call("list_hosts", {{"x", 1}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (json::Value{{"echo", {{"x", 1}}}}));
    call("list_hosts");
    ASSERT_EQ(front->seen.size(), 2u);
    const auto id = front->seen[0]["request_id"].get<std::string>();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(id, front->seen[1]["request_id"].get<std::string>());
    EXPECT_EQ(front->seen[0]["tool"], "list_hosts");
    EXPECT_TRUE(state->pending.empty());
}

TEST_F(McpBridge, AnErrorWinsOverAResultAndNeitherGivesNull) {
    struct Case {
        std::optional<json::Value> result;
        std::optional<std::string> error;
        McpReply want;
    };
    const std::vector<Case> cases = {
        {json::Value{{"sent", true}}, std::string("no such tab"), fail(std::string("no such tab"))},
        {std::nullopt, std::nullopt, json::Value(nullptr)},
        {json::Value(nullptr), std::nullopt, json::Value(nullptr)},
    };
    for (const auto& c : cases) {
        front->answer = [&](const json::Value&) { return std::make_pair(c.result, c.error); };
        EXPECT_EQ(call("send_keys"), c.want);
    }
}

TEST_F(McpBridge, TimeOutsCountUpTogetherAndAReplyOrARemountClearsThem) {
    LogCapture logs;
    // Two calls that time out together raise the counter to 2; the "presumed dead" line is written once.
    rt::block_on([this]() -> rt::Task<void> {
        using namespace rt::asio::experimental::awaitable_operators;
        co_await (bridge::forward_to_renderer(state, events, "list_hosts", json::Value::object()) &&
                  bridge::forward_to_renderer(state, events, "list_terminals", json::Value::object()));
    }());
    EXPECT_EQ(state->consecutive_timeouts.load(), 2u);
    EXPECT_EQ(logs.count("renderer listener presumed dead consecutive_timeouts:2"), 1u);
    EXPECT_EQ(call("read_terminal_buffer"), McpReply(fail(std::string("renderer did not reply within 0s"))));
    EXPECT_EQ(logs.count("presumed dead"), 1u);
    EXPECT_TRUE(
        logs.contains("WARN [McpBridge] timed out waiting for renderer tool:read_terminal_buffer after 0s "
                      "consecutive:3"));
    EXPECT_EQ(bridge::heartbeat(*state, false).dump(), R"({"remount":true,"consecutive_timeouts":3})");
    EXPECT_EQ(bridge::heartbeat(*state, true).dump(), R"({"remount":false,"consecutive_timeouts":0})");
    // A reply in time clears the counter before any heartbeat.
    call("list_hosts");
    call("list_hosts");
    front->answer = [](const json::Value&) {
        return std::make_pair(std::optional<json::Value>(1), std::optional<std::string>());
    };
    EXPECT_EQ(call("list_hosts"), McpReply(json::Value(1)));
    EXPECT_EQ(state->consecutive_timeouts.load(), 0u);
}

TEST_F(McpBridge, LongToolsWaitTheLongTime) {
    for (auto t : {"add_host", "send_keys", "update_host", "delete_host", "create_port_forward", "update_port_forward",
                   "delete_port_forward"})
        EXPECT_TRUE(bridge::is_long_tool(t)) << t;
    for (auto t : {"read_terminal_buffer", "open_terminal_tab", "list_hosts", "create_tmux_session", "Send_Keys"})
        EXPECT_FALSE(bridge::is_long_tool(t)) << t;
    state->waits = {100ms, 900ms};
    // Answered after 400 ms: in time for a long tool only.
    front->answer = [this](const json::Value& p) {
        std::thread([st = state, id = p["request_id"].get<std::string>()] {
            std::this_thread::sleep_for(400ms);
            rt::block_on(bridge::tool_reply(*st, id, json::Value("late"), std::nullopt));
        }).detach();
        return std::nullopt;
    };
    EXPECT_EQ(call("send_keys"), McpReply(json::Value("late")));
    LogCapture logs;
    EXPECT_FALSE(call("list_hosts"));
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(logs.contains("(likely timed out)"));
}

TEST_F(McpBridge, AReplyForAnUnknownIdIsDroppedAndAFailedEmitLeavesNothingBehind) {
    LogCapture logs;
    rt::block_on(bridge::tool_reply(*state, "nope", json::Value(1), std::nullopt));
    EXPECT_TRUE(logs.contains("WARN [McpBridge] reply for unknown request_id:nope (likely timed out)"));
    events->detach();
    auto r = call("list_hosts");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("emit mcp_request failed: ")) << r.error();
    EXPECT_TRUE(state->pending.empty());
    EXPECT_EQ(state->consecutive_timeouts.load(), 0u);
}
