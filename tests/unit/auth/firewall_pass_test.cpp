#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "auth_fixture.hpp"
#include "utils/firewall_pass.hpp"

namespace {

using namespace orv;
using namespace orv::testing;
using native_waf::PassCache;

struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    PassCache::Clock fn() {
        return [this] { return now; };
    }
};

native_waf::PassKey key(int n) { return native_waf::pass_key("https://" + www(), "session_id=s" + std::to_string(n)); }

TEST(PassCache, TokensLive240SecondsAndFailures15) {
    FakeClock clock;
    PassCache cache({}, clock.fn());
    EXPECT_FALSE(cache.cached_pass(key(1)).cached);
    EXPECT_EQ(cache.store_pass(key(1), "tok"), "tok");
    clock.now += std::chrono::seconds(239);
    EXPECT_EQ(cache.cached_pass(key(1)).token, "tok");
    clock.now += std::chrono::seconds(1);
    EXPECT_FALSE(cache.cached_pass(key(1)).cached);

    cache.store_pass(key(2), std::nullopt);
    auto failed = cache.cached_pass(key(2));
    EXPECT_TRUE(failed.cached);
    EXPECT_FALSE(failed.token);
    clock.now += std::chrono::seconds(15);
    EXPECT_FALSE(cache.cached_pass(key(2)).cached);
}

TEST(PassCache, AFailureNeverReplacesALiveTokenButRestartsAnEarlierFailure) {
    FakeClock clock;
    PassCache cache({}, clock.fn());
    cache.store_pass(key(1), "good");
    clock.now += std::chrono::seconds(100);
    EXPECT_EQ(cache.store_pass(key(1), std::nullopt), "good");
    clock.now += std::chrono::seconds(139);
    EXPECT_EQ(cache.cached_pass(key(1)).token, "good") << "the token keeps its own expiry";

    cache.store_pass(key(2), std::nullopt);
    clock.now += std::chrono::seconds(10);
    cache.store_pass(key(2), std::nullopt);
    clock.now += std::chrono::seconds(10);
    EXPECT_TRUE(cache.cached_pass(key(2)).cached) << "the second failure restarted the 15 s";
}

TEST(PassCache, SixteenEntriesAtMostThenEmptiedForANewKey) {
    PassCache cache;
    for (int i = 0; i < 16; ++i) cache.store_pass(key(i), "t" + std::to_string(i));
    EXPECT_EQ(cache.size(), 16u);
    cache.store_pass(key(3), "again");
    EXPECT_EQ(cache.size(), 16u) << "an existing key keeps the others";
    cache.store_pass(key(99), "new");
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.cached_pass(key(99)).token, "new");
}

TEST(PassKey, DependsOnOriginAndWholeCookieButNotOnTheDefaultPort) {
    EXPECT_EQ(native_waf::pass_key(http::origin_of("https://" + www() + ":443/api/a"), "session_id=1"),
              native_waf::pass_key(http::origin_of("https://" + www() + "/api/b"), "session_id=1"));
    EXPECT_NE(native_waf::pass_key("https://" + www(), "session_id=1"),
              native_waf::pass_key("https://" + www(), "session_id=1; x=2"));
}

TEST(PassToken, Form) {
    struct Case {
        std::string token;
        bool ok;
    } cases[] = {
        {pass_token(), true},
        {"1234567890-" + std::string(42, 'A'), false},
        {"123456789a-" + std::string(43, 'A'), false},
        {"1234567890-" + std::string(42, 'A') + "+", false},
        {"1234567890-" + std::string(42, 'A') + "/", false},
        {"1234567890_" + std::string(43, 'A'), false},
        {"1234567890-" + std::string(21, '-') + std::string(22, '_'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(native_waf::is_pass_token(c.token), c.ok) << c.token;
}

TEST(SessionIdFromCookie, FirstMatchAnywhere) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> id;
    } cases[] = {
        {"session_id=abc; Path=/", "abc"},
        {"session_id=a,b", "a"},
        {"session_id=;", std::nullopt},
        {"x_session_id=zzz; session_id=abc", "zzz"},
        {"session_id=; session_id=later", "later"},
        {"other=1", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(native_waf::session_id_from_cookie(c.text), c.id) << c.text.value_or("<none>");
}

TEST(RegionalSessionError, MovesOntoATrustedOriginOnly) {
    ApiContext ctx;
    EXPECT_EQ(native_waf::regional_session_error(ctx, web_origin() + "/api/x?y=1"), web_origin() + "/api/x?y=1");
    ctx.api_origin = "https://" + tenant_host();
    EXPECT_EQ(native_waf::regional_session_error(ctx, web_origin() + "/api/x?y=1#f"),
              "https://" + tenant_host() + "/api/x?y=1#f");
    ctx.api_origin = "https://" + host_in("never-listed");
    EXPECT_EQ(native_waf::regional_session_error(ctx, web_origin() + "/api/x"), "regional-session-paused:");
}

TEST(RedirectPolicy, KeepsCredentialedAndRegionalTrafficOnItsOrigin) {
    using A = http::RedirectAction;
    std::string api = web_origin() + "/api/x";
    struct Case {
        bool on;
        std::string first, target;
        A action;
    } cases[] = {
        {true, api, "https://other.example.net/api/x", A::Stop},
        {false, api, "https://other.example.net/api/x", A::Follow},
        {true, api, web_origin() + "/api/y", A::Follow},
        {true, "https://other.example.net/a", web_origin() + "/api/y", A::Stop},
        {false, "https://other.example.net/a", web_origin() + "/api/y", A::Follow},
        {false, "https://other.example.net/a", "https://" + host_in("zz") + "/x", A::Stop},
        {false, "https://" + host_in("zz") + "/a", "https://other.example.net/x", A::Stop},
        {true, "https://other.example.net/a", "https://other.example.net/b", A::Follow},
        {true, web_origin() + "/page", "https://other.example.net/b", A::Follow},
    };
    for (const auto& c : cases)
        EXPECT_EQ(native_waf::redirect_policy(c.on, {c.first}, c.target).action, c.action)
            << c.first << " -> " << c.target;
    std::vector<std::string> nine(9, "https://other.example.net/a");
    EXPECT_EQ(native_waf::redirect_policy(false, nine, "https://other.example.net/b").action, A::Follow);
    std::vector<std::string> ten(10, "https://other.example.net/a");
    auto d = native_waf::redirect_policy(false, ten, "https://other.example.net/b");
    EXPECT_EQ(d.action, A::Fail);
    EXPECT_EQ(d.error, "too many redirects");
}

TEST(PassEligible, Rules) {
    EXPECT_TRUE(native_waf::pass_eligible(web_origin() + "/api/is_login"));
    EXPECT_TRUE(native_waf::pass_eligible("https://" + www() + ":443/api/x"));
    EXPECT_TRUE(native_waf::pass_eligible("https://www." + secondary_domain() + "/api/x"));
    EXPECT_TRUE(native_waf::pass_eligible("https://" + tenant_host() + "/api/x"));
    EXPECT_FALSE(native_waf::pass_eligible(web_origin() + "/page"));
    EXPECT_FALSE(native_waf::pass_eligible("http://" + www() + "/api/x"));
    EXPECT_FALSE(native_waf::pass_eligible("https://" + www() + ":8443/api/x"));
    EXPECT_FALSE(native_waf::pass_eligible("https://u:p@" + www() + "/api/x"));
    EXPECT_FALSE(native_waf::pass_eligible("https://" + host_in("never-listed") + "/api/x"));
    EXPECT_FALSE(native_waf::pass_eligible("https://other.example.net/api/x"));
}

// ---- the layer against a live server ----

struct PassLayer : ::testing::Test {
    std::atomic<int> pass_fetches{0};
    std::string token = pass_token('B');
    int pass_status = 200;
    // The pass reply's body when set (a 204 needs an empty one: the server cannot send a body with it).
    std::optional<std::string> pass_body;
    ServiceServer server{[this](const HttpRequest& r) {
        if (r.target == "/api/native-waf/pass") {
            ++pass_fetches;
            HttpResponse out = pass_reply(token);
            out.status = static_cast<unsigned>(pass_status);
            if (pass_body) out.body = *pass_body;
            return out;
        }
        return HttpResponse::json("{}");
    }};
    std::shared_ptr<HttpClient> client = auth_service::build_http_client(std::chrono::seconds(5)).value();

    Result<http::Reply> send(std::string url, http::Headers headers) {
        return run(native_waf::native_waf_pass(client, http::Request{"GET", std::move(url), std::move(headers)}));
    }
    std::string pass_header_of_last() {
        auto reqs = server->requests();
        return reqs.empty() ? std::string() : reqs.back().header("x-orvantix-native-pass");
    }
};

TEST_F(PassLayer, OnePassPerOriginAndCookieWithinItsLifetime) {
    ASSERT_TRUE(send(web_origin() + "/api/a", {{"Cookie", "session_id=one"}}));
    EXPECT_EQ(pass_header_of_last(), token);
    ASSERT_TRUE(send(web_origin() + "/api/b", {{"Cookie", "session_id=one"}}));
    EXPECT_EQ(pass_header_of_last(), token);
    EXPECT_EQ(pass_fetches.load(), 1);
    auto fetch = server.requests_to("/api/native-waf/pass").front();
    EXPECT_EQ(fetch.method, "POST");
    EXPECT_EQ(fetch.header("cookie"), "session_id=one");
    EXPECT_FALSE(fetch.header("user-agent").empty());
    EXPECT_EQ(fetch.header("x-orvantix-native-pass"), "") << "the pass request itself carries no pass";

    ASSERT_TRUE(send(web_origin() + "/api/c", {{"Cookie", "session_id=two"}}));
    EXPECT_EQ(pass_fetches.load(), 2) << "another session is another key";
}

TEST_F(PassLayer, NoPassWithoutASessionPieceAndACallersPassIsRemoved) {
    ASSERT_TRUE(send(web_origin() + "/api/a", {{"x-orvantix-native-pass", "forged"}}));
    EXPECT_EQ(pass_header_of_last(), "");
    ASSERT_TRUE(send(web_origin() + "/api/a", {{"Cookie", "x_session_id=abc"}}));
    EXPECT_EQ(pass_header_of_last(), "") << "contains the text but no piece begins with it";
    ASSERT_TRUE(send(web_origin() + "/api/a", {{"Cookie", "theme=dark; session_id=abc"}}));
    EXPECT_EQ(pass_header_of_last(), token);
    ASSERT_TRUE(send(web_origin() + "/page", {{"Cookie", "session_id=abc"}}));
    EXPECT_EQ(pass_header_of_last(), "") << "not an API path";
}

TEST_F(PassLayer, ABadPassReplyMeansNoPassForFifteenSeconds) {
    struct Case {
        int status;
        std::string body;
    } cases[] = {
        {200, R"({"data":{"token":"1234567890-short"}})"},
        {204, ""},
        {200, R"({"data":{"token":")" + pass_token() + R"(","pad":")" + std::string(5000, 'x') + "\"}}"},
        {500, R"({"data":{"token":")" + pass_token() + "\"}}"},
    };
    int n = 0;
    for (const auto& c : cases) {
        pass_status = c.status;
        pass_body = c.body;
        auto cookie = "session_id=bad" + std::to_string(n++);
        int before = pass_fetches.load();
        ASSERT_TRUE(send(web_origin() + "/api/a", {{"Cookie", cookie}}));
        EXPECT_EQ(pass_header_of_last(), "") << c.status << " " << c.body.substr(0, 40);
        ASSERT_TRUE(send(web_origin() + "/api/a", {{"Cookie", cookie}}));
        EXPECT_EQ(pass_fetches.load(), before + 1) << "a failed fetch is remembered";
    }
}

TEST_F(PassLayer, TheSwitchTurnsThePassOffButNotTheRegionalGate) {
    ::setenv("ORVTERMINAL_NATIVE_WAF", "0", 1);
    auto off = send(web_origin() + "/api/a", {{"Cookie", "session_id=sw"}});
    auto gated = send("https://" + host_in("zz") + "/api/a", {{"Cookie", "session_id=sw"}});
    ::setenv("ORVTERMINAL_NATIVE_WAF", "false", 1);
    auto on = send(web_origin() + "/api/a", {{"Cookie", "session_id=sw"}});
    ::unsetenv("ORVTERMINAL_NATIVE_WAF");
    ASSERT_TRUE(off);
    ASSERT_TRUE(on);
    EXPECT_EQ(pass_fetches.load(), 1);
    ASSERT_FALSE(gated);
    EXPECT_NE(gated.error().find("regional-session-paused:"), std::string::npos);
}

TEST_F(PassLayer, RegionalGateRefusesCredentialedRequestsToUnvouchedHosts) {
    auto r = send("https://" + host_in("zz") + "/api/a", {{"Authorization", "Bearer t"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("regional-session-paused:"), std::string::npos);
    EXPECT_TRUE(send("https://" + host_in("zz") + "/api/a", {}).has_value()) << "no credentials, no gate";
    auto http_tenant = send("http://" + tenant_host() + "/api/a", {{"Cookie", "session_id=1"}});
    ASSERT_FALSE(http_tenant);
    EXPECT_NE(http_tenant.error().find("regional-session-paused:"), std::string::npos);
    EXPECT_TRUE(send("https://" + tenant_host() + "/api/a", {{"Cookie", "session_id=1"}}).has_value());
    auto paused = send("regional-session-paused:", {{"Cookie", "session_id=1"}});
    ASSERT_FALSE(paused);
    EXPECT_NE(paused.error().find("regional-session-paused:"), std::string::npos);
    EXPECT_EQ(server->request_count(), 3u) << "nothing refused reached the network";
}

}  // namespace
