// Reading and deciding sign-in callbacks, the deep-link log copy, the attempt slot and PKCE.
#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "services/auth/auth_login.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace orv;
using namespace orv::testing;
using auth_login::AuthCallback;
using auth_login::CallbackDecision;

TEST(Callback, QueryKeysAreFormDecodedFirstValueWins) {
    auto cb = auth_login::parse_callback("orvantixterminal://cb?code=a+b%21&code=zz&state=s&token=&api_host=h#frag");
    ASSERT_TRUE(cb);
    EXPECT_EQ(cb->code, "a b!");
    EXPECT_EQ(cb->state, "s");
    EXPECT_FALSE(cb->token) << "an empty value reads as absent";
    EXPECT_EQ(cb->api_host, "h");
    auto empty_first = auth_login::parse_callback("x://y?code=&code=7");
    EXPECT_FALSE(empty_first->code);
    EXPECT_FALSE(auth_login::parse_callback("not a url"));
    auto bare = auth_login::parse_callback("orvantixterminal://cb");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->code || bare->token || bare->session_id);
}

TEST(Callback, Decisions) {
    auto trusted = tenant_host();
    auto origin = "https://" + trusted;
    auto cb = [](std::initializer_list<std::pair<const char*, const char*>> kv) {
        AuthCallback c;
        for (auto [k, v] : kv) {
            std::string key = k;
            if (key == "code") c.code = v;
            if (key == "token") c.token = v;
            if (key == "session_id") c.session_id = v;
            if (key == "api_host") c.api_host = v;
            if (key == "state") c.state = v;
        }
        return c;
    };
    struct Case {
        AuthCallback c;
        std::optional<std::string> expected;
        CallbackDecision want;
    } cases[] = {
        {cb({{"code", "1"}}), std::nullopt, CallbackDecision::exchange(std::nullopt)},
        {cb({{"session_id", "1"}}), std::nullopt, CallbackDecision::exchange(std::nullopt)},
        {cb({{"state", "1"}}), std::nullopt, CallbackDecision::drop("no_credentials")},
        {cb({{"code", "1"}}), origin, CallbackDecision::drop("host_mismatch")},
        {cb({{"code", "1"}, {"api_host", "other.example.net"}}), std::nullopt,
         CallbackDecision::drop("untrusted_api_host")},
        {cb({{"code", "1"}, {"token", "t"}, {"api_host", trusted.c_str()}}), std::nullopt,
         CallbackDecision::drop("api_host_without_token")},
        {cb({{"token", "t"}, {"api_host", trusted.c_str()}}), std::nullopt, CallbackDecision::restart(origin)},
        {cb({{"token", "t"}, {"api_host", trusted.c_str()}}), origin, CallbackDecision::exchange(origin)},
        {cb({{"token", "t"}, {"api_host", trusted.c_str()}}), "https://other.example.net",
         CallbackDecision::drop("host_mismatch")},
    };
    for (const auto& c : cases) {
        auto d = auth_login::callback_decision(c.c, c.expected, ServiceEnvironment::primary);
        EXPECT_EQ(d, c.want) << d.debug() << " vs " << c.want.debug();
    }
    EXPECT_EQ(CallbackDecision::exchange(std::nullopt).debug(), "Exchange { origin: None }");
    EXPECT_EQ(CallbackDecision::exchange("https://h").debug(), "Exchange { origin: Some(\"https://h\") }");
    EXPECT_EQ(CallbackDecision::restart("https://h").debug(), "Restart(\"https://h\")");
    EXPECT_EQ(CallbackDecision::drop("host_mismatch").debug(), "Drop(\"host_mismatch\")");
}

TEST(DeepLink, CredentialsAreRedactedAndTheCopyIsCut) {
    EXPECT_EQ(auth_login::deep_link_log_copy("orvantixterminal://cb?token=abc&code=1"),
              "orvantixterminal://cb?token=REDACTED&code=REDACTED");
    EXPECT_EQ(auth_login::deep_link_log_copy("x?id_token=abc#f"), "x?id_token=REDACTED#f");
    EXPECT_EQ(auth_login::deep_link_log_copy("x?session_id=s&token=a&token=b"),
              "x?session_id=REDACTED&token=REDACTED&token=REDACTED");
    EXPECT_EQ(auth_login::deep_link_log_copy(std::string(300, 'a')), std::string(120, 'a'));
    std::string multibyte = std::string(119, 'a') + "é";
    EXPECT_EQ(auth_login::deep_link_log_copy(multibyte), std::string(119, 'a'));
}

struct MaskCase {
    std::string link;
    std::string logged;
};

// Every link carries the secret "s3cr3t" under a name the callback reader takes for a credential, spelt
// with percent escapes or "+"; the log copy must hide it all the same and keep everything else as written.
TEST(DeepLink, EncodedCredentialNamesAreRedactedLikePlainOnes) {
    const std::vector<MaskCase> cases = {
        {"orvantixterminal://cb?session%5Fid=s3cr3t", "orvantixterminal://cb?session%5Fid=REDACTED"},
        {"orvantixterminal://cb?%74oken=s3cr3t&state=ok", "orvantixterminal://cb?%74oken=REDACTED&state=ok"},
        {"orvantixterminal://cb?state=a%2Bb&co%64e=s3cr3t#f", "orvantixterminal://cb?state=a%2Bb&co%64e=REDACTED#f"},
        {"orvantixterminal://cb?%73%65%73%73%69%6f%6e%5f%69%64=s3cr3t&provider=p",
         "orvantixterminal://cb?%73%65%73%73%69%6f%6e%5f%69%64=REDACTED&provider=p"},
        {"orvantixterminal://cb?%73ession_id=s3cr3t&%63ode=s3cr3t",
         "orvantixterminal://cb?%73ession_id=REDACTED&%63ode=REDACTED"},
        // The reader matches names case-sensitively: "TOKEN" is not a credential to it and stays readable.
        {"x://y?api_host=h&TOK%45N=a&%74oken=s3cr3t", "x://y?api_host=h&TOK%45N=a&%74oken=REDACTED"},
    };
    for (const auto& c : cases) {
        auto cb = auth_login::parse_callback(c.link);
        ASSERT_TRUE(cb) << c.link;
        EXPECT_TRUE(cb->token == "s3cr3t" || cb->code == "s3cr3t" || cb->session_id == "s3cr3t") << c.link;
        const auto logged = auth_login::deep_link_log_copy(c.link);
        EXPECT_EQ(logged, c.logged);
        EXPECT_EQ(logged.find("s3cr3t"), std::string::npos) << logged;
    }
}

TEST(Attempts, NumberedSlotCancelAndTake) {
    auth_login::cancel_attempt();
    auto first = auth_login::begin_attempt("p");
    auto second = auth_login::begin_attempt("p");
    EXPECT_EQ(second, first + 1);
    EXPECT_FALSE(auth_login::is_current_attempt(first));
    EXPECT_TRUE(auth_login::is_current_attempt(second));
    EXPECT_EQ(auth_login::finish_start(first, true, "tmp").error(), "login_cancelled");
    ASSERT_TRUE(auth_login::finish_start(second, true, "tmp"));
    auto taken = auth_login::take_pending();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, second);
    EXPECT_EQ(taken->pending.temp_session_id, "tmp");
    EXPECT_EQ(auth_login::take_pending().error(), "login_cancelled") << "one waiter per attempt";
    auth_login::finish_attempt(first);
    EXPECT_TRUE(auth_login::is_current_attempt(second)) << "another attempt's finish leaves it";
    auth_login::finish_attempt(second);
    EXPECT_FALSE(auth_login::is_current_attempt(second));
    LogCapture logs;
    auth_login::handle_deep_link("orvantixterminal://cb?code=1");
    EXPECT_TRUE(logs.contains("WARN [Auth] Dropping auth callback reason:no_login_attempt"));
}

TEST(Attempts, CallbacksQueuedBeforeTheWaitAreReadFirst) {
    auto id = auth_login::begin_attempt("p");
    auth_login::handle_deep_link("first");
    auth_login::handle_deep_link("second");
    auto taken = auth_login::take_pending();
    ASSERT_TRUE(taken);
    auth_login::cancel_attempt();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto a = run(taken->pending.callbacks->next(deadline));
    auto b = run(taken->pending.callbacks->next(deadline));
    auto c = run(taken->pending.callbacks->next(deadline));
    EXPECT_EQ(a.second, "first");
    EXPECT_EQ(b.second, "second");
    EXPECT_EQ(c.first, auth_login::CallbackQueue::Wait::Closed);
    (void)id;
}

TEST(Pkce, ChallengeOfAKnownVerifierAndFreshVerifiers) {
    // Computed independently: base64url(sha256(verifier)) without padding.
    EXPECT_EQ(auth_login::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWjMXk1M"),
              "6QFuX6_5HUNpm5OxI1Z23JKQgYf2GXRmY2kPhpSwciw");
    auto v = auth_login::new_code_verifier();
    EXPECT_EQ(v.size(), 43u);
    EXPECT_TRUE(native_waf::is_base64url(v));
    EXPECT_NE(v, auth_login::new_code_verifier());
}

TEST(Pkce, ARestartNeedsTheCurrentAttempt) {
    std::optional<std::string> expected, verifier;
    auth_login::cancel_attempt();
    EXPECT_EQ(auth_login::start_regional_sso(424242, "https://h", expected, verifier).error(), "login_cancelled");
    EXPECT_FALSE(expected);
    auto id = auth_login::begin_attempt("p");
    std::string opened;
    auth_login::set_url_opener([&](const std::string& url) -> Status {
        opened = url;
        return fail("no browser");
    });
    EXPECT_EQ(auth_login::start_regional_sso(id, "https://" + tenant_host(), expected, verifier).error(), "no browser");
    EXPECT_EQ(expected, "https://" + tenant_host()) << "the values stay set";
    EXPECT_EQ(opened, "https://" + tenant_host() + "/login_sso?platform=terminal&code_challenge=" +
                          auth_login::code_challenge(*verifier) + "&redirect_url=%2F");
    auth_login::set_url_opener({});
    auth_login::cancel_attempt();
}

TEST(Records, AppLoginAndIsLoginReplies) {
    auto ok = auth_login::parse_app_login_response(R"({"status":0,"redirectUrl":"/x","other":[1]})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->redirectUrl, "/x");
    EXPECT_FALSE(ok->redirect_url);
    EXPECT_FALSE(auth_login::parse_app_login_response(R"({"status":2147483648})"));
    EXPECT_FALSE(auth_login::parse_app_login_response(R"({"status":"0"})"));
    EXPECT_TRUE(auth_login::parse_app_login_response(R"({"status":null,"message":null})"));
    auto only = auth_login::parse_is_login_response(R"({"data":{"is_login":true}})");
    ASSERT_TRUE(only && only->data);
    EXPECT_TRUE(only->data->is_login);
    EXPECT_FALSE(only->data->tarsel_id);
    EXPECT_FALSE(auth_login::parse_is_login_response(R"({"data":{"is_login":true,"is_login":false}})"));
    EXPECT_FALSE(auth_login::parse_is_login_response(R"({"data":{"tarsel_id":5}})"));
    EXPECT_FALSE(auth_login::parse_is_login_response(R"({"data":null})")->data);
}

}  // namespace
