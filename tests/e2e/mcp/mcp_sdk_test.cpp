// The MCP TypeScript SDK client against the core: connection with the bearer, identity and catalogue,
// list_port_forwards answered by the core (empty, then a live forward over sshd), and bridged tools answered
// by the test playing the front end through "mcp_request" and "mcp_tool_reply".
#include <gtest/gtest.h>

#include "../sessions/session_support.hpp"
#include "mcp_support.hpp"
#include "support/answers.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;

namespace {

// Every "mcp_request" seen so far.
std::vector<Value> requests(const InvokeDriver& h) { return h.events("mcp_request"); }

// Waits until n requests have been seen since the harness started and returns the nth. The count
// is one-based and covers the whole run, so a test's second bridged call asks for 2. The outcome
// of the wait is not passed on: after the limit a null Value comes back, which a caller can catch
// with is_object().
Value wait_request(InvokeDriver& h, std::size_t n, std::chrono::milliseconds limit = 20s) {
    h.wait_until([&] { return requests(h).size() >= n; }, limit);
    auto all = requests(h);
    return all.size() >= n ? all[n - 1] : Value();
}

}  // namespace

TEST(McpSdk, ConnectsWithTheBearerReadsTheIdentityAndListsTheCatalogue) {
    if (auto why = sdk_unavailable()) GTEST_SKIP() << *why;
    McpHarness m;
    SdkClient bad;
    // The token sent has the real one's length and its whole tail, so a comparison of length or
    // ending alone would let it in. The third argument of connect replaces the endpoint's own
    // token.
    auto refused = bad.connect(m.ep, "wrong-token", "x" + m.ep.token.substr(1));
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_EQ(refused["err"]["code"], 401) << refused;

    SdkClient c;
    auto connected = c.connect(m.ep, "sdk-e2e");
    ASSERT_TRUE(connected.contains("ok")) << connected;
    auto info = c.call({{"op", "info"}})["ok"];
    EXPECT_EQ(info["server"], (Value{{"name", "orvantix-terminal"}, {"version", ORV_VERSION}}));
    EXPECT_EQ(info["capabilities"], (Value{{"tools", Value::object()}}));
    EXPECT_TRUE(
        info["instructions"].get<std::string>().starts_with("Tools for inspecting and driving the OrvTerminal app."));
    auto tools = c.call({{"op", "list"}})["ok"]["tools"];
    // The size and the two end names pin the catalogue, so adding or removing a tool means
    // changing this number, and a new first or last name means changing the lines below.
    ASSERT_EQ(tools.size(), 18u);
    EXPECT_EQ(tools.front()["name"], "add_host");
    EXPECT_EQ(tools.back()["name"], "update_terminal_label");
    auto listed = c.call({{"op", "call"}, {"tool", "list_port_forwards"}});
    EXPECT_EQ(result_text(listed), "[]");
    EXPECT_EQ(listed["ok"]["isError"], false);
    // No "mcp_request" event was raised, which shows that the core answered list_port_forwards
    // itself. Nobody plays the front end here, so a bridged call would have stayed unanswered.
    EXPECT_TRUE(requests(m.harness).empty());
    // Tool names are matched with their case: List_Hosts is not list_hosts. The code is JSON-RPC's
    // invalid params, unlike the -32603 of a tool that was found but failed.
    auto unknown = c.call({{"op", "call"}, {"tool", "List_Hosts"}});
    EXPECT_EQ(unknown["err"]["code"], -32602);
    EXPECT_ANSWER_OK(c.call({{"op", "close"}}));
}

TEST(McpSdk, ListPortForwardsShowsALiveForwardOverSshd) {
    if (auto why = sdk_unavailable()) GTEST_SKIP() << *why;
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    SshdServer sshd;
    // The start returns an error text, so an empty optional means that sshd is up.
    ASSERT_EQ(sshd.start(), std::nullopt);
    TempDir dir, home;
    DevService svc{dir};
    // McpHarness does not fit here, because its environment holds the endpoint file alone. This
    // test also needs the service's variables and a signed-in user before it waits for the
    // endpoint.
    InvokeDriver h{home, mcp_env(dir, svc.env())};
    ASSERT_TRUE(sign_in(h, svc));
    auto ep = wait_endpoint(dir);
    ASSERT_TRUE(ep);
    SdkClient c;
    ASSERT_TRUE(c.connect(*ep, "sdk-forwards").contains("ok"));
    EXPECT_EQ(result_text(c.call({{"op", "call"}, {"tool", "list_port_forwards"}})), "[]");

    ASSERT_ANSWER_OK(h.call("ssh_session_start", session_args(sshd, "pf")));
    ASSERT_TRUE(wait_status_of(h, "pf", "connected", 1, 20s));
    auto started = h.call("port_forward_start_local", {{"forwardId", "web"},
                                                       {"sshId", "pf"},
                                                       {"localPort", 0},
                                                       {"remoteHost", "127.0.0.1"},
                                                       {"remotePort", sshd.port()}});
    ASSERT_TRUE(started.contains("ok")) << started;
    // Local port 0 leaves the choice of port to the program, and the answer is the port it got.
    // The exact text expected below can be built only with that number.
    const auto port = started["ok"].get<int>();
    // The text is compared whole, so the order of the keys counts as well as their values. The
    // doubled braces are fmt's escapes for single ones.
    EXPECT_EQ(result_text(c.call({{"op", "call"}, {"tool", "list_port_forwards"}})),
              fmt::format(R"([{{"id":"web","ssh_id":"pf","forward_type":"local","local_port":{},)"
                          R"("remote_host":"127.0.0.1","remote_port":{},"status":"active"}}])",
                          port, sshd.port()));
    // A stopped forward is still in the front end's list but not in the agent's.
    ASSERT_ANSWER_OK(h.call("port_forward_stop", {{"forwardId", "web"}}));
    EXPECT_EQ(h.call("port_forward_list")["ok"].size(), 1u);
    EXPECT_EQ(result_text(c.call({{"op", "call"}, {"tool", "list_port_forwards"}})), "[]");
    c.call({{"op", "close"}});
}

TEST(McpSdk, ABridgedToolIsAnsweredByTheFrontEndAsOneSortedTextItem) {
    if (auto why = sdk_unavailable()) GTEST_SKIP() << *why;
    McpHarness m;
    SdkClient c;
    ASSERT_TRUE(c.connect(m.ep, "sdk-bridge").contains("ok"));
    // A long tool: the client waits longer than the core's 120 s.
    int id = c.send({{"op", "call"},
                     {"tool", "send_keys"},
                     {"args", {{"session_id", "tab-1"}, {"text", "ls"}, {"append_newline", true}, {"extra", 1}}},
                     {"timeout", 130000}});
    auto req = wait_request(m.harness, 1);
    ASSERT_TRUE(req.is_object());
    EXPECT_EQ(req["tool"], "send_keys");
    // The argument "extra" has gone while the three others arrive unchanged, so the front end does
    // not see a key the client made up.
    EXPECT_EQ(req["args"], (Value{{"session_id", "tab-1"}, {"text", "ls"}, {"append_newline", true}}));
    auto reply = m.harness.call(
        "mcp_tool_reply", {{"requestId", req["request_id"]}, {"result", Value::parse(R"({"sent":true,"a":[1]})")}});
    EXPECT_ANSWER_OK(reply);
    auto answered = c.answer(id);
    // The reply was given as sent, then a, and comes out as a, then sent: the text is written with
    // sorted keys, whatever order the front end used.
    EXPECT_EQ(result_text(answered), R"({"a":[1],"sent":true})");
    EXPECT_EQ(answered["ok"]["isError"], false);
    EXPECT_EQ(answered["ok"]["content"].size(), 1u);

    // The front end's error text reaches the agent as a protocol error.
    id = c.send({{"op", "call"}, {"tool", "open_terminal_tab"}, {"args", {{"host_id", "h1"}}}});
    req = wait_request(m.harness, 2);
    // Both a result and an error are given on purpose: the error wins and the result 1 is dropped.
    m.harness.call("mcp_tool_reply", {{"requestId", req["request_id"]}, {"result", 1}, {"error", "Host not found"}});
    auto failed = c.answer(id);
    EXPECT_EQ(failed["err"]["code"], -32603);
    EXPECT_NE(failed["err"]["message"].get<std::string>().find("Host not found"), std::string::npos);
    c.call({{"op", "close"}});
}

TEST(McpSdk, UnansweredToolsFailAfterTheirWaitAndTheHeartbeatAsksForARemount) {
    if (auto why = sdk_unavailable()) GTEST_SKIP() << *why;
    McpHarness m;
    SdkClient c;
    ASSERT_TRUE(c.connect(m.ep, "sdk-timeouts").contains("ok"));
    // A heartbeat without its argument is refused before any tool has timed out, so the counts
    // checked further down start from a clean state.
    EXPECT_EQ(m.harness.call("mcp_bridge_heartbeat", Value::object())["err"],
              "invalid args `didRemount` for command `mcp_bridge_heartbeat`: command mcp_bridge_heartbeat missing "
              "required key didRemount");
    // Both calls are sent before either answer is awaited, so their 25 s waits can overlap instead
    // of adding up to 50 s.
    int a = c.send({{"op", "call"}, {"tool", "list_hosts"}});
    int b = c.send({{"op", "call"}, {"tool", "list_terminals"}});
    for (int id : {a, b}) {
        // The limit of 60 s is well above the core's 25 s. With a shorter one SdkClient would
        // return its own "no answer" error, which has no code, and the checks below would fail for
        // the wrong reason.
        auto r = c.answer(id, 60s);
        ASSERT_TRUE(r.contains("err")) << r;
        EXPECT_EQ(r["err"]["code"], -32603);
        EXPECT_NE(r["err"]["message"].get<std::string>().find("renderer did not reply within 25s"), std::string::npos)
            << r;
    }
    // Two unanswered calls in a row give a count of 2 and the request to remount. The heartbeat
    // further down, sent with didRemount true, puts the count back to 0.
    EXPECT_EQ(m.harness.call("mcp_bridge_heartbeat", {{"didRemount", false}})["ok"],
              (Value{{"remount", true}, {"consecutive_timeouts", 2}}));
    // A late reply is dropped, and the call that carried it still succeeds.
    EXPECT_ANSWER_OK(m.harness.call("mcp_tool_reply", {{"requestId", requests(m.harness)[0]["request_id"]}}));
    EXPECT_EQ(m.harness.call("mcp_bridge_heartbeat", {{"didRemount", true}})["ok"],
              (Value{{"remount", false}, {"consecutive_timeouts", 0}}));
    c.call({{"op", "close"}});
    // The program is ended before its log is read, so that what it writes up to its exit is there
    // to be found.
    m.harness.finish();
    auto log = read_log(m.home.path() / ".local/share/orvantix-terminal/logs/app.log");
    EXPECT_NE(log.find("renderer listener presumed dead consecutive_timeouts:2"), std::string::npos);
    EXPECT_NE(log.find("likely timed out"), std::string::npos);
}
