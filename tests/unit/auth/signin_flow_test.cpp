// The browser sign-in against a scripted web service: start, deep link, exchange, check and completion.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "auth_fixture.hpp"
#include "services/auth/auth_login.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

// Plays the web service for the sign-in tests. A test changes the bodies, the account or the
// exchange function, and handle picks the reply by the start of the request target, with 404 for
// anything it does not know.
struct Service {
    // Held for the whole of handle, including the call to exchange, so an exchange function must
    // not lock it again.
    std::mutex m;
    std::string start_body = R"({"status":0,"redirect_url":"/signin?x=1"})";
    std::string temp = "tmp-1";
    // By default the exchange succeeds and hands out perm-1 as a cookie, which differs from the
    // temporary id so that tests can tell which of the two a request carried.
    std::function<HttpResponse(const HttpRequest&)> exchange = [](const HttpRequest&) {
        HttpResponse r = HttpResponse::json(R"({"status":0})");
        r.headers.emplace_back("Set-Cookie", "session_id=perm-1; Path=/; HttpOnly");
        return r;
    };
    std::string account = "acct-9";
    HttpResponse handle(const HttpRequest& r) {
        std::lock_guard l(m);
        if (r.target == "/api/native-waf/pass") return pass_reply();
        // Both start paths share one reply, and it sets the temporary session cookie that the
        // later code exchange has to send back.
        if (r.target.starts_with("/api/app_login") || r.target.starts_with("/api/login")) {
            auto out = HttpResponse::json(start_body);
            out.headers.emplace_back("Set-Cookie", "session_id=" + temp + "; Path=/");
            return out;
        }
        if (r.target.starts_with("/api/auth") || r.target.starts_with("/api/app_auth")) return exchange(r);
        // Compared in full, unlike the prefixes above, so a check request with a query would get
        // the 404 reply.
        if (r.target == "/api/is_login")
            return HttpResponse::json(R"({"data":{"is_login":true,"tarsel_id":")" + account +
                                      R"(","tarsel_email":"dev@example.test","tarsel_name":"Dev"}})");
        return HttpResponse::json("{}", 404);
    }
};

// Drives one sign-in in steps: start opens an attempt, wait begins listening for its callback in
// the background, a deep link delivers the callback, and finish collects the outcome. The attempt
// and the URL opener belong to auth_login and not to the fixture, so they have to be put back
// after each test.
struct SignIn : ::testing::Test {
    Service svc;
    // Declared after svc because its handler uses svc; members are destroyed in reverse order, so
    // the server goes first and cannot call into a dead object.
    ServiceServer server{[this](const HttpRequest& r) { return svc.handle(r); }};
    // Held by pointer so that a test can swap in a new application midway or one with other
    // timings.
    std::unique_ptr<AppFixture> fx = make_fixture();
    std::vector<std::string> opened;

    static std::unique_ptr<AppFixture> make_fixture(AuthTimings t = {}) {
        // Overrides whatever wait the caller passed, so a test that needs a shorter one must build
        // the AppFixture itself. Five seconds also stays below the ten that finish allows.
        t.login_wait = 5s;
        return std::make_unique<AppFixture>(t);
    }
    void SetUp() override {
        // Records the addresses instead of opening a browser, which lets tests read them or assert
        // that none was opened.
        auth_login::set_url_opener([this](const std::string& url) {
            opened.push_back(url);
            return Status{};
        });
    }
    void TearDown() override {
        // An attempt left open would carry over into the next test, and the opener holds a pointer
        // to this fixture, so both are cleared before it is destroyed.
        auth_login::cancel_attempt();
        auth_login::set_url_opener({});
    }

    Result<std::string> start(std::string provider = "google") {
        return run(auth_login::login_start(fx->app, std::move(provider)));
    }
    // Returns as soon as the coroutine is launched, so the test can send a deep link or cancel
    // while the wait is pending.
    std::future<Status> wait(bool reauth_only = false) {
        return rt::asio::co_spawn(rt::executor(), auth_login::await_callback(fx->app, reauth_only),
                                  rt::asio::use_future);
    }
    static Status finish(std::future<Status>& f) {
        // Bounds the wait, so a flow that never ends gives a failure and does not block in get().
        // A successful get() uses up the future, and w must be assigned anew before it is finished
        // again.
        if (f.wait_for(10s) != std::future_status::ready) return fail("the wait did not end");
        return f.get();
    }
    HttpRequest last_to(const std::string& path) {
        auto all = server.requests_to(path);
        // Records the failure but still returns an empty request, so the remaining checks of the
        // test run without reading past an empty list.
        EXPECT_FALSE(all.empty()) << path;
        return all.empty() ? HttpRequest{} : all.back();
    }
};

TEST_F(SignIn, ACodeCallbackCompletesTheSignInAndSwitchesTheAccount) {
    auto url = start("google");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, web_origin() + "/signin?x=1");
    EXPECT_EQ(fx->count("auth:loginStarted"), 1u);
    auto w = wait();
    auth_login::handle_deep_link("orvantixterminal://auth/callback?code=c1&state=s1");
    auto done = finish(w);
    ASSERT_TRUE(done) << done.error();

    auto exchange = last_to("/api/app_auth");
    // The callback names no provider, so the one given to start is used in the exchange.
    EXPECT_EQ(exchange.target, "/api/app_auth?json_response=1&from=terminal&provider=google&code=c1&state=s1");
    // The exchange carries the temporary cookie from the start reply, while the login check below
    // must already use the permanent one the exchange returned.
    EXPECT_EQ(exchange.header("cookie"), "session_id=tmp-1");
    auto check = last_to("/api/is_login");
    EXPECT_EQ(check.header("cookie"), "session_id=perm-1");
    EXPECT_EQ(check.header("accept"), "application/json");
    EXPECT_EQ(check.header("x-orvantix-native-pass"), pass_token());

    auto logged_in = fx->events->wait_for("auth:loggedIn", 1s);
    ASSERT_TRUE(logged_in);
    const auto& p = logged_in->payload;
    EXPECT_EQ(p["sessionId"], "perm-1");
    EXPECT_EQ(p["email"], "dev@example.test");
    EXPECT_EQ(p["userName"], "Dev");
    EXPECT_EQ(p["tarselId"], "acct-9");
    EXPECT_TRUE(p["loginAt"].is_number_unsigned());
    // With the five fields above checked one by one, the size rules out any extra field in the
    // event.
    EXPECT_EQ(p.size(), 5u);

    // The file is compared as a whole, so key order, the explicit nulls and the absence of other
    // keys are all part of what is fixed here.
    EXPECT_EQ(read_file(fx->session_file()),
              R"({"api_origin":null,"credits":null,"email":"dev@example.test","membership_type":null,)"
              R"("ovx_token":null,"session_id":"perm-1","tarsel_id":"acct-9","user_name":"Dev"})");
    auto user_db = fx->dir.path() / "users" / "acct-9" / "data.db";
    EXPECT_TRUE(std::filesystem::exists(user_db));
    // Signing in also moves the open database to the account's own file, not just creates it.
    EXPECT_EQ(fx->app.state->db->path(), user_db.string());
    EXPECT_TRUE(fx->auth()->api_context());
    EXPECT_FALSE(auth_login::is_current_attempt(1)) << "the attempt is finished";
}

TEST_F(SignIn, ProviderAndCallbackValuesArePercentEncodedInRequestUrls) {
    ASSERT_TRUE(start("we ird&x=1"));
    // The provider stays a single query value: the space becomes %20, & becomes %26 and = becomes
    // %3D, so "x=1" cannot turn into a parameter of its own.
    EXPECT_EQ(last_to("/api/app_login").target, "/api/app_login?provider=we%20ird%26x%3D1&from=terminal");
    auto w = wait();
    // The values are decoded and then encoded again: "a+b%26c" is read as "a b&c" and sent as
    // "a%20b%26c". The provider in this link decodes to "ms&admin=1", and nothing of it appears in
    // the exchange address.
    auth_login::handle_deep_link("orvantixterminal://cb?code=a+b%26c&state=s%3Dt&provider=ms%26admin%3D1");
    ASSERT_TRUE(finish(w));
    EXPECT_EQ(last_to("/api/auth").target, "/api/auth?json_response=1&code=a%20b%26c&state=s%3Dt");
}

TEST_F(SignIn, AzureStartsAtTheLoginPath) {
    ASSERT_TRUE(start("azure"));
    // Azure differs in more than the path: the source parameter is spelled _from and no provider
    // is sent.
    EXPECT_EQ(last_to("/api/login").target, "/api/login?_from=terminal&json_response=1");
}

// A non-zero status fails with the server's message or a general one. A relative address gets the
// web origin in front, an absolute one is kept, redirect_url wins over redirectUrl, and an empty
// redirect_url is passed on as it is. A repeated key or a status of 1.0 counts as a parse failure.
TEST_F(SignIn, StartReplies) {
    struct Case {
        std::string body;
        Result<std::string> want;
    } cases[] = {
        {R"({"status":3,"message":"x"})", fail("x")},
        {R"({"status":3})", fail("Login failed")},
        {R"({"status":0})", fail("No redirect_url in response")},
        {R"({"status":0,"redirectUrl":"/y"})", web_origin() + "/y"},
        {R"({"redirect_url":"https://a.test/p","redirectUrl":"/y"})", std::string("https://a.test/p")},
        {R"({"redirect_url":""})", std::string("")},
        {R"({"message":"a","message":"b"})", fail("Parse failed: ")},
        {R"({"status":1.0})", fail("Parse failed: ")},
    };
    for (const auto& c : cases) {
        svc.start_body = c.body;
        LogCapture logs;
        auto r = start();
        if (c.want) {
            EXPECT_EQ(r, c.want) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            // Only the beginning is compared, because the parser's own detail follows "Parse
            // failed: ". The log line below is checked with the full error.
            EXPECT_TRUE(r.error().starts_with(c.want.error())) << c.body << " -> " << r.error();
            EXPECT_TRUE(logs.contains("WARN [Auth] auth_login_start failed provider:google error:" + r.error()));
        }
    }
}

// Shows which session id wins. A cookie that differs from the temporary id is taken, even after
// one that repeats it. On a 200 without a cookie the temporary id stays and the body's id is
// ignored. On a 401 the body's id is used although the cookie repeats tmp-1, and with neither the
// sign-in fails, naming only the kind of body.
TEST_F(SignIn, ExchangeReplies) {
    struct Case {
        std::function<HttpResponse(const HttpRequest&)> reply;
        Result<std::string> session;  // the session that ends up signed in, or the failure
    } cases[] = {
        {[](const HttpRequest&) {
             auto r = HttpResponse::json("{}");
             r.headers.emplace_back("Set-Cookie", "session_id=tmp-1; Path=/");
             return r;
         },
         std::string("tmp-1")},
        {[](const HttpRequest&) { return HttpResponse::json(R"({"session_id":"from-body"})"); }, std::string("tmp-1")},
        {[](const HttpRequest&) {
             auto r = HttpResponse::json(R"({"session_id":"from-body"})", 401);
             r.headers.emplace_back("Set-Cookie", "session_id=tmp-1");
             return r;
         },
         std::string("from-body")},
        {[](const HttpRequest&) { return HttpResponse::json(R"({"message":"no"})", 401); },
         fail("No session_id from code exchange. status:401 body:json_object")},
        {[](const HttpRequest&) {
             auto r = HttpResponse::json("{}");
             r.headers.emplace_back("Set-Cookie", "session_id=tmp-1");
             r.headers.emplace_back("Set-Cookie", "session_id=second; Path=/");
             return r;
         },
         std::string("second")},
    };
    for (const auto& c : cases) {
        svc.exchange = c.reply;
        // A new application for each row, so a session signed in by the row before cannot pass for
        // this row's result.
        fx = make_fixture();
        ASSERT_TRUE(start("github"));
        auto w = wait();
        auth_login::handle_deep_link("orvantixterminal://cb?code=k");
        auto done = finish(w);
        if (c.session) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(fx->auth()->session_id(), *c.session);
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.session.error());
            auto status = fx->events->wait_for("auth:loginStatus", 1s);
            ASSERT_TRUE(status);
            // The user sees the same error text as the caller, behind a fixed prefix.
            EXPECT_EQ(status->payload, "登录失败: " + c.session.error());
        }
    }
}

TEST_F(SignIn, CancelEndsTheWaitWithoutAStatusEvent) {
    ASSERT_TRUE(start());
    auto w = wait();
    // Gives the background coroutine time to start waiting; otherwise the cancel could come first
    // and the test would cover a wait without an attempt.
    std::this_thread::sleep_for(50ms);
    LogCapture logs;
    auth_login::cancel_attempt();
    auto done = finish(w);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "login_cancelled");
    // The caller learns of the cancel through the error alone, unlike other failures, which also
    // send a status event.
    EXPECT_EQ(fx->count("auth:loginStatus"), 0u);
    EXPECT_TRUE(logs.contains("INFO [Auth] Login attempt cancelled attempt:"));
    EXPECT_TRUE(logs.contains("INFO [Auth] auth_await_callback ended reason:cancelled"));
    // A second capture is needed because the first one already holds the line of the real cancel.
    LogCapture quiet;
    auth_login::cancel_attempt();
    EXPECT_FALSE(quiet.contains("cancelled")) << "cancelling nothing logs nothing";
}

TEST_F(SignIn, ANewStartCancelsTheWaitOnTheOldAttempt) {
    ASSERT_TRUE(start());
    auto w = wait();
    std::this_thread::sleep_for(50ms);
    // Nothing cancels explicitly here; starting again is enough to end the wait that belonged to
    // the earlier attempt.
    ASSERT_TRUE(start());
    auto done = finish(w);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "login_cancelled");
}

TEST_F(SignIn, WaitingWithoutAnAttemptOrTwiceEndsAtOnce) {
    auto none = wait();
    EXPECT_EQ(finish(none).error(), "login_cancelled");
    ASSERT_TRUE(start());
    auto first = wait();
    // Lets the first wait take the attempt, so that it is surely the second one that is turned
    // away.
    std::this_thread::sleep_for(50ms);
    auto second = wait();
    EXPECT_EQ(finish(second).error(), "login_cancelled");
    // A timeout is the wanted result: the refused second wait must not have ended or replaced the
    // first.
    EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout) << "the first goes on waiting";
    auth_login::handle_deep_link("orvantixterminal://cb?session_id=direct");
    ASSERT_TRUE(finish(first));
    EXPECT_EQ(fx->auth()->session_id(), "direct");
    EXPECT_TRUE(server.requests_to("/api/auth").empty()) << "a session id needs no exchange";
}

TEST_F(SignIn, NoCallbackInTimeEndsWithLoginTimedOut) {
    AuthTimings t;
    t.login_wait = 200ms;
    // Built directly because make_fixture would set the wait back to five seconds.
    fx = std::make_unique<AppFixture>(t);
    ASSERT_TRUE(start());
    auto w = wait();
    auto done = finish(w);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Login timed out");
    auto status = fx->events->wait_for("auth:loginStatus", 1s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload, "登录失败: Login timed out");
    LogCapture logs;
    // The timeout ends the attempt as well as the wait, so a callback that comes afterwards finds
    // nothing to belong to.
    auth_login::handle_deep_link("orvantixterminal://cb?code=late");
    EXPECT_TRUE(logs.contains("WARN [Auth] Dropping auth callback reason:no_login_attempt"));
}

TEST_F(SignIn, InvalidAndRepeatedCallbacksAreDroppedAndTheWaitGoesOn) {
    // A token no path or id of the run can hold by chance, so that finding it in the log means it leaked.
    const std::string token = "tok-Qv7ZpN3xW9kR2mLc";
    ASSERT_TRUE(start());
    auto w = wait();
    LogCapture logs;
    auth_login::handle_deep_link("not a url");
    // Refused for its host, yet the token is remembered: the next link repeats it with no host at
    // all and is dropped as a duplicate.
    auth_login::handle_deep_link("orvantixterminal://cb?token=" + token + "&api_host=other.example.net");
    auth_login::handle_deep_link("orvantixterminal://cb?token=" + token);
    // An api_host is accepted only together with a token, so this link is dropped even though it
    // has a code.
    auth_login::handle_deep_link("orvantixterminal://cb?code=x&api_host=" + tenant_host());
    // The wait is still open after four dropped links, and the first valid one completes it.
    auth_login::handle_deep_link("orvantixterminal://cb?session_id=good");
    ASSERT_TRUE(finish(w));
    EXPECT_TRUE(logs.contains("WARN [Auth] Dropping auth callback reason:invalid_url"));
    EXPECT_TRUE(logs.contains("WARN [Auth] Dropping auth callback reason:duplicate_token"));
    EXPECT_TRUE(logs.contains("decision:Drop(\"untrusted_api_host\")"));
    EXPECT_TRUE(logs.contains("decision:Drop(\"api_host_without_token\")"));
    EXPECT_TRUE(logs.contains("INFO [Auth] Deep link received: orvantixterminal://cb?token=REDACTED&api_host="));
    EXPECT_FALSE(logs.contains(token)) << "tokens never reach the log";
    EXPECT_EQ(fx->auth()->session_id(), "good");
}

TEST_F(SignIn, AnUnsafeAccountIdIsRefusedBeforeAnythingChanges) {
    // As a folder name under users this would lead out of the data directory, so the id has to be
    // refused before the session is stored or a folder is made.
    svc.account = "../../etc";
    ASSERT_TRUE(start());
    auto w = wait();
    auth_login::handle_deep_link("orvantixterminal://cb?code=c");
    auto done = finish(w);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Invalid account id");
    EXPECT_FALSE(fx->auth()->session_id());
    EXPECT_FALSE(std::filesystem::exists(fx->dir.path() / "users"));
}

TEST_F(SignIn, ReauthOnlyRefusesAnotherAccountAndRefreshesTheSameOne) {
    ASSERT_TRUE(start());
    // Nobody is signed in yet, so there is no account for the returned one to match, and that
    // counts as a mismatch too.
    auto w = wait(true);
    auth_login::handle_deep_link("orvantixterminal://cb?code=c");
    EXPECT_EQ(finish(w).error(), "reauth_account_mismatch");
    EXPECT_FALSE(fx->auth()->session_id()) << "nothing is stored";

    ASSERT_TRUE(start());
    w = wait();
    auth_login::handle_deep_link("orvantixterminal://cb?code=c");
    ASSERT_TRUE(finish(w));
    // Taken after the full sign-in, so that the renewal below can be shown to raise it by exactly
    // one.
    auto generation = fx->auth()->session_generation();

    svc.exchange = [](const HttpRequest&) {
        auto r = HttpResponse::json("{}");
        r.headers.emplace_back("Set-Cookie", "session_id=perm-2");
        return r;
    };
    ASSERT_TRUE(start());
    w = wait(true);
    auth_login::handle_deep_link("orvantixterminal://cb?code=c2");
    ASSERT_TRUE(finish(w));
    auto again = fx->events->wait_for("auth:reauthenticated", 1s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload, (json::Value{{"email", "dev@example.test"}}));
    EXPECT_EQ(fx->auth()->session_id(), "perm-2");
    // One step means the session was replaced once, without a sign-out in between that would have
    // raised it further.
    EXPECT_EQ(fx->auth()->session_generation(), generation + 1);
    // The single event is the one from the ordinary sign-in; a renewal reports
    // auth:reauthenticated instead.
    EXPECT_EQ(fx->count("auth:loggedIn"), 1u) << "no second switch";
}

TEST_F(SignIn, ARegionRedirectRestartsOnTheRegionalHostWithPkce) {
    auto region = host_in("flowregion");
    // The host must be listed before the flow starts, since a redirect is followed only to a known
    // regional host.
    list_regional_hosts({region});
    svc.exchange = [region](const HttpRequest& r) {
        // One handler plays both hosts: the first exchange is answered with a redirect, and the
        // one sent to the regional host gets the final cookie.
        if (r.host() == region) {
            auto out = HttpResponse::json("{}");
            out.headers.emplace_back("Set-Cookie", "session_id=regional-1");
            return out;
        }
        return HttpResponse::json(R"({"status":"region_redirect","redirect_url":"https://)" + region +
                                  R"(/api/regional_login?from=terminal"})");
    };
    ASSERT_TRUE(start());
    auto w = wait();
    auth_login::handle_deep_link("orvantixterminal://cb?code=c");
    // The same wait stays open through the redirect, and the browser address must have been
    // produced before the second callback is sent, as it belongs to the restarted login.
    ASSERT_TRUE(eventually([&] { return !opened.empty(); }));
    const std::string prefix = "https://" + region + "/login_sso?platform=terminal&code_challenge=";
    ASSERT_TRUE(opened[0].starts_with(prefix)) << opened[0];
    EXPECT_TRUE(opened[0].ends_with("&redirect_url=%2F"));
    // The challenge has 43 characters, the length of 32 bytes in base64url without padding.
    auto challenge = opened[0].substr(prefix.size(), 43);
    auth_login::handle_deep_link("orvantixterminal://cb?token=rt&api_host=" + region);
    auto done = finish(w);
    ASSERT_TRUE(done) << done.error();
    auto exchange = last_to("/api/auth?json_response=1&token=rt");
    EXPECT_EQ(exchange.host(), region);
    // Skips the 14 characters of "code_verifier=" and takes the rest, which works because the
    // verifier is the last parameter of the request.
    auto verifier = exchange.target.substr(exchange.target.find("code_verifier=") + 14);
    EXPECT_EQ(verifier.size(), 43u);
    // Ties the two halves together: the challenge shown to the browser has to be derived from the
    // verifier sent later in the exchange.
    EXPECT_EQ(auth_login::code_challenge(verifier), challenge);
    EXPECT_EQ(fx->auth()->api_origin(), "https://" + region);
    EXPECT_EQ(last_to("/api/is_login").host(), region);
    // The region is part of the folder name, so the same account id on two hosts does not share a
    // database.
    EXPECT_TRUE(std::filesystem::exists(fx->dir.path() / "users" / ("acct-9@" + region) / "data.db"));
}

TEST_F(SignIn, AnUntrustedRegionRedirectEndsTheSignIn) {
    auto region = host_in("flowregion2");
    // The host itself is listed, so each address below is refused for its form: plain http, an
    // explicit port, a fragment, another path, a user name, or backslashes in the query.
    list_regional_hosts({region}, 2);
    for (std::string target :
         {"http://" + region + "/api/regional_login", "https://" + region + ":443/api/regional_login",
          "https://" + region + "/api/regional_login#f", "https://" + region + "/api/other",
          "https://u@" + region + "/api/regional_login", "https://" + region + "/api/regional_login?a=\\\\b"}) {
        svc.exchange = [target](const HttpRequest&) {
            return HttpResponse::json(json::Value{{"status", "region_redirect"}, {"redirect_url", target}}.dump());
        };
        // The failed sign-in before it does not get in the way of a new attempt, so one
        // application can serve all the addresses.
        ASSERT_TRUE(start());
        auto w = wait();
        auth_login::handle_deep_link("orvantixterminal://cb?code=c");
        EXPECT_EQ(finish(w).error(), "Login failed: untrusted region redirect") << target;
    }
    // Refusal has to come before the browser is involved, so not one of the addresses may have
    // reached the opener.
    EXPECT_TRUE(opened.empty());
}

}  // namespace
