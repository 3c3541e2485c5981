// Session validation, user information, credits and the command-line tool's token.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "auth_fixture.hpp"
#include "services/auth/auth_account.hpp"
#include "services/auth/auth_token.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace orv;
using namespace orv::testing;
using namespace std::chrono_literals;

struct Account : ::testing::Test {
    std::mutex m;
    HttpResponse is_login = HttpResponse::json(
        R"({"data":{"is_login":true,"tarsel_id":"acct-1","tarsel_email":"a@x.test","tarsel_name":"A"}})");
    HttpResponse benefits = HttpResponse::json(R"({"data":{"credit":{"balance":250},"membership_type":"pro"}})");
    HttpResponse mint = HttpResponse::json(R"({"data":{"ovxToken":"ovx-1"}})");
    unsigned probe_status = 200;
    std::atomic<int> mints{0}, probes{0};
    ServiceServer server{[this](const HttpRequest& r) {
        std::lock_guard l(m);
        if (r.target == "/api/native-waf/pass") return pass_reply();
        if (r.target == "/api/is_login") return is_login;
        if (r.target == "/api/voice-realtime/benefits") return benefits;
        if (r.target == "/api/tool_cli/me") {
            ++probes;
            return HttpResponse::json("{}", probe_status);
        }
        if (r.target == "/api/orvantix_desktop/token/create") {
            ++mints;
            return mint;
        }
        return HttpResponse::json("{}", 404);
    }};
    AppFixture fx;

    void sign_in() {
        fx.auth()->set_session("sess-1", std::nullopt);
        fx.auth()->set_tarsel_id("acct-1");
    }
    void set(HttpResponse& slot, HttpResponse value) {
        std::lock_guard l(m);
        slot = std::move(value);
    }
};

TEST_F(Account, ValidationAnswersFromIsLogin) {
    EXPECT_EQ(run(auth::validate_session(fx.auth())).error(), "Not authenticated");
    sign_in();
    EXPECT_TRUE(run(auth::validate_session(fx.auth())).has_value());
    EXPECT_EQ(server.requests_to("/api/is_login").back().header("cookie"), "session_id=sess-1");
    struct Case {
        HttpResponse reply;
        std::string error;
        bool logs_out;
    } cases[] = {
        {HttpResponse::json(R"({"data":{"is_login":true,"x":1}})"), "", false},
        {HttpResponse::json(R"({"data":{}})"), "Session not valid (is_login=false)", false},
        {HttpResponse::json(R"({"data":null})"), "No data in is_login response", false},
        {HttpResponse::json("{}"), "No data in is_login response", false},
        {HttpResponse::json(R"({"data":{"is_login":"yes"}})"), "User info parse failed: ", false},
        {HttpResponse::json(R"({"status":-5})", 500), "User info HTTP 500", false},
        {HttpResponse::json(R"({"status":-4})", 401), "User info HTTP 401", false},
        {HttpResponse::json(R"({"data":{"is_login":false}})"), "Session not valid (is_login=false)", true},
        {HttpResponse::json(R"({"status":-5})", 401), "User info HTTP 401", true},
    };
    for (const auto& c : cases) {
        set(is_login, c.reply);
        auto r = run(auth::validate_session(fx.auth()));
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.reply.body;
        } else {
            ASSERT_FALSE(r.has_value()) << c.reply.body;
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        }
        EXPECT_EQ(!fx.auth()->api_context().has_value(), c.logs_out) << c.reply.body;
        if (c.logs_out) {
            ASSERT_TRUE(eventually([&] { return !fx.auth()->session_id(); }));
            sign_in();
        }
    }
}

TEST_F(Account, UserInfoIsFetchedOnceAndCached) {
    auto none = run(auth::get_user_info(fx.auth()));
    EXPECT_EQ(*none, (json::Value{{"email", nullptr}, {"userName", nullptr}}));
    sign_in();
    auto fetched = run(auth::get_user_info(fx.auth()));
    EXPECT_EQ(*fetched, (json::Value{{"email", "a@x.test"}, {"userName", "A"}}));
    EXPECT_EQ(fx.auth()->email(), "a@x.test");
    auto cached = run(auth::get_user_info(fx.auth()));
    EXPECT_EQ(*cached, *fetched);
    EXPECT_EQ(server.requests_to("/api/is_login").size(), 1u);
    fx.auth()->clear();
    fx.auth()->set_profile("kept@x", "K");
    EXPECT_EQ(run(auth::get_user_info(fx.auth()))->at("email"), "kept@x") << "a cached address answers signed out too";
}

TEST_F(Account, UserInfoOfASessionThatChangedMeanwhileIsNotStored) {
    sign_in();
    auto slow = is_login;
    slow.delay = 300ms;
    set(is_login, slow);
    const auto asked = server.requests_to("/api/is_login").size();
    auto pending = std::async(std::launch::async, [&] { return run(auth::get_user_info(fx.auth())); });
    // The session changes while the service is still answering.
    ASSERT_TRUE(eventually([&] { return server.requests_to("/api/is_login").size() > asked; }));
    fx.auth()->set_session("other", std::nullopt);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Account changed");
    EXPECT_FALSE(fx.auth()->email());
}

TEST_F(Account, CreditsAnswerAtOnceAndRefreshInTheBackground) {
    auto signed_out = auth::get_credits(fx.auth());
    EXPECT_EQ(signed_out, (json::Value{{"credits", nullptr}, {"membershipType", nullptr}}));
    sign_in();
    auth::get_credits(fx.auth());
    auto updated = fx.events->wait_for("auth:creditsUpdated", 3s);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->payload, (json::Value{{"credits", 250}, {"membershipType", "pro"}}));
    EXPECT_EQ(fx.auth()->credits(), 250);
    auto req = server.requests_to("/api/voice-realtime/benefits").front();
    EXPECT_EQ(req.header("ov-channel"), "stable");
    EXPECT_EQ(req.header("cookie"), "session_id=sess-1");
    EXPECT_TRUE(read_file(fx.session_file()).find(R"("credits":250)") != std::string::npos);
}

TEST_F(Account, CreditValuesAreReadLeniently) {
    sign_in();
    struct Case {
        std::string body;
        json::Value want;
    } cases[] = {
        {R"({"data":{"credit":{"balance":-3}}})", {{"credits", -3}, {"membershipType", "free"}}},
        {R"({"data":{"credit":{"balance":12.5},"membership_type":"x"}})", {{"credits", 0}, {"membershipType", "x"}}},
        {R"({"data":{"credit":{"balance":"250"}}})", {{"credits", 0}, {"membershipType", "free"}}},
        {R"({"data":{"credit":{"balance":18446744073709551615}}})", {{"credits", 0}, {"membershipType", "free"}}},
        {R"({"data":{}})", {{"credits", 0}, {"membershipType", "free"}}},
    };
    for (const auto& c : cases) {
        set(benefits, HttpResponse::json(c.body));
        auto auth = fx.auth();
        auto ctx = *auth->api_context();
        run(auth::fetch_credits_from_api(ctx, auth));
        json::Value held = {{"credits", *auth->credits()}, {"membershipType", *auth->membership_type()}};
        EXPECT_EQ(held, c.want) << c.body;
    }
    set(benefits, HttpResponse::json("{}", 500));
    auto before = fx.count("auth:creditsUpdated");
    auto n = server.requests_to("/api/voice-realtime/benefits").size();
    run(auth::fetch_credits_from_api(*fx.auth()->api_context(), fx.auth()));
    EXPECT_EQ(fx.count("auth:creditsUpdated"), before);
    EXPECT_EQ(server.requests_to("/api/voice-realtime/benefits").size(), n + 1) << "a status is not retried";
}

TEST_F(Account, ConcurrentCallersShareOneMint) {
    sign_in();
    auto a = std::async(std::launch::async, [&] { return run(token_mint(fx.auth())); });
    auto b = std::async(std::launch::async, [&] { return run(token_mint(fx.auth())); });
    EXPECT_EQ(*a.get(), "ovx-1");
    EXPECT_EQ(*b.get(), "ovx-1");
    EXPECT_EQ(mints.load(), 1);
    EXPECT_EQ(probes.load(), 0) << "the minted token counts as verified";
    auto req = server.requests_to("/api/orvantix_desktop/token/create").front();
    EXPECT_EQ(req.body, R"({"force_new":false})");
    EXPECT_EQ(req.header("cookie"), "session_id=sess-1");
    EXPECT_TRUE(read_file(fx.session_file()).find(R"("ovx_token":"ovx-1")") != std::string::npos);
}

TEST_F(Account, ARejectedTokenIsReplacedAndOtherProbeAnswersKeepIt) {
    TempDir dir;
    write_file(dir / "session.json", R"({"session_id":"s","tarsel_id":"acct-1","ovx_token":"old"})");
    auto auth = auth_restore_session(dir.path(), web_origin());
    probe_status = 500;
    EXPECT_EQ(*run(token_mint(auth)), "old");
    EXPECT_EQ(*run(token_mint(auth)), "old");
    EXPECT_EQ(probes.load(), 1) << "an accepted token is not probed again for a while";
    EXPECT_EQ(server.requests_to("/api/tool_cli/me").front().header("authorization"), "Bearer old");

    write_file(dir / "session.json", R"({"session_id":"s","tarsel_id":"acct-1","ovx_token":"old"})");
    auto second = auth_restore_session(dir.path(), web_origin());
    probe_status = 401;
    LogCapture logs;
    EXPECT_EQ(*run(token_mint(second)), "ovx-1");
    EXPECT_TRUE(logs.contains("WARN [Auth] Cached ovx token rejected by server, re-minting len:3"));
    EXPECT_TRUE(logs.contains("INFO [Auth] Invalidated rejected ovx token"));
    EXPECT_EQ(second->rejected_token(), "old");
}

TEST_F(Account, ABlankTokenIsNeitherStoredNorProbed) {
    sign_in();
    set(mint, HttpResponse::json(R"({"data":{"ovxToken":""}})"));
    auto r = run(token_mint(fx.auth()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "token/create reply missing `data.ovxToken` (status:200 body:json_object)");
    EXPECT_FALSE(fx.auth()->ovx_token());
    EXPECT_EQ(read_file(fx.session_file()).find(R"("ovx_token":"")"), std::string::npos);

    // A blank token kept by an earlier version is minted anew, never sent as a bearer token.
    set(mint, HttpResponse::json(R"({"data":{"ovxToken":"ovx-1"}})"));
    for (auto kept : {R"("")", R"("  ")"}) {
        TempDir dir;
        write_file(dir / "session.json",
                   std::string(R"({"session_id":"s","tarsel_id":"acct-1","ovx_token":)") + kept + "}");
        auto auth = auth_restore_session(dir.path(), web_origin());
        EXPECT_EQ(*run(token_mint(auth)), "ovx-1") << kept;
        EXPECT_EQ(auth->ovx_token(), "ovx-1") << kept;
    }
    EXPECT_EQ(probes.load(), 0);
    EXPECT_EQ(mints.load(), 3);
}

TEST_F(Account, AFreshLoginDemandIsAnnouncedOncePerSession) {
    sign_in();
    set(mint, HttpResponse::json(R"({"detail":"fresh_browser_authentication_required"})", 403));
    for (int i = 0; i < 3; ++i) {
        auto r = run(auth_service::ensure_ovx_token(fx.auth()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "token/create requires a fresh login");
    }
    EXPECT_EQ(fx.count("auth:freshLoginRequired"), 1u);
    fx.auth()->set_session("sess-2", std::nullopt);
    run(auth_service::ensure_ovx_token(fx.auth()));
    EXPECT_EQ(fx.count("auth:freshLoginRequired"), 2u) << "a new session asks again";
    run(auth::post_login_mint(fx.auth()));
    EXPECT_EQ(fx.count("auth:freshLoginRequired"), 2u) << "the post-login mint never asks";
}

TEST(MintReply, Parsing) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string want;  // the token, or the error's display
        bool ok;
    } cases[] = {
        {200, R"({"data":{"ovxToken":"t"}})", "t", true},
        {500, R"({"data":{"ovxToken":"t"}})", "t", true},
        {403, R"({"detail":"fresh_browser_authentication_required"})", "token/create requires a fresh login", false},
        {403, R"({"detail":"other"})", "token/create reply missing `data.ovxToken` (status:403 body:json_object)",
         false},
        {200, "oops", "token/create reply was not JSON status:200 error:", false},
        {200, R"({"data":{"ovxToken":""}})", "token/create reply missing `data.ovxToken` (status:200 body:json_object)",
         false},
        {500, R"({"data":{"ovxToken":" \t\n\u3000"}})",
         "token/create reply missing `data.ovxToken` (status:500 body:json_object)", false},
        {200, R"({"data":{"ovxToken":" t "}})", " t ", true},
    };
    for (const auto& c : cases) {
        auto r = auth_service::parse_mint_reply(c.status, c.body);
        EXPECT_EQ(r.has_value(), c.ok) << c.body;
        if (r)
            EXPECT_EQ(*r, c.want);
        else
            EXPECT_TRUE(r.error().display().starts_with(c.want)) << r.error().display();
    }
}

}  // namespace
