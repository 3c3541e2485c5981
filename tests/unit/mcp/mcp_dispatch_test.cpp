// Tool calls through the server object: the task and name checks, decoding, the arguments the front end
// receives (defaults and bounds applied), and the answer text.
#include <gtest/gtest.h>

#include "services/mcp/opencode_mcp_server.hpp"
#include "support/log_capture.hpp"
#include "test_front_end.hpp"

using namespace orv;
using orv::testing::LogCapture;
using namespace std::chrono_literals;

namespace {

struct McpDispatch : ::testing::Test {
    std::shared_ptr<McpBridgeState> state = std::make_shared<McpBridgeState>();
    std::shared_ptr<orv::testing::TestFrontEnd> front = std::make_shared<orv::testing::TestFrontEnd>();
    std::shared_ptr<EventEmitter> events = std::make_shared<EventEmitter>();
    std::shared_ptr<PortForwardService> forwards = std::make_shared<PortForwardService>(std::make_shared<SshService>());
    std::optional<OpencodeMcpServer> server;
    void SetUp() override {
        state->waits = {2s, 2s};
        front->state = state;
        front->reply_with(json::Value::object());
        events->attach(front);
        server.emplace(opencode_mcp_server::Shared{events, state, forwards});
    }
    RpcResult call(json::Value params) { return rt::block_on(server->call_tool(params)); }
    json::Value sent_args() { return front->seen.back()["args"]; }
};

std::string text_of(const RpcResult& r) { return (*r)["content"][0]["text"].get<std::string>(); }

}  // namespace

TEST_F(McpDispatch, TaskAndNameChecksComeBeforeTheArguments) {
    struct Case {
        json::Value params;
        int code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{{"name", "List_Hosts"}}, -32602, "tool not found"},
        {{{"name", "list_hosts"}, {"task", json::Value::object()}},
         -32602,
         "Tool does not support task-based invocation"},
        {{{"name", "nope"}, {"task", json::Value::object()}}, -32603, "Task processing not implemented"},
        {{{"name", "add_host"}, {"task", json::Value::object()}, {"arguments", 5}},
         -32602,
         "Tool does not support task-based invocation"},
        {{{"name", "delete_host"}}, -32602, "failed to deserialize parameters: missing field `host_id`"},
    };
    for (const auto& c : cases) {
        auto r = call(c.params);
        ASSERT_FALSE(r) << c.params;
        EXPECT_EQ(r.error().code, c.code) << c.params;
        EXPECT_EQ(r.error().message, c.message) << c.params;
    }
    EXPECT_TRUE(front->seen.empty());
}

TEST_F(McpDispatch, TheFrontEndGetsEveryKeyWithBoundsAndDefaultsApplied) {
    LogCapture logs;
    struct Case {
        json::Value arguments;
        json::Value lines;
    };
    for (const auto& c : std::vector<Case>{{{{"session_id", "s"}}, 200},
                                           {{{"session_id", "s"}, {"lines", nullptr}}, 200},
                                           {{{"session_id", "s"}, {"lines", 0}}, 1},
                                           {{{"session_id", "s"}, {"lines", 4999}}, 4999},
                                           {{{"session_id", "s"}, {"lines", 1000000}}, 5000}}) {
        ASSERT_TRUE(call({{"name", "read_terminal_buffer"}, {"arguments", c.arguments}}));
        EXPECT_EQ(sent_args(), (json::Value{{"session_id", "s"}, {"lines", c.lines}}));
    }
    EXPECT_TRUE(logs.contains("[OpencodeMcp] tool:read_terminal_buffer session_id:s lines:5000"));
    ASSERT_TRUE(call({{"name", "send_keys"}, {"arguments", {{"session_id", "s"}, {"text", "h\xC3\xA9y"}}}}));
    EXPECT_EQ(sent_args(), (json::Value{{"session_id", "s"}, {"text", "h\xC3\xA9y"}, {"append_newline", false}}));
    EXPECT_TRUE(logs.contains("tool:send_keys session_id:s bytes:4 append_newline:false"));
    EXPECT_FALSE(logs.contains("h\xC3\xA9y"));
    ASSERT_TRUE(call({{"name", "list_terminals"}, {"arguments", {{"filter", "x"}}}}));
    EXPECT_EQ(sent_args(), json::Value::object());
    ASSERT_TRUE(call({{"name", "add_host"}, {"arguments", {{"label", "web"}, {"address", "h"}}}}));
    EXPECT_EQ(sent_args().size(), 8u);
    EXPECT_TRUE(logs.contains("tool:add_host label:web address:h:22"));
    ASSERT_TRUE(call({{"name", "update_port_forward"}, {"arguments", {{"forward_id", "f"}, {"local_port", nullptr}}}}));
    EXPECT_EQ(sent_args(),
              (json::Value{
                  {"forward_id", "f"}, {"local_port", nullptr}, {"remote_host", nullptr}, {"remote_port", nullptr}}));
    EXPECT_TRUE(logs.contains("tool:update_port_forward forward_id:f"));
}

TEST_F(McpDispatch, TheAnswerIsOneCompactTextItemWithSortedKeys) {
    front->reply_with(json::Value::parse(R"({"sent":true,"b":[1,2],"a":{"z":1,"y":2}})"));
    auto r = call({{"name", "send_keys"}, {"arguments", {{"session_id", "s"}, {"text", ""}}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(
        json::compact(*r),
        R"({"content":[{"text":"{\"a\":{\"y\":2,\"z\":1},\"b\":[1,2],\"sent\":true}","type":"text"}],"isError":false})");
    front->reply_with(nullptr);
    EXPECT_EQ(text_of(call({{"name", "list_hosts"}})), "null");
    front->reply_with("text");
    EXPECT_EQ(text_of(call({{"name", "list_hosts"}})), "\"text\"");
}

TEST_F(McpDispatch, ListPortForwardsAnswersFromTheCoreWithoutTheFrontEnd) {
    LogCapture logs;
    auto r = call({{"name", "list_port_forwards"}, {"arguments", {{"x", 1}}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(r), "[]");
    EXPECT_TRUE(front->seen.empty());
    EXPECT_TRUE(logs.contains("[OpencodeMcp] tool:list_port_forwards count:0"));
    {
        auto w = rt::block_on(forwards->table()->lock.write());
        auto& map = forwards->table()->map;
        map["a"].info = {"a", "s1", "local", 8080, "db", 5432, "active"};
        map["b"].info = {"b", "s1", "local", 8081, "db", 5433, "stopped"};
        map["c"].info = {"c", "s2", "local", 8082, "db", 5434, "disconnected"};
        map["d"].info = {"d", "s2", "local", 8083, "db", 5435, "error"};
    }
    EXPECT_EQ(
        text_of(call({{"name", "list_port_forwards"}})),
        R"([{"id":"a","ssh_id":"s1","forward_type":"local","local_port":8080,"remote_host":"db","remote_port":5432,"status":"active"},)"
        R"({"id":"d","ssh_id":"s2","forward_type":"local","local_port":8083,"remote_host":"db","remote_port":5435,"status":"error"}])");
    rt::block_on(forwards->stop_all());
}

TEST_F(McpDispatch, OtherMethodsGetTheirFixedAnswers) {
    auto handle = [this](const char* method) {
        return rt::block_on(server->handle({{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}}));
    };
    EXPECT_EQ(handle("prompts/list")["result"], (json::Value{{"prompts", json::Value::array()}}));
    EXPECT_EQ(handle("ping")["result"], json::Value::object());
    EXPECT_EQ(handle("resources/read")["error"], (json::Value{{"code", -32601}, {"message", "resources/read"}}));
    EXPECT_EQ(handle("made/up")["error"]["message"], "made/up");
    auto init = rt::block_on(
        server->handle({{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "initialize"},
                        {"params", {{"protocolVersion", "2025-06-18"}, {"clientInfo", {{"name", "first"}}}}}}));
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    rt::block_on(server->handle(
        {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "second"}}}}}}));
    EXPECT_EQ((*server->client_record())["clientInfo"]["name"], "first");
}
