#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "core/runtime.hpp"
#include "directory_fixture.hpp"
#include "env/region_directory.hpp"
#include "support/https_server.hpp"
#include "utils/http_client.hpp"

using namespace std::chrono_literals;
using orv::ServiceEnvironment;
using orv::testing::HttpRequest;
using orv::testing::HttpResponse;
using orv::testing::HttpsServer;
namespace rd = orv::region_directory;
namespace rt = orv::rt;
namespace asio = boost::asio;

namespace {

constexpr auto P = ServiceEnvironment::primary;
constexpr auto S = ServiceEnvironment::secondary;

std::string error_of(const orv::Status& s) { return s ? std::string("ok") : s.error(); }

// The pad makes a valid document exactly `size` bytes long (white space after the value is allowed).
std::string padded(std::string doc, std::size_t size) {
    if (doc.size() < size) doc.append(size - doc.size(), ' ');
    return doc;
}

// One server that plays the default web origin of both environments; each environment's reply is set by
// the test.
class DirectoryFetch : public ::testing::Test {
protected:
    std::mutex m;
    HttpResponse primary_reply, secondary_reply;
    HttpsServer server{[this](const HttpRequest& r) { return reply(r); },
                       {"www.orvtest.localhost", "*.orvtest.localhost", "www.orvdev.localhost", "*.orvdev.localhost",
                        "www.orvtest.example"}};
    orv::ServiceSettings settings = with_server(
        orv::testing::test_settings(server.origin("www.orvtest.localhost"), server.origin("www.orvdev.localhost")));

    orv::ServiceSettings with_server(orv::ServiceSettings s) {
        s.ca_file = server.ca_file().string();
        primary_reply = HttpResponse::json(orv::testing::directory_doc(s, P, 1, 60, {"ams.orvtest.localhost"}).dump());
        secondary_reply = HttpResponse::json(orv::testing::directory_doc(s, S, 1, 60, {"ams.orvdev.localhost"}).dump());
        return s;
    }

    HttpResponse reply(const HttpRequest& r) {
        std::lock_guard l(m);
        if (r.target != "/api/region-directory") return HttpResponse{.status = 404};
        return r.host() == "www.orvdev.localhost" ? secondary_reply : primary_reply;
    }

    HttpResponse good_primary() const {
        return HttpResponse::json(orv::testing::directory_doc(settings, P, 1, 60, {"ams.orvtest.localhost"}).dump());
    }

    void set_primary(HttpResponse r) {
        std::lock_guard l(m);
        primary_reply = std::move(r);
    }

    std::shared_ptr<rd::Cache> make(rd::Limits limits = {1s, 1000ms}) { return rd::Cache::create(settings, limits); }
};

}  // namespace

TEST_F(DirectoryFetch, AcceptsADocumentAndSendsOnlyTheDirectoryHeaders) {
    auto cache = make();
    EXPECT_EQ(error_of(rt::block_on(cache->fetch_directory(P))), "ok");
    EXPECT_EQ(cache->trusted_regional_origin("ams.orvtest.localhost", P), "https://ams.orvtest.localhost");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/region-directory");
    EXPECT_EQ(r.host(), "www.orvtest.localhost");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), rd::user_agent());
    EXPECT_TRUE(
        std::regex_match(r.header("User-Agent"), std::regex(R"([A-Za-z]+/0\.4\.1437 [A-Za-z]+/2\.0 linux/x86_64)")))
        << r.header("User-Agent");
    for (const auto& [name, value] : r.headers) {
        std::string lower;
        for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(lower, "cookie");
        EXPECT_NE(lower.rfind("ov-", 0), 0u) << name;
    }
}

TEST_F(DirectoryFetch, RepliesThatAreRefused) {
    struct Case {
        const char* name;
        HttpResponse reply;
        const char* expected;
    };
    auto doc = orv::testing::directory_doc(settings, P).dump();
    auto moved = [&](unsigned status) {
        HttpResponse r = HttpResponse::json(doc, status);
        r.headers.emplace_back("Location", settings.primary_web_origin + "/api/region-directory-v2");
        return r;
    };
    auto big = [&](std::size_t size, bool chunked) {
        HttpResponse r = HttpResponse::json(padded(doc, size));
        r.chunked = chunked;
        return r;
    };
    auto cut = [&](std::size_t n) {
        HttpResponse r = HttpResponse::json(doc);
        r.cut_body_at = n;
        return r;
    };
    const Case cases[] = {
        {"moved permanently", moved(301), "directory response"},
        {"found", moved(302), "directory response"},
        {"server error", HttpResponse::json(doc, 500), "directory response"},
        {"no content", HttpResponse{.status = 204}, "directory response"},
        {"exactly 64 KiB, chunked", big(65536, true), "ok"},
        {"exactly 64 KiB, declared", big(65536, false), "ok"},
        {"one byte more, chunked", big(65537, true), "directory too large"},
        {"one byte more, declared", big(65537, false), "directory response"},
        {"empty body", HttpResponse::json(""), "invalid directory"},
        {"body cut short", cut(doc.size() / 2), "directory body"},
        {"wrong environment", HttpResponse::json(orv::testing::directory_doc(settings, S).dump()),
         "invalid directory envelope"},
    };
    for (const auto& c : cases) {
        set_primary(c.reply);
        server.clear_requests();
        auto cache = make();
        EXPECT_EQ(error_of(rt::block_on(cache->fetch_directory(P))), c.expected) << c.name;
        EXPECT_EQ(server.request_count(), 1u) << c.name;  // a redirect is never followed
    }
}

TEST_F(DirectoryFetch, TransportFailures) {
    // Nobody listens on the origin.
    auto closed = settings;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed.primary_web_origin = "https://www.orvtest.localhost:" + std::to_string(a.local_endpoint().port());
    }
    EXPECT_EQ(error_of(rt::block_on(rd::Cache::create(closed)->fetch_directory(P))), "directory transport");

    // The server's certificate is not trusted without the test CA.
    auto untrusted = settings;
    untrusted.ca_file.clear();
    EXPECT_EQ(error_of(rt::block_on(rd::Cache::create(untrusted)->fetch_directory(P))), "directory transport");

    // No reply within the request limit.
    auto slow = good_primary();
    slow.delay = 600ms;
    set_primary(slow);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(rt::block_on(make({5s, 200ms})->fetch_directory(P))), "directory transport");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 550ms);

    // An environment without an origin.
    EXPECT_EQ(error_of(rt::block_on(make()->fetch_directory(ServiceEnvironment::none))), "directory transport");
}

TEST_F(DirectoryFetch, ResolveOverridesReachTheServerUnderAnyName) {
    auto s = settings;
    s.primary_domain = "orvtest.example";
    s.primary_web_origin = server.origin("www.orvtest.example");
    s.resolve = {"www.orvtest.example:" + std::to_string(server.port()) + ":127.0.0.1"};
    set_primary(HttpResponse::json(orv::testing::directory_doc(s, P, 1, 60, {"ams.orvtest.example"}).dump()));
    auto cache = rd::Cache::create(s);
    EXPECT_EQ(error_of(rt::block_on(cache->fetch_directory(P))), "ok");
    EXPECT_TRUE(cache->trusted_regional_origin("ams.orvtest.example", P));
}

// The test transport settings that carry the program to the stand-in service reach the directory client
// too: the real host name on the wire, the connection to loopback, the extra CA beside the system ones.
TEST_F(DirectoryFetch, TestTransportSettingsReachTheServer) {
    auto s = settings;
    s.primary_domain = "orvtest.example";
    s.primary_web_origin = server.origin("www.orvtest.example");
    s.ca_file.clear();
    set_primary(HttpResponse::json(orv::testing::directory_doc(s, P, 1, 60, {"ams.orvtest.example"}).dump()));
    auto cache = rd::Cache::create(s);
    EXPECT_EQ(error_of(rt::block_on(cache->fetch_directory(P))), "directory transport");

    auto before = orv::transport_overrides();
    orv::set_transport_overrides(
        {{"www.orvtest.example:" + std::to_string(server.port()) + ":127.0.0.1:" + std::to_string(server.port())},
         server.ca_file().string()});
    auto fetched = rt::block_on(cache->fetch_directory(P));
    orv::set_transport_overrides(before);
    EXPECT_EQ(error_of(fetched), "ok");
    EXPECT_TRUE(cache->trusted_regional_origin("ams.orvtest.example", P));
}

TEST_F(DirectoryFetch, RefreshReportsSuccessOnlyForAStoredDocument) {
    auto cache = make();
    EXPECT_TRUE(rt::block_on(cache->fetch_with_timeout(P)));
    EXPECT_TRUE(rt::block_on(cache->fetch_with_timeout(S)));
    EXPECT_TRUE(cache->trusted_regional_origin("ams.orvdev.localhost", S));
    EXPECT_FALSE(cache->trusted_regional_origin("ams.orvdev.localhost", P));
    EXPECT_EQ(server.requests().back().host(), "www.orvdev.localhost");

    // The same revision again is stored (renewing the expiry); a lower one is not.
    EXPECT_TRUE(rt::block_on(cache->fetch_with_timeout(P)));
    set_primary(HttpResponse::json(orv::testing::directory_doc(settings, P, 5).dump()));
    EXPECT_TRUE(rt::block_on(cache->fetch_with_timeout(P)));
    set_primary(HttpResponse::json(orv::testing::directory_doc(settings, P, 4, 60, {"x.orvtest.localhost"}).dump()));
    EXPECT_FALSE(rt::block_on(cache->fetch_with_timeout(P)));
    EXPECT_FALSE(cache->trusted_regional_origin("x.orvtest.localhost", P));

    set_primary(HttpResponse{.status = 500});
    EXPECT_FALSE(rt::block_on(cache->fetch_with_timeout(P)));
    EXPECT_EQ(cache->slot(P)->revision, 5u);  // a failed refresh leaves the slot as it was

    auto before = server.request_count();
    EXPECT_FALSE(rt::block_on(cache->fetch_with_timeout(ServiceEnvironment::none)));
    EXPECT_EQ(server.request_count(), before);
}

TEST_F(DirectoryFetch, ARefreshThatRunsOutOfTimeIsAbandoned) {
    // The limit leaves a whole fetch time on a loaded machine; the reply comes far later.
    auto slow = good_primary();
    slow.delay = 3000ms;
    set_primary(slow);
    auto cache = make({1000ms, 10000ms});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rt::block_on(cache->fetch_with_timeout(P)));
    // Well before the reply: the limit ended the wait, not the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    // The late reply reaches the abandoned request and is not stored; its read ends right after the write.
    ASSERT_TRUE(server.wait_for_replies(1, 20s));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(cache->slot(P).has_value());
    // The gate is open again: the next refresh goes out and stores its reply.
    set_primary(good_primary());
    EXPECT_TRUE(rt::block_on(cache->fetch_with_timeout(P)));
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(DirectoryFetch, ConcurrentResolvesShareOneFetch) {
    auto slow = HttpResponse::json(
        orv::testing::directory_doc(settings, P, 1, 60, {"ams.orvtest.localhost", "fra.orvtest.localhost"}).dump());
    slow.delay = 300ms;
    set_primary(slow);
    auto cache = make();
    auto both = [&]() -> rt::Task<std::tuple<std::optional<std::string>, std::optional<std::string>>> {
        using namespace asio::experimental::awaitable_operators;
        co_return co_await (cache->resolve_origin("ams.orvtest.localhost", P) &&
                            cache->resolve_origin("fra.orvtest.localhost", P));
    };
    auto [a, b] = rt::block_on(both());
    EXPECT_EQ(a, "https://ams.orvtest.localhost");
    EXPECT_EQ(b, "https://fra.orvtest.localhost");
    EXPECT_EQ(server.request_count(), 1u);

    // Listed now: answered from the cache.
    EXPECT_EQ(rt::block_on(cache->resolve_origin("fra.orvtest.localhost", P)), "https://fra.orvtest.localhost");
    EXPECT_EQ(server.request_count(), 1u);
    // Well-formed but unlisted: one more fetch, then no answer.
    EXPECT_FALSE(rt::block_on(cache->resolve_origin("lon.orvtest.localhost", P)));
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(DirectoryFetch, ABusyGateWaitsAndReportsFalseWithoutFetching) {
    auto slow = good_primary();
    slow.delay = 300ms;
    set_primary(slow);
    auto cache = make();
    auto both = [&]() -> rt::Task<std::tuple<bool, bool>> {
        using namespace asio::experimental::awaitable_operators;
        co_return co_await (cache->fetch_with_timeout(P) && cache->fetch_with_timeout(P));
    };
    auto [first, second] = rt::block_on(both());
    EXPECT_NE(first, second);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(cache->trusted_regional_origin("ams.orvtest.localhost", P));
}

TEST_F(DirectoryFetch, RefreshesOfTheTwoEnvironmentsDoNotWaitOnEachOther) {
    auto slow = good_primary();
    slow.delay = 800ms;
    set_primary(slow);
    auto cache = make({2s, 2000ms});
    auto run = [&]() -> rt::Task<std::pair<bool, std::chrono::steady_clock::duration>> {
        using namespace asio::experimental::awaitable_operators;
        auto t0 = std::chrono::steady_clock::now();
        auto secondary = [&]() -> rt::Task<std::chrono::steady_clock::duration> {
            co_await rt::sleep(50ms);
            bool ok = co_await cache->fetch_with_timeout(S);
            EXPECT_TRUE(ok);
            co_return std::chrono::steady_clock::now() - t0;
        };
        auto [primary_ok, secondary_done] = co_await (cache->fetch_with_timeout(P) && secondary());
        co_return std::pair{primary_ok, secondary_done};
    };
    auto [primary_ok, secondary_done] = rt::block_on(run());
    EXPECT_TRUE(primary_ok);
    EXPECT_LT(secondary_done, 700ms);
}

TEST_F(DirectoryFetch, HostsOfRefusedShapesNeverFetch) {
    auto cache = make();
    const std::pair<std::string, ServiceEnvironment> hosts[] = {
        {"AMS.orvtest.localhost", P},
        {"www.orvtest.localhost", P},
        {std::string(64, 'a') + ".orvtest.localhost", P},
        {"-ams.orvtest.localhost", P},
        {"ams-.orvtest.localhost", P},
        {"a.b.orvtest.localhost", P},
        {"orvtest.localhost", P},
        {"ams.orvdev.localhost", P},
        {"ams.orvtest.localhost", ServiceEnvironment::none},
        {"evil.example", P},
    };
    for (const auto& [host, env] : hosts) EXPECT_FALSE(rt::block_on(cache->resolve_origin(host, env))) << host;
    // Tenant hosts answer at once.
    EXPECT_EQ(rt::block_on(cache->resolve_origin("us.orvtest.localhost", P)), "https://us.orvtest.localhost");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DirectoryFetch, ExpiredHostsAreResolvedAgainThroughARefresh) {
    set_primary(HttpResponse::json(orv::testing::directory_doc(settings, P, 2, 1, {"ams.orvtest.localhost"}).dump()));
    auto cache = make();
    EXPECT_TRUE(rt::block_on(cache->resolve_origin("ams.orvtest.localhost", P)));
    std::this_thread::sleep_for(1050ms);
    EXPECT_FALSE(cache->trusted_regional_origin("ams.orvtest.localhost", P));
    EXPECT_TRUE(rt::block_on(cache->resolve_origin("ams.orvtest.localhost", P)));
    EXPECT_EQ(server.request_count(), 2u);
}

// The limit of a refresh is itself the contract: five seconds.
TEST_F(DirectoryFetch, TheDefaultRefreshLimitIsFiveSeconds) {
    auto slow = good_primary();
    slow.delay = 7s;
    set_primary(slow);
    auto cache = rd::Cache::create(settings);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rt::block_on(cache->fetch_with_timeout(P)));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 6s);
}
