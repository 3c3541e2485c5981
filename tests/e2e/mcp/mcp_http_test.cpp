// The MCP endpoint over raw HTTP (curl): the bearer check on every path, the host test, each status and body
// of the POST, GET, DELETE and other roads, the event-stream framing, resume, and the per-name session cap.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "mcp_support.hpp"

using namespace orv::testing;
using orv::json::Value;
using namespace std::chrono_literals;

namespace {

const std::string kPriming = "data: \nid: 0\nretry: 3000\n\n";

// The SSE payload of a chunked body as curl prints it (already de-chunked).
Value answer_of(const HttpAnswer& a) {
    auto at = a.body.rfind("data: {");
    if (at == std::string::npos) return Value();
    auto end = a.body.find('\n', at);
    return orv::json::parse_strict(a.body.substr(at + 6, end - at - 6)).value_or(Value());
}

}  // namespace

TEST(McpEndpoint, EveryPathNeedsTheExactBearer) {
    McpHarness m;
    EXPECT_TRUE(m.ep.url.starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(m.ep.url.ends_with("/mcp"));
    EXPECT_EQ(m.ep.token.size(), 43u);
    EXPECT_EQ(std::filesystem::status(endpoint_file(m.dir)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (std::string path : {"/mcp", "/other", "/"}) {
        auto a = curl(m.ep, {"GET", path, {}, std::nullopt, false});
        EXPECT_EQ(a.status, 401) << path;
        EXPECT_EQ(a.body, "") << path;
    }
    for (std::string bad :
         {"bearer " + m.ep.token, "Bearer  " + m.ep.token, m.ep.token, "Bearer " + m.ep.token.substr(1) + "A"}) {
        auto a = curl(m.ep, {"POST", "/mcp", {"Authorization: " + bad}, initialize_body("x"), false});
        EXPECT_EQ(a.status, 401) << bad;
    }
    // Only the first Authorization header counts.
    auto two = curl(
        m.ep,
        {"DELETE", "/mcp", {"Authorization: Bearer nope", "Authorization: Bearer " + m.ep.token}, std::nullopt, false});
    EXPECT_EQ(two.status, 401);
    auto other = curl(m.ep, {"GET", "/other"});
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, "");
    // Below /mcp/ is /mcp.
    EXPECT_EQ(curl(m.ep, {"PUT", "/mcp/x"}).status, 405);
    m.harness.finish();
    auto log = read_log(m.home.path() / ".local/share/orvantix-terminal/logs/app.log");
    EXPECT_NE(log.find("[OpencodeMcp] listening url:" + m.ep.url), std::string::npos);
    EXPECT_NE(log.find("[Main] MCP server ready url:" + m.ep.url), std::string::npos);
    EXPECT_EQ(log.find(m.ep.token), std::string::npos);
}

TEST(McpEndpoint, TwoRunsGetDifferentPortsAndTokensAndNoFileUnlessAsked) {
    McpHarness a;
    McpHarness b;
    EXPECT_NE(a.ep.port, b.ep.port);
    EXPECT_NE(a.ep.token, b.ep.token);
    TempDir home;
    InvokeDriver plain(home);
    EXPECT_EQ(plain.call("port_forward_list")["ok"], Value::array());
    plain.finish();
    auto log = read_log(home.path() / ".local/share/orvantix-terminal/logs/app.log");
    EXPECT_EQ(log.find("MCP server"), std::string::npos);
}

TEST(McpEndpoint, TheHostTestRefusesOtherHostsWithTheirTexts) {
    McpHarness m;
    struct Case {
        std::string host;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"Host: evil.example:80", 403, "Forbidden: Host header is not allowed"},
        {"Host: 10.0.0.1", 403, "Forbidden: Host header is not allowed"},
        {"Host: a b", 400, "Bad Request: Invalid Host header"},
        {"Host: \x80local", 400, "Bad Request: Invalid Host header encoding"},
        {"Host:", 400, "Bad Request: missing Host header"},
        {"Host: LOCALHOST:9", 405, "Method Not Allowed"},
        {"Host: [::1]:5", 405, "Method Not Allowed"},
    };
    for (const auto& c : cases) {
        auto a = curl(m.ep, {"PUT", "/mcp", {c.host}});
        EXPECT_EQ(a.status, c.status) << c.host;
        EXPECT_EQ(a.body, c.body) << c.host;
        if (c.status == 400) {
            EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
        }
        if (c.status == 403) {
            EXPECT_FALSE(a.has("content-type"));
        }
    }
    auto put = curl(m.ep, {"PUT", "/mcp"});
    EXPECT_EQ(put.header("allow"), "GET, POST, DELETE");
    for (auto method : {"PATCH", "OPTIONS"}) EXPECT_EQ(curl(m.ep, {method, "/mcp"}).status, 405) << method;
}

TEST(McpEndpoint, PostRefusalsComeInTheirOrderWithTheirTexts) {
    McpHarness m;
    const std::string accept = "Accept: application/json, text/event-stream";
    const std::string json_type = "Content-Type: application/json";
    struct Case {
        std::vector<std::string> headers;
        std::string body;
        int status;
        std::string text;
    };
    const std::string not_acceptable = "Not Acceptable: Client must accept both application/json and text/event-stream";
    const std::string bad_type = "Unsupported Media Type: Content-Type must be application/json";
    const std::vector<Case> cases = {
        {{"Accept: text/event-stream", "Content-Type: text/plain"}, "{}", 406, not_acceptable},
        {{"Accept: */*", json_type}, "{}", 406, not_acceptable},
        {{"Accept: application/json", "Accept: text/event-stream", json_type}, "{}", 406, not_acceptable},
        {{accept, "Content-Type: application/JSON"}, "{}", 415, bad_type},
        {{accept, "Content-Type: text/json"}, "{}", 415, bad_type},
        {{accept, json_type}, "[" + request_body("ping") + "]", 415, ""},
        {{"Accept: text/event-stream;q=1, application/json", "Content-Type: application/json; charset=utf-8"},
         request_body("tools/list"),
         422,
         "Unexpected message, expect initialize request"},
        {{accept, json_type},
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
         422,
         "Unexpected message, expect initialize request"},
    };
    for (const auto& c : cases) {
        auto a = curl(m.ep, {"POST", "/mcp", c.headers, c.body});
        EXPECT_EQ(a.status, c.status) << c.body;
        if (!c.text.empty()) {
            EXPECT_EQ(a.body, c.text) << c.body;
        }
        EXPECT_FALSE(a.has("content-type")) << c.body;
    }
    auto empty = curl(m.ep, {"POST", "/mcp", kPostHeaders, ""});
    EXPECT_EQ(empty.status, 415);
    EXPECT_TRUE(empty.body.starts_with("fail to deserialize request body ")) << empty.body;
    // Bodies are capped.
    {
        std::ofstream f(m.dir / "big.json");
        f << std::string(8 * 1024 * 1024 + 1, ' ');
    }
    auto big = curl(m.ep, {"POST", "/mcp", kPostHeaders, std::nullopt, true, 20, (m.dir / "big.json").string()});
    EXPECT_EQ(big.status, 413);
    m.harness.call("port_forward_list");
}

TEST(McpEndpoint, InitializeOpensASessionWhoseRequestsComeBackAsNumberedStreams) {
    McpHarness m;
    auto init = curl(m.ep, {"POST", "/mcp", kPostHeaders, initialize_body("curl-client", "2025-06-18")});
    ASSERT_EQ(init.status, 200);
    EXPECT_EQ(init.header("content-type"), "text/event-stream");
    EXPECT_EQ(init.header("cache-control"), "no-cache");
    const auto sid = init.header("mcp-session-id");
    EXPECT_TRUE(
        std::regex_match(sid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << sid;
    ASSERT_TRUE(init.body.starts_with(kPriming + "data: {")) << init.body;
    EXPECT_TRUE(init.body.ends_with("}\n\n"));
    auto hello = answer_of(init);
    EXPECT_EQ(hello["id"], 0);
    EXPECT_EQ(hello["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(hello["result"]["serverInfo"]["name"], "orvantix-terminal");

    auto note = post_in(m.ep, sid, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(note.status, 202);
    EXPECT_EQ(note.body, "");
    auto list = post_in(m.ep, sid, request_body("tools/list", 5));
    ASSERT_EQ(list.status, 200);
    EXPECT_TRUE(list.body.starts_with("data: \nid: 0/0\nretry: 3000\n\ndata: {")) << list.body.substr(0, 80);
    EXPECT_TRUE(list.body.ends_with("\nid: 1/0\n\n"));
    EXPECT_EQ(answer_of(list)["result"]["tools"].size(), 18u);
    auto ping = post_in(m.ep, sid, request_body("ping", 6));
    EXPECT_TRUE(ping.body.starts_with("data: \nid: 0/1\nretry: 3000\n\n")) << ping.body;
    EXPECT_EQ(answer_of(ping), (Value{{"id", 6}, {"jsonrpc", "2.0"}, {"result", Value::object()}}));

    auto old = post_in(m.ep, sid, request_body("ping"), {"MCP-Protocol-Version: 2024-10-07"});
    EXPECT_EQ(old.status, 400);
    EXPECT_EQ(old.body, "Bad Request: Unsupported MCP-Protocol-Version: 2024-10-07");
    EXPECT_EQ(post_in(m.ep, sid, request_body("ping"), {"MCP-Protocol-Version: 2025-06-18"}).status, 200);
    auto unreadable = post_in(m.ep, sid, request_body("ping"), {"MCP-Protocol-Version: \x80"});
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_EQ(unreadable.body, "Bad Request: Invalid MCP-Protocol-Version header encoding");
    // The session is looked up first.
    auto unknown = post_in(m.ep, "made-up", request_body("ping"), {"MCP-Protocol-Version: 2024-10-07"});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "Not Found: Session not found");
}

TEST(McpEndpoint, GetOpensTheStandaloneStreamOrResumesAndDeleteEndsTheSession) {
    McpHarness m;
    const auto sid = open_session(m.ep, "curl-get");
    ASSERT_FALSE(sid.empty());
    const std::string es = "Accept: text/event-stream";
    const std::string in = "Mcp-Session-Id: " + sid;
    struct Case {
        std::vector<std::string> headers;
        int status;
        std::string body;
    };
    const std::vector<Case> refusals = {
        {{"Accept: */*"}, 406, "Not Acceptable: Client must accept text/event-stream"},
        {{es}, 400, "Bad Request: Session ID is required"},
        {{es, "Mcp-Session-Id: \xC3\xA9"}, 400, "Bad Request: Session ID is required"},
        {{es, "Mcp-Session-Id;"}, 404, "Not Found: Session not found"},
        {{es, in, "MCP-Protocol-Version: 2025-11-26"},
         400,
         "Bad Request: Unsupported MCP-Protocol-Version: 2025-11-26"},
        {{es, in, "MCP-Protocol-Version: 2025-11-2\xC3\xA9"},
         400,
         "Bad Request: Invalid MCP-Protocol-Version header encoding"},
        {{es, "Mcp-Session-Id: made-up", "MCP-Protocol-Version: x"}, 404, "Not Found: Session not found"},
    };
    for (const auto& c : refusals) {
        auto a = curl(m.ep, {"GET", "/mcp", c.headers});
        EXPECT_EQ(a.status, c.status) << c.headers.back();
        EXPECT_EQ(a.body, c.body) << c.headers.back();
    }
    // The standalone stream: its priming event, then silence until the client gives up.
    auto stream = curl(m.ep, {"GET", "/mcp/", {es, in}, std::nullopt, true, 1.5});
    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.header("content-type"), "text/event-stream");
    EXPECT_EQ(stream.body, kPriming);
    EXPECT_EQ(stream.exit_code, 28);
    // A Last-Event-Id that is not readable counts as absent: a standalone stream again.
    auto unreadable = curl(m.ep, {"GET", "/mcp", {es, in, "Last-Event-Id: 0/\xC3\xA9"}, std::nullopt, true, 1.5});
    EXPECT_EQ(unreadable.body, kPriming);
    // Resume: a request stream's events after the one named, then the end; an unreadable id gives an empty
    // stream that ends at once.
    auto list = post_in(m.ep, sid, request_body("ping", 9));
    ASSERT_EQ(list.status, 200);
    auto replay = curl(m.ep, {"GET", "/mcp", {es, in, "Last-Event-Id: 0/0"}});
    EXPECT_EQ(replay.status, 200);
    EXPECT_EQ(replay.exit_code, 0);
    EXPECT_EQ(replay.body, "data: " + orv::json::compact(answer_of(list)) + "\nid: 1/0\n\n");
    for (std::string id : {"abc", "1/0", "0/99"}) {
        auto empty = curl(m.ep, {"GET", "/mcp", {es, in, "Last-Event-Id: " + id}});
        EXPECT_EQ(empty.status, 200) << id;
        EXPECT_EQ(empty.exit_code, 0) << id;
        EXPECT_EQ(empty.body, "") << id;
        EXPECT_EQ(empty.header("cache-control"), "no-cache");
    }
    // DELETE: a refused one leaves the session; then 202, and 202 again; GET and POST then get 404.
    auto refused = curl(m.ep, {"DELETE", "/mcp", {in, "MCP-Protocol-Version: x"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(post_in(m.ep, sid, request_body("ping")).status, 200);
    EXPECT_EQ(curl(m.ep, {"DELETE", "/mcp", {}}).body, "Bad Request: Session ID is required");
    for (int i = 0; i < 2; ++i) {
        auto del = curl(m.ep, {"DELETE", "/mcp", {in}});
        EXPECT_EQ(del.status, 202);
        EXPECT_EQ(del.body, "");
    }
    EXPECT_EQ(curl(m.ep, {"DELETE", "/mcp", {"Mcp-Session-Id;"}}).status, 202);
    EXPECT_EQ(curl(m.ep, {"GET", "/mcp", {es, in}}).status, 404);
    EXPECT_EQ(post_in(m.ep, sid, request_body("ping")).status, 404);
}

TEST(McpEndpoint, AStandaloneStreamEndsWhenItsSessionIsDeleted) {
    McpHarness m;
    const auto sid = open_session(m.ep, "curl-close");
    HttpAnswer stream;
    std::thread reader([&] {
        stream = curl(m.ep,
                      {"GET", "/mcp", {"Accept: text/event-stream", "Mcp-Session-Id: " + sid}, std::nullopt, true, 30});
    });
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(curl(m.ep, {"DELETE", "/mcp", {"Mcp-Session-Id: " + sid}}).status, 202);
    reader.join();
    EXPECT_EQ(stream.exit_code, 0);
    EXPECT_EQ(stream.body, kPriming);
}

TEST(McpEndpoint, A17thSessionOfOneNameClosesTheOldest) {
    McpHarness m;
    std::vector<std::string> ids;
    for (int i = 0; i < 17; ++i) ids.push_back(open_session(m.ep, "same-agent"));
    const auto other = open_session(m.ep, "other-agent");
    EXPECT_EQ(post_in(m.ep, ids[0], request_body("ping")).status, 404);
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(post_in(m.ep, ids[i], request_body("ping")).status, 200);
    EXPECT_EQ(post_in(m.ep, other, request_body("ping")).status, 200);
    m.harness.finish();
    auto log = read_log(m.home.path() / ".local/share/orvantix-terminal/logs/app.log");
    EXPECT_NE(log.find("session_cap_evict client:same-agent evicted:1 live_total:16"), std::string::npos);
    EXPECT_EQ(log.find(m.ep.token), std::string::npos);
}

// Session after session of a client without a name, each evicting the oldest: the log holds the eviction
// warning once as it came and then with its count (written by the end of the run at the latest), not a line
// for each.
TEST(McpEndpoint, ManySessionsWithoutANameLeaveTheEvictionWarningOnceWithItsCount) {
    constexpr int kSessions = 600;
    McpHarness m;
    const auto nameless =
        orv::json::compact(Value{{"jsonrpc", "2.0"},
                                 {"id", 0},
                                 {"method", "initialize"},
                                 {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", Value::object()}}}});
    // One curl posts to every URL it is given, over one connection.
    ProcessOptions o;
    o.args = {"-sS", "-w", "CODE:%{http_code}\n", "-H", "Authorization: Bearer " + m.ep.token};
    for (const auto& h : kPostHeaders) o.args.insert(o.args.end(), {"-H", h});
    o.args.insert(o.args.end(), {"--data-binary", nameless});
    for (int i = 0; i < kSessions; ++i) o.args.push_back(m.ep.url);
    o.timeout = 120s;
    const auto start = std::chrono::steady_clock::now();
    auto posted = run_process("/usr/bin/curl", o);
    ASSERT_EQ(posted.exit_code, 0) << posted.err;
    std::size_t answered = 0;
    for (auto at = posted.out.find("CODE:200\n"); at != std::string::npos; at = posted.out.find("CODE:200\n", at + 1))
        ++answered;
    EXPECT_EQ(answered, static_cast<std::size_t>(kSessions));
    m.harness.finish();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::istringstream log(read_log(m.home.path() / ".local/share/orvantix-terminal/logs/app.log"));
    const std::string warning = "[WARN] terminal - [OpencodeMcp] session_cap_evict client: evicted:1 live_total:16";
    std::size_t lines = 0;
    std::uint64_t evictions = 0;
    std::smatch count;
    for (std::string line; std::getline(log, line);) {
        if (line.find("session_cap_evict") == std::string::npos) continue;
        ++lines;
        EXPECT_NE(line.find(warning), std::string::npos) << line;
        evictions += std::regex_search(line, count, std::regex(" repeated:([0-9]+)$")) ? std::stoull(count[1]) : 1;
    }
    EXPECT_LE(lines, 2u + static_cast<std::size_t>(took.count() / 10));
    EXPECT_EQ(evictions, static_cast<std::uint64_t>(kSessions - 16));
}

TEST(McpEndpoint, ASilentStreamGetsAKeepAliveEvery15Seconds) {
    McpHarness m;
    const auto sid = open_session(m.ep, "curl-quiet");
    auto stream =
        curl(m.ep, {"GET", "/mcp", {"Accept: text/event-stream", "Mcp-Session-Id: " + sid}, std::nullopt, true, 17});
    EXPECT_EQ(stream.body, kPriming + ":\n\n");
}
