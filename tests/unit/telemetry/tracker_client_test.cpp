// The tracking client against a loopback HTTPS server: when batches go, what they hold, what each answer
// logs, and that nothing the caller does waits on the endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json.hpp"
#include "services/telemetry/tracker_client.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "utils/http_client.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using ovx_track::Tracker;
using ovx_track::TrackerConfig;
using Batches = std::vector<std::vector<std::string>>;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class TrackerClient : public ::testing::Test {
protected:
    TrackerClient() {
        TransportOverrides o;
        o.extra_ca_file = server.ca_file().string();
        set_transport_overrides(std::move(o));
    }
    ~TrackerClient() override { set_transport_overrides({}); }

    // A config against the server whose timer does not tick during a test unless asked to.
    TrackerConfig config(std::uint64_t batch = 20, std::uint64_t max_queue = 500) {
        TrackerConfig c;
        c.endpoint = server.origin("localhost") + "/api/tracking/events";
        c.headers = {{"User-Agent", "orv-test"}, {"OV-Channel", "linux"}};
        c.batch_size = batch;
        c.max_queue_size = max_queue;
        c.flush_interval_ms = 600000;
        return c;
    }

    // A tracker past its first tick, which comes as soon as its worker starts.
    static Tracker started(TrackerConfig c) {
        auto t = Tracker::create(std::move(c));
        std::this_thread::sleep_for(100ms);
        return t;
    }

    static void track_n(const Tracker& t, int from, int to) {
        for (int i = from; i < to; ++i) t.track("orv_terminal", "e" + std::to_string(i), std::nullopt);
    }

    // The event names of each POST received, in order.
    std::vector<std::vector<std::string>> batches() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : server.requests()) {
            std::vector<std::string> names;
            const auto body = json::Value::parse(r.body);
            for (const auto& e : body["events"]) names.push_back(e["event_name"]);
            out.push_back(std::move(names));
        }
        return out;
    }

    static std::vector<std::string> names(int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i) out.push_back("e" + std::to_string(i));
        return out;
    }

    HttpsServer server{[](const HttpRequest&) { return HttpResponse::json(R"({"accepted":1,"dropped":0})"); }};
};

TEST(TrackerTime, Rfc3339InUtcWithTheFewestFractionDigits) {
    using namespace std::chrono;
    const auto base = sys_days{2026y / 3 / 4} + 5h + 6min + 7s;
    const std::pair<system_clock::time_point, std::string> cases[] = {
        {base, "2026-03-04T05:06:07+00:00"},
        {base + 120ms, "2026-03-04T05:06:07.120+00:00"},
        {base + 1us, "2026-03-04T05:06:07.000001+00:00"},
        {time_point_cast<system_clock::duration>(base + 123456789ns), "2026-03-04T05:06:07.123456789+00:00"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(ovx_track::rfc3339_utc(t), text);
}

TEST_F(TrackerClient, TheBatchSizeSendsAtOnceInOrderWithTheHeadersAndTheEventShape) {
    auto t = started(config());
    track_n(t, 0, 19);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.request_count(), 0u);
    track_n(t, 19, 20);
    ASSERT_TRUE(eventually([&] { return server.request_count() == 1; }));
    EXPECT_EQ(batches(), Batches{names(0, 20)});

    const auto r = server.requests().front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/tracking/events");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "orv-test");
    EXPECT_EQ(r.header("OV-Channel"), "linux");
    // product, event_name, event_time and nothing else, in that order.
    const auto first = r.body.substr(0, r.body.find('}') + 1);
    EXPECT_TRUE(first.starts_with(R"({"events":[{"product":"orv_terminal","event_name":"e0","event_time":")")) << first;
    EXPECT_EQ(first.find("platform"), std::string::npos);
    EXPECT_EQ(first.find("properties"), std::string::npos);
}

TEST_F(TrackerClient, ABatchSizeAboveFiftyActsAsFiftyAndPropertiesTravel) {
    auto t = started(config(100));
    t.track("orv_terminal", "first", json::Value{{"kind", "local"}});
    track_n(t, 1, 50);
    ASSERT_TRUE(eventually([&] { return server.request_count() == 1; }));
    auto body = json::Value::parse(server.requests().front().body);
    ASSERT_EQ(body["events"].size(), 50u);
    EXPECT_EQ(body["events"][0]["properties"], (json::Value{{"kind", "local"}}));
}

TEST_F(TrackerClient, AFullQueueDropsTheOldestAndSaysHowMany) {
    LogCapture logs;
    auto t = started(config(20, 10));
    track_n(t, 0, 11);
    ASSERT_TRUE(eventually([&] { return logs.contains("tracking queue full, dropped 1 oldest events"); }));
    EXPECT_EQ(server.request_count(), 0u);
    t.request_flush();
    ASSERT_TRUE(eventually([&] { return server.request_count() == 1; }));
    EXPECT_EQ(batches(), Batches{names(1, 11)});
}

TEST_F(TrackerClient, EachAnswerIsLoggedAndItsEventsAreGone) {
    const std::pair<HttpResponse, std::string> cases[] = {
        {HttpResponse::json("{}", 500), "WARN tracking flush failed status:500"},
        {HttpResponse::json(R"({"accepted":3,"dropped":1})"), "DEBUG flush ok accepted:3 dropped:1"},
        {HttpResponse::json("[3,1]"), "DEBUG flush ok accepted:3 dropped:1"},
        {HttpResponse::json(""), "WARN failed to parse tracking response: "},
        {HttpResponse::json(R"({"accepted":3})"), "WARN failed to parse tracking response: "},
    };
    for (const auto& [reply, line] : cases) {
        SCOPED_TRACE(line);
        LogCapture logs;
        server.clear_requests();
        server.set_handler([reply = reply](const HttpRequest&) { return reply; });
        auto t = started(config());
        track_n(t, 0, 2);
        t.request_flush();
        ASSERT_TRUE(eventually([&] { return logs.contains(line); }));
        t.request_flush();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(server.request_count(), 1u);
    }
}

TEST_F(TrackerClient, ShutdownPausesBrieflyAndTheWorkerSendsWhatItHeld) {
    auto t = started(config());
    track_n(t, 0, 5);
    const auto start = std::chrono::steady_clock::now();
    rt::block_on(Tracker::shutdown(std::move(t)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 1s);
    ASSERT_TRUE(eventually([&] { return server.request_count() == 1; }));
    EXPECT_EQ(batches(), Batches{names(0, 5)});
}

TEST_F(TrackerClient, TheTimerSendsWhatIsQueuedAndAnEmptyQueueSendsNothing) {
    auto c = config();
    c.flush_interval_ms = 200;
    auto t = Tracker::create(c);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server.request_count(), 0u);
    track_n(t, 0, 3);
    ASSERT_TRUE(eventually([&] { return server.request_count() == 1; }, 2s));
    EXPECT_EQ(batches(), Batches{names(0, 3)});
}

// A hung endpoint holds neither the callers nor the tracker for ever: each POST has its limit.
TEST_F(TrackerClient, AHungEndpointNeverHoldsTheCallerAndTheRequestGivesUp) {
    LogCapture logs;
    server.set_handler([](const HttpRequest&) {
        HttpResponse r = HttpResponse::json("{}");
        r.delay = 5s;
        return r;
    });
    auto c = config(1, 5);
    c.request_timeout = 300ms;
    auto t = Tracker::create(c);
    const auto start = std::chrono::steady_clock::now();
    track_n(t, 0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    ASSERT_TRUE(eventually([&] { return logs.contains("WARN tracking flush error: "); }, 3s));
    EXPECT_TRUE(eventually([&] { return logs.contains("WARN tracking queue full, dropped "); }, 3s));
    // The bounded queue leaves a few posts, each ended by its limit; the worker is idle before the test ends.
    rt::block_on(Tracker::shutdown(std::move(t)));
    auto errors = [&] {
        std::size_t n = 0;
        for (const auto& line : logs.lines()) n += line.starts_with("WARN tracking flush error: ") ? 1 : 0;
        return n;
    };
    for (auto seen = errors();; seen = errors()) {
        std::this_thread::sleep_for(1s);
        if (errors() == seen) break;
    }
    EXPECT_LE(errors(), 10u);
}

}  // namespace
}  // namespace orv::testing
