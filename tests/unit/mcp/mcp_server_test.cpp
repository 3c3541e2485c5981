// The MCP server's pure parts: the token and bearer check, the protocol version it answers, the session caps, the
// keeping of finished request streams, the tool catalogue with its schemas, and the decoding of a call's arguments into
// what the front end gets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "services/mcp/mcp_tools.hpp"
#include "services/mcp/opencode_mcp_server.hpp"
#include "support/log_capture.hpp"

using namespace orv;
using orv::testing::LogCapture;
namespace srv = orv::opencode_mcp_server;
namespace tools = orv::mcp_tools;

TEST(McpToken, Is43Base64UrlCharactersAndNewEachTime) {
    auto a = srv::generate_token();
    auto b = srv::generate_token();
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    // The cast to unsigned char is needed because std::isalnum has undefined behaviour for a
    // negative char. Only letters, digits, '-' and '_' pass, so '+', '/' and the padding '=' would
    // each fail the test.
    for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
}

TEST(McpToken, TheBearerMustMatchExactly) {
    const std::string token = srv::generate_token();
    const std::string expected = "Bearer " + token;
    EXPECT_TRUE(srv::bearer_matches(expected, expected));
    auto first = expected;
    // "Bearer " is 7 characters long, so index 7 is the first character of the token. Flipping its
    // lowest bit, and that of the last character below, gives headers of the right length that
    // differ in one place, at either end.
    first[7] ^= 1;
    auto last = expected;
    last.back() ^= 1;
    // The near misses are a lower-case scheme, a second space, a trailing space, the token without
    // its scheme, one changed character at each end, and an empty header.
    for (const std::string& bad :
         {std::string("bearer ") + token, "Bearer  " + token, expected + " ", token, first, last, std::string()})
        EXPECT_FALSE(srv::bearer_matches(bad, expected)) << bad;
    // No header at all is a case of its own beside the empty string, and it is refused in the same
    // way.
    EXPECT_FALSE(srv::bearer_matches(std::nullopt, expected));
}

TEST(McpIdentity, OnlyASupportedEarlierVersionIsEchoed) {
    EXPECT_EQ(srv::settle_protocol("2025-06-18"), "2025-06-18");
    EXPECT_EQ(srv::settle_protocol("2024-11-05"), "2024-11-05");
    EXPECT_EQ(srv::settle_protocol("2025-11-25"), "2025-11-25");
    // A version later than the newest one is answered with the newest, so the client learns what
    // the server can speak instead of getting its own request back.
    EXPECT_EQ(srv::settle_protocol("2026-01-01"), "2025-11-25");
    // Not one the transport accepts later: the newest instead of a version every later request would fail on.
    EXPECT_EQ(srv::settle_protocol("2024-10-07"), "2025-11-25");
    // The version comes from the client's JSON and may be of any type. A number is treated like an
    // unknown version and does not raise an error.
    EXPECT_EQ(srv::settle_protocol(json::Value(5)), "2025-11-25");
    auto info = srv::server_info();
    EXPECT_EQ(info["serverInfo"], (json::Value{{"name", "orvantix-terminal"}, {"version", ORV_VERSION}}));
    EXPECT_EQ(info["capabilities"], (json::Value{{"tools", json::Value::object()}}));
    // Only a lower bound on the length is checked, so the wording of the instructions can change
    // without touching this test, while an empty or badly cut text still fails.
    EXPECT_GT(info["instructions"].get<std::string>().size(), 4000u);
}

namespace {

// The least a session needs as a handler: it answers whatever it is given with an empty object, so
// the tests below see the session's own behaviour and nothing of a tool's.
struct NullHandler : McpHandler {
    rt::Task<json::Value> handle(json::Value) override { co_return json::Value::object(); }
};

// The factory makes a new handler on each call, so no two sessions share one. The caps are the
// limit for one client name and then the limit across all names, as in {16, 4}.
McpSessionManager manager(McpSessionCaps caps = {}) {
    return McpSessionManager([] { return std::make_shared<NullHandler>(); }, caps);
}

// Does by hand what initialize_session does for a real client: creates a session, records it under
// the name and closes the ids that recording returned as evicted. It returns the new id, so
// callers can later tell which session was pushed out.
std::string recorded(McpSessionManager& m, const std::string& key) {
    auto s = m.create_session();
    auto evicted = m.record_client_session(key, s->id());
    for (auto& id : evicted) m.close_session(id);
    return s->id();
}

}  // namespace

TEST(McpSessions, The17thOfOneNameEvictsTheOldestAndNamesDoNotEvictEachOther) {
    auto m = manager();
    std::vector<std::string> a;
    for (int i = 0; i < 16; ++i) a.push_back(recorded(m, "agent"));
    // Sixteen more under a second name leave the first sixteen alone, which is why the total below
    // is 32 and not 16.
    for (int i = 0; i < 16; ++i) recorded(m, "other");
    EXPECT_EQ(m.live_total(), 32u);
    auto s = m.create_session();
    // The session is recorded directly and not through recorded(), so that the returned ids can be
    // compared. The total stays at 32 although a[0] has not been closed here: recording takes an
    // evicted session out of the count.
    EXPECT_EQ(m.record_client_session("agent", s->id()), std::vector<std::string>{a[0]});
    EXPECT_EQ(m.live_total(), 32u);
    // Closing in the opposite order keeps the others' order: the next eviction takes a[2].
    m.close_session(a[1]);
    // Closing the same id twice must count once. "agent" now holds a[2] to a[15] and s, 15 in all;
    // the next one fills the cap and the one after evicts a[2]. Had the second close freed another
    // place, nothing would be evicted there.
    m.close_session(a[1]);
    recorded(m, "agent");
    EXPECT_EQ(m.record_client_session("agent", m.create_session()->id()), std::vector<std::string>{a[2]});
}

TEST(McpSessions, TheTotalIsBoundedAcrossNamesAndClosingForgets) {
    auto m = manager({16, 4});
    std::vector<std::string> ids;
    // Four names with one session each stay far below the 16 allowed to a name, so only the total
    // of 4 can cause the eviction that follows.
    for (int i = 0; i < 4; ++i) ids.push_back(recorded(m, "name" + std::to_string(i)));
    LogCapture logs;
    auto s = m.create_session();
    EXPECT_EQ(m.record_client_session("fresh", s->id()), std::vector<std::string>{ids[0]});
    EXPECT_EQ(m.live_total(), 4u);
    // ids[0] already left the count when it was evicted, so closing it now must not lower the
    // total again. Together with the unknown id below, which is ignored, this leaves the close of
    // s as the one that brings 4 down to 3.
    m.close_session(ids[0]);
    EXPECT_FALSE(m.has_session(ids[0]));
    m.close_session("never-recorded");
    m.close_session(s->id());
    EXPECT_EQ(m.live_total(), 3u);
    EXPECT_FALSE(m.has_session(s->id()));
}

TEST(McpSessions, InitializeRecordsTheClientNameAndLogsTheEviction) {
    // With one session allowed to a name, the second client called "solo" must push out the first,
    // while the total of 256 plays no part.
    auto m = manager({1, 256});
    auto init = [](const char* name) {
        return json::Value{{"jsonrpc", "2.0"},
                           {"id", 0},
                           {"method", "initialize"},
                           {"params", {{"clientInfo", {{"name", name}, {"version", "1"}}}}}};
    };
    auto first = m.create_session();
    rt::block_on(m.initialize_session(first, init("solo")));
    // Capturing starts after the first session is set up, so what is logged comes from the second
    // one.
    LogCapture logs;
    auto second = m.create_session();
    rt::block_on(m.initialize_session(second, init("solo")));
    // The total in the line is the one after the eviction: two sessions were opened, one was
    // evicted, one is live.
    EXPECT_TRUE(logs.contains("WARN [OpencodeMcp] session_cap_evict client:solo evicted:1 live_total:1"));
    EXPECT_FALSE(m.has_session(first->id()));
    // The test's own pointer keeps the first session alive after the manager has forgotten it, so
    // it can be seen that the eviction also closed it. initialize_session does that itself;
    // callers of record_client_session close the returned ids themselves.
    EXPECT_TRUE(first->closed());
    EXPECT_TRUE(m.has_session(second->id()));
}

TEST(McpSessions, ClientsWithoutANameCountTowardTheCapsLikeAnyOther) {
    auto m = manager({16, 24});
    // No params, no clientInfo, clientInfo without a name, a name that is no text: all the empty name.
    const std::vector<json::Value> params = {json::Value(),
                                             json::Value::object(),
                                             {{"clientInfo", json::Value::object()}},
                                             {{"clientInfo", {{"name", 7}}}},
                                             {{"clientInfo", {{"name", ""}}}}};
    std::vector<std::shared_ptr<McpSession>> sessions;
    for (int i = 0; i < 40; ++i) {
        json::Value init{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}};
        // The index walks through the five shapes in turn, so 40 sessions use each of them 8
        // times. The null entry stands for a request without the "params" key, which is why
        // nothing is set for it.
        if (const auto& p = params[static_cast<std::size_t>(i) % params.size()]; !p.is_null()) init["params"] = p;
        sessions.push_back(m.create_session());
        rt::block_on(m.initialize_session(sessions.back(), init));
    }
    EXPECT_EQ(m.live_total(), 16u);
    // All 40 share the empty name with its cap of 16, so sessions 0 to 23 were evicted in the
    // order they came and 24 to 39 are left.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(m.has_session(sessions[static_cast<std::size_t>(i)]->id()), i >= 24) << i;
    EXPECT_TRUE(sessions.front()->closed());
    // The nameless count toward the cap across names too.
    for (int i = 0; i < 8; ++i) recorded(m, "named");
    EXPECT_EQ(m.live_total(), 24u);
    // The 16 nameless sessions and 8 named ones fill the total of 24. This one goes over it
    // although "named" holds only 9 of its 16, so the oldest session of all goes, which is the
    // nameless number 24.
    recorded(m, "named");
    EXPECT_EQ(m.live_total(), 24u);
    EXPECT_FALSE(m.has_session(sessions[24]->id()));
}

// A client without a name that opens session after session evicts one with each: the warning is written once
// as it came and then as one line with the count (one a few seconds at most), none lost when the manager goes.
TEST(McpSessions, ManySessionsWithoutANameWriteTheEvictionWarningOnceWithItsCount) {
    constexpr int kSessions = 3000;
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    {
        // The manager lives in this inner block so that it is destroyed before the final counts
        // are taken. Warnings still held back for the summary line are written at that point, and
        // counting earlier could miss them.
        auto m = manager();
        const json::Value init{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}};
        for (int i = 0; i < kSessions; ++i) rt::block_on(m.initialize_session(m.create_session(), init));
        EXPECT_EQ(m.live_total(), 16u);
        const auto lines = logs.lines();
        // The first eviction has to appear at once and in its plain form, while the manager is
        // still running; a maintainer reading the log should not have to wait for a summary.
        auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("session_cap_evict") != std::string::npos;
        });
        ASSERT_NE(first, lines.end());
        EXPECT_EQ(*first, "WARN [OpencodeMcp] session_cap_evict client: evicted:1 live_total:16");
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // Allows the first line, the one written when the manager goes, and one more for every full 10
    // seconds the loop took. A run of 3 seconds may have 2 lines, one of 25 seconds 4, so a slow
    // machine does not fail the test.
    EXPECT_LE(logs.count("session_cap_evict"), 2u + static_cast<std::size_t>(took.count() / 10));
    // count() above counts lines, while occurrences() adds up the repeats that a line stands for.
    // The first 16 sessions fill the cap without evicting, so 3000 sessions give 2984 evictions.
    EXPECT_EQ(logs.occurrences("session_cap_evict client: evicted:1 live_total:16"), std::uint64_t{kSessions - 16});
}

TEST(McpStreams, SecondariesAreCappedAndAClosedPrimaryIsReplaced) {
    auto ex = rt::executor();
    // The last setting is the cap on secondary streams, here 2, so that a third one already goes
    // over it.
    McpSession s("id", std::make_shared<NullHandler>(), McpStoreSettings{3000, std::chrono::seconds(60), 2});
    auto primary = std::make_shared<EventStream>(ex);
    ASSERT_TRUE(s.add_standalone(primary));
    std::vector<std::shared_ptr<EventStream>> second;
    for (int i = 0; i < 3; ++i) {
        second.push_back(std::make_shared<EventStream>(ex));
        s.add_standalone(second.back());
    }
    // The third secondary ends the oldest one, and the newcomer is kept. A client that reconnects
    // therefore gets its new stream instead of a refusal.
    EXPECT_TRUE(second[0]->is_ended());
    EXPECT_EQ(s.open_secondaries(), 2u);
    // The primary's client leaves without the session being closed. The stream added next is taken
    // in, and the number of open secondaries stays at 2.
    primary->client_gone();
    auto next = std::make_shared<EventStream>(ex);
    s.add_standalone(next);
    EXPECT_EQ(s.open_secondaries(), 2u);
    s.close();
    EXPECT_TRUE(next->is_ended());
    EXPECT_TRUE(second[2]->is_ended());
    // A closed session takes no further streams, and the caller learns it from the false result.
    EXPECT_FALSE(s.add_standalone(std::make_shared<EventStream>(ex)));
}

TEST(McpStreams, AResumedRequestStreamReplaysWhatFollowsTheEventId) {
    McpSession s("id", std::make_shared<NullHandler>(), {});
    // Opened first so that r1 gets number 1. It is held to the end of the test and gets no
    // messages.
    auto r0 = s.open_request_stream();
    auto r1 = s.open_request_stream();
    EXPECT_EQ(r1->number(), 1u);
    r1->add_message(R"({"a":1})");
    r1->add_message(R"({"a":2})");
    s.finish_request(r1);
    // The stream and the coroutine that reads it run on the same strand, so their work is never
    // done at the same time on two threads.
    rt::Executor strand = rt::asio::make_strand(rt::executor());
    auto into = std::make_shared<EventStream>(strand);
    // An event id is the event's number, a slash and the stream's number. The first message of r1
    // has the id 1/1 and the second 2/1, so resuming after 1/1 must replay only {"a":2}.
    ASSERT_TRUE(s.resume("1/1", into));
    auto frames = rt::block_on(
        [](std::shared_ptr<EventStream> st) -> rt::Task<std::vector<std::string>> {
            // Collects frames until next() yields nothing. The request was finished before the
            // resume, so the stream comes to its end after the replay. The stream is passed as a
            // parameter, which lets the coroutine frame hold its own reference.
            std::vector<std::string> out;
            while (auto f = co_await st->next(std::chrono::seconds(5))) out.push_back(*f);
            co_return out;
        }(into),
        strand);
    EXPECT_EQ(frames, std::vector<std::string>{"data: {\"a\":2}\nid: 2/1\n\n"});
    auto bad = std::make_shared<EventStream>(rt::executor());
    // An id that cannot be parsed is quoted in the reason. A well-formed id of a stream that was
    // not opened, 7 here, is refused as well.
    EXPECT_EQ(s.resume("abc", bad).error(), "Invalid event id: abc");
    EXPECT_FALSE(s.resume("0/7", bad));
    (void)r0;
}

// A session whose keeping of finished request streams runs on a clock the test moves.
struct ClockedSession {
    // A fixed starting point instead of the real time makes every run the same. It must be
    // declared before the session, whose clock reads it, because members are initialised in the
    // order of their declaration.
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    // The clock captures this, so a ClockedSession has to stay where it was built; a copy's
    // session would go on reading the time of the original.
    McpSession s{"id", std::make_shared<NullHandler>(),
                 McpStoreSettings{3000, std::chrono::seconds(60), 32, [this] { return t; }}};
    // Asks for a replay from event 0 into a stream that is thrown away. Asking does not use the
    // kept stream up, so tests may ask for the same number again after moving the clock.
    bool resumable(std::uint64_t number) {
        return static_cast<bool>(s.resume(fmt::format("0/{}", number), std::make_shared<EventStream>(rt::executor())));
    }
};

TEST(McpStreams, AFinishedRequestStreamIsKeptSixtySecondsFromItsOwnFinish) {
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    ClockedSession c;
    auto long_running = c.s.open_request_stream();  // 0: finishes last
    auto quick = c.s.open_request_stream();         // 1
    auto never = c.s.open_request_stream();         // 2: never finishes
    const auto t0 = c.t;
    c.s.finish_request(quick);
    c.s.finish_request(quick);  // a second finish changes nothing
    c.t = t0 + seconds(30);
    // Stream 0 was opened before stream 1 but finishes 30 seconds after it, so it must be kept
    // until 90 seconds. A purge that went by opening order or by number would get one of the two
    // wrong.
    c.s.finish_request(long_running);
    // Kept through the full 60 s, gone the moment after.
    c.t = t0 + seconds(60);
    EXPECT_TRUE(c.resumable(1));
    c.t = t0 + seconds(60) + nanoseconds(1);
    auto gone = std::make_shared<EventStream>(rt::executor());
    // The limit is exclusive: an age of exactly 60 seconds is still kept, one nanosecond more is
    // not. The reason names the stream's number, not the whole event id.
    EXPECT_EQ(c.s.resume("0/1", gone).error(), "Session error: no stream 1 to resume");
    EXPECT_TRUE(c.resumable(0));
    EXPECT_TRUE(c.resumable(2));
    // The stream opened first but finished later counts from its own finish.
    c.t = t0 + seconds(90);
    EXPECT_TRUE(c.resumable(0));
    c.t = t0 + seconds(90) + nanoseconds(1);
    EXPECT_FALSE(c.resumable(0));
    // A stream still running is never purged, however old.
    c.t = t0 + std::chrono::hours(5);
    EXPECT_TRUE(c.resumable(2));
    // Closing the session drops running streams too, although time alone does not.
    c.s.close();
    EXPECT_FALSE(c.resumable(2));
}

TEST(McpStreams, ARequestLooksOnlyAtTheKeptStreamsThatExpire) {
    using std::chrono::milliseconds;
    ClockedSession c;
    constexpr int kKept = 2000;
    const auto first = c.t;
    for (int i = 0; i < kKept; ++i) {
        // Stream i is opened and finished at first + i milliseconds, so streams 0 to 1999 expire
        // one after another in the order they finished. After the loop only 2 seconds have passed
        // and none has expired.
        c.s.finish_request(c.s.open_request_stream());
        c.t += milliseconds(1);
    }
    // With 2,000 streams kept and none expired, a request looks at one of them.
    auto before = c.s.purge_visits();
    // One look is enough because the oldest finish comes first: if that stream has not expired,
    // none behind it has. Looking through all 2,000 on each request would show here as a jump in
    // the counter.
    auto open = c.s.open_request_stream();
    EXPECT_LE(c.s.purge_visits() - before, 1u);
    before = c.s.purge_visits();
    EXPECT_TRUE(c.resumable(0));
    EXPECT_LE(c.s.purge_visits() - before, 1u);
    // The first 500 expire: the next request looks at those and one more, and only those are gone.
    c.t = first + std::chrono::seconds(60) + milliseconds(499) + std::chrono::microseconds(1);
    before = c.s.purge_visits();
    c.s.open_request_stream();
    // At this time stream 499 is 60 seconds and 1 microsecond old and stream 500 is 999
    // microseconds short of 60 seconds. The purge visits the 500 expired ones, 0 to 499, and stops
    // at the first that stays.
    EXPECT_EQ(c.s.purge_visits() - before, 501u);
    EXPECT_FALSE(c.resumable(499));
    EXPECT_TRUE(c.resumable(500));
    EXPECT_TRUE(c.resumable(kKept - 1));
    // This is number 2000, opened above and still running, so the purge has to leave it alone.
    EXPECT_TRUE(c.resumable(static_cast<std::uint64_t>(open->number())));
    before = c.s.purge_visits();
    // The 500 were removed and not just marked, so the next request does not pass over them again.
    c.s.open_request_stream();
    EXPECT_LE(c.s.purge_visits() - before, 1u);
}

TEST(McpCatalogue, EighteenToolsInNameOrderEachWithItsThreeMembers) {
    auto list = tools::list_result()["tools"];
    ASSERT_EQ(list.size(), 18u);
    EXPECT_EQ(list.front()["name"], "add_host");
    EXPECT_EQ(list.back()["name"], "update_terminal_label");
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].size(), 3u);
        if (i > 0) {
            // Strictly less, so the check covers two rules at once: the order and that no name
            // appears twice.
            EXPECT_LT(list[i - 1]["name"].get<std::string>(), list[i]["name"].get<std::string>());
        }
        EXPECT_EQ(list[i]["inputSchema"]["type"], "object");
        EXPECT_EQ(list[i]["inputSchema"]["$schema"], "https://json-schema.org/draft/2020-12/schema");
    }
    // Names are matched with their case, and an unknown one gives a null pointer, so a caller has
    // to check before it dereferences the result.
    EXPECT_EQ(tools::find("Send_Keys"), nullptr);
    ASSERT_NE(tools::find("send_keys"), nullptr);
    for (auto name : {"list_hosts", "list_terminals", "list_port_forwards", "list_tmux_sessions"})
        EXPECT_EQ(tools::input_schema(*tools::find(name)).size(), 3u) << name;
    // Comparing the two truth values checks both directions: add_host and update_host must have
    // "$defs", and no other tool may.
    for (const auto& t : tools::catalogue())
        EXPECT_EQ(tools::input_schema(t).contains("$defs"), t.name == "add_host" || t.name == "update_host") << t.name;
}

TEST(McpCatalogue, SchemasMarkNullablesDefaultsAndTheSharedStartupCommand) {
    const auto& rb = tools::input_schema(*tools::find("read_terminal_buffer"));
    EXPECT_EQ(rb["title"], "ReadTerminalBufferInput");
    EXPECT_EQ(rb["required"], json::Value::array({"session_id"}));
    // This is a copy, so erasing the description does not touch the catalogue's schema. Without
    // the description the rest can be compared as a whole, and its wording stays free to change.
    auto lines = rb["properties"]["lines"];
    lines.erase("description");
    EXPECT_EQ(lines,
              (json::Value{{"type", {"integer", "null"}}, {"format", "uint32"}, {"minimum", 0}, {"default", nullptr}}));
    const auto& add = tools::input_schema(*tools::find("add_host"));
    EXPECT_EQ(add["required"], json::Value::array({"label", "address"}));
    auto port = add["properties"]["port"];
    // The same range that decoding enforces: 65535 is the largest u16, and the decoding test below
    // sees 65536 refused.
    EXPECT_EQ(port["maximum"], 65535);
    EXPECT_EQ(port["type"], json::Value::array({"integer", "null"}));
    EXPECT_EQ(add["properties"]["startup_commands"]["items"], (json::Value{{"$ref", "#/$defs/McpStartupCommand"}}));
    const auto& cmd = add["$defs"]["McpStartupCommand"];
    EXPECT_EQ(cmd["required"], json::Value::array({"command"}));
    EXPECT_EQ(cmd["properties"]["name"]["default"], "");
    // The schema has to agree with the decoder: a command without a name gets "", while a missing
    // singleton stays out of the result, so no default may be promised for it.
    EXPECT_FALSE(cmd["properties"]["singleton"].contains("default"));
    const auto& tmux = tools::input_schema(*tools::find("create_tmux_session"));
    EXPECT_EQ(tmux["properties"].size(), 16u);
    EXPECT_EQ(tmux["properties"]["opencode_major"]["format"], "uint8");
    // A key that the schema does not declare is also dropped in decoding, as the last part of the
    // arguments test shows. The 16 properties are the 16 keys that it finds there.
    EXPECT_FALSE(tmux["properties"].contains("ovx_auth"));
}

TEST(McpArguments, DecodingKeepsEveryKeyDropsUndeclaredOnesAndRefusesBadValues) {
    const auto& add = *tools::find("add_host");
    // The undeclared "id" appears at both levels, in the host and in a command, and must vanish
    // from both. The three commands cover singleton left out, given as false and given as null.
    auto ok = tools::decode_arguments(add, {{"label", "web"},
                                            {"address", "10.0.0.1"},
                                            {"id", "x"},
                                            {"startup_commands",
                                             {{{"command", "ls"}, {"id", "row"}},
                                              {{"name", "n"}, {"command", "top"}, {"singleton", false}},
                                              {{"command", "w"}, {"singleton", nullptr}}}}});
    ASSERT_TRUE(ok) << ok.error();
    // Three declared keys were given, yet eight come out: declared keys the caller left out are
    // filled in, port as null. The front end can therefore read every key without asking whether
    // it is there.
    EXPECT_EQ(ok->size(), 8u);
    EXPECT_EQ((*ok)["port"], nullptr);
    // false is a value and is kept, whereas null counts as left out. The order of the commands is
    // unchanged.
    EXPECT_EQ((*ok)["startup_commands"], (json::Value{{{"name", ""}, {"command", "ls"}},
                                                      {{"name", "n"}, {"command", "top"}, {"singleton", false}},
                                                      {{"name", ""}, {"command", "w"}}}));
    struct Case {
        const char* tool;
        json::Value args;
        const char* error;
    };
    // Null arguments are taken like an empty object and fail on the first required field, whereas
    // an array is refused for its type. Numbers must be written as integers: 22.0 is refused
    // although it is whole. For the startup commands, a null name is an error although a missing
    // one is not.
    const std::vector<Case> bad = {
        {"add_host", json::Value(), "missing field `label`"},
        {"add_host",
         {{"label", "a"}, {"address", "b"}, {"port", 65536}},
         "invalid value: integer `65536`, expected u16"},
        {"add_host", {{"label", "a"}, {"address", "b"}, {"port", -1}}, "invalid value: integer `-1`, expected u16"},
        {"add_host",
         {{"label", "a"}, {"address", "b"}, {"port", 22.0}},
         "invalid type: floating point `22.0`, expected u16"},
        {"add_host",
         {{"label", "a"}, {"address", "b"}, {"startup_commands", {{{"name", "x"}}}}},
         "missing field `command`"},
        {"add_host",
         {{"label", "a"}, {"address", "b"}, {"startup_commands", {{{"name", nullptr}, {"command", "c"}}}}},
         "invalid type: null, expected a string"},
        {"update_host", json::Value::object(), "missing field `host_id`"},
        {"create_tmux_session",
         {{"name", "n"}, {"host_id", "h"}, {"opencode_major", 256}},
         "invalid value: integer `256`, expected u8"},
        {"read_terminal_buffer",
         {{"session_id", "s"}, {"lines", 200.0}},
         "invalid type: floating point `200.0`, expected u32"},
        {"send_keys", {{"session_id", "s"}, {"text", 5}}, "invalid type: integer `5`, expected a string"},
        {"list_hosts", json::Value::array(), "invalid type: sequence, expected struct ListHostsInput"},
    };
    for (const auto& c : bad) {
        // The result of find() is dereferenced unchecked, so a tool named in the table has to
        // exist in the catalogue.
        auto r = tools::decode_arguments(*tools::find(c.tool), c.args);
        ASSERT_FALSE(r) << c.tool << " " << c.args;
        EXPECT_EQ(r.error(), c.error) << c.tool << " " << c.args;
    }
    auto tmux = tools::decode_arguments(*tools::find("create_tmux_session"),
                                        {{"name", "n"}, {"host_id", "h"}, {"ovx_auth", true}, {"attach", false}});
    ASSERT_TRUE(tmux);
    // Two required keys and attach were given, and the result still has all 16 declared keys. The
    // false for attach must come through as false and not turn into the null of a key left out.
    EXPECT_EQ(tmux->size(), 16u);
    EXPECT_FALSE(tmux->contains("ovx_auth"));
    EXPECT_EQ((*tmux)["attach"], false);
}
