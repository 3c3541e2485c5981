// Sign-in end to end: the headless harness against the stand-in service, with the test as the browser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "core/json.hpp"
#include "support/dev_service.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::json::Value;
using orv::testing::DevService;
using orv::testing::InvokeDriver;
using orv::testing::TempDir;

namespace {

// The headless harness pointed at the stand-in service.
class Harness : public InvokeDriver {
public:
    // The environment is read from svc here, so the service must be built first; declared after
    // it, the harness is also destroyed before it.
    Harness(const TempDir& home, DevService& svc) : InvokeDriver(home, svc.env()) {}
};

// The answer's value, or a marker text holding the error (so that a refused call never compares equal).
Value okv(const Value& answer) {
    if (answer.contains("ok")) return answer.at("ok");
    // A refusal such as {"err":"Not authenticated"} becomes the text "<error> {...}", which equals
    // neither false nor null, so the comparison fails and prints the error.
    return Value("<error> " + answer.dump());
}

fs::path data_dir(const TempDir& home) { return home.path() / ".local/share/orvantix-terminal"; }

int mode_of(const fs::path& p) {
    // Zeroed first, so a file that cannot be read gives mode 0 and fails the comparison with 0600.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits: 0100600 becomes 0600.
    return st.st_mode & 0777;
}

// A macro, because ASSERT_TRUE has to return from the test itself and var has to live in the
// test's scope. It expands to two statements, so it cannot be the body of an if without braces.
#define SIGN_IN(var, h, svc)    \
    auto var = sign_in(h, svc); \
    ASSERT_TRUE(var)

TEST(SignInE2E, ABrowserSignInCompletesThroughTheDeepLinkAndSurvivesARestart) {
    TempDir dir, home;
    DevService svc(dir);
    {
        Harness h(home, svc);
        EXPECT_EQ(okv(h.call("auth_is_authenticated")), false);
        EXPECT_EQ(h.call("auth_validate_session")["err"], "Not authenticated");
        SIGN_IN(logged_in, h, svc);
        // The size pins the payload to the five fields checked below; a sixth one would fail here.
        EXPECT_EQ(logged_in->size(), 5u);
        EXPECT_EQ((*logged_in)["email"], "dev@example.test");
        EXPECT_EQ((*logged_in)["userName"], "Dev User");
        EXPECT_EQ((*logged_in)["tarselId"], "acct-1001");
        EXPECT_TRUE((*logged_in)["sessionId"].is_string());
        EXPECT_TRUE((*logged_in)["loginAt"].is_number_unsigned());
        EXPECT_EQ(okv(h.call("auth_validate_session")), nullptr);
        EXPECT_EQ(okv(h.call("auth_is_authenticated")), true);
        EXPECT_EQ(okv(h.call("auth_get_user_info")), (Value{{"email", "dev@example.test"}, {"userName", "Dev User"}}));
        // The program has to end before its files are read, and before a second one starts on the
        // same home.
        h.finish();
    }
    auto session = data_dir(home) / "session.json";
    auto text = orv::testing::read_file(session);
    auto doc = orv::json::parse_strict(text).value();
    std::vector<std::string> keys;
    for (const auto& [k, _] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"api_origin", "credits", "email", "membership_type", "ovx_token",
                                              "session_id", "tarsel_id", "user_name"}));
    EXPECT_EQ(text, orv::json::compact(doc)) << "one compact line in key order";
    EXPECT_EQ(doc["tarsel_id"], "acct-1001");
    // Indexing would also give null for a missing key, but the key list above has already shown
    // that this one is present.
    EXPECT_EQ(doc["api_origin"], nullptr);
    EXPECT_EQ(mode_of(session), 0600);
    EXPECT_TRUE(fs::exists(data_dir(home) / "users/acct-1001/data.db"));

    // Same home and no sign-in: the session can come from session.json alone.
    Harness again(home, svc);
    EXPECT_EQ(okv(again.call("auth_is_authenticated")), true);
    EXPECT_EQ(okv(again.call("auth_get_session")), doc["session_id"]);
    EXPECT_EQ(okv(again.call("auth_validate_session")), nullptr);
    again.finish();
    auto log = orv::testing::read_log(data_dir(home) / "logs/app.log");
    EXPECT_NE(log.find("[Auth] Restored session from disk tarsel_id:acct-1001 email:dev@example.test"),
              std::string::npos);
    EXPECT_NE(log.find("[Main] db_path:" + (data_dir(home) / "users/acct-1001/data.db").string()), std::string::npos);
}

TEST(SignInE2E, RequestsCarryTheCommonHeadersAndOnePassPerSession) {
    TempDir dir, home;
    DevService svc(dir);
    Harness h(home, svc);
    SIGN_IN(logged_in, h, svc);
    // Cleared after the sign-in, so what follows sees only the requests of a session that is
    // already running.
    svc.admin("/__dev/requests/clear");
    EXPECT_TRUE(h.call("auth_get_credits").contains("ok"));
    auto credits = h.event("auth:creditsUpdated");
    ASSERT_TRUE(credits);
    EXPECT_EQ(*credits, (Value{{"credits", 250}, {"membershipType", "pro"}}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(okv(h.call("auth_validate_session")), nullptr);
    // Finished before the requests are read, so that none is still on its way.
    h.finish();

    auto requests = svc.admin("/__dev/requests");
    // Headers outside this list are ignored; the listed ones must arrive in this order and once
    // each, as a repeated name would make the collected list longer.
    const std::vector<std::string> order = {"user-agent",    "ov-appid",     "ov-version", "ov-channel",
                                            "ov-request-id", "ov-timestamp", "cookie",     "x-orvantix-native-pass"};
    bool saw_benefits = false;
    for (const auto& r : requests) {
        if (r["target"] != "/api/voice-realtime/benefits") continue;
        saw_benefits = true;
        std::vector<std::string> names;
        std::map<std::string, std::string> values;
        for (const auto& kv : r["headers"]) {
            auto name = kv[0].get<std::string>();
            // The cast matters because tolower is undefined for a negative char.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (std::find(order.begin(), order.end(), name) != order.end()) names.push_back(name);
            values[name] = kv[1].get<std::string>();
        }
        EXPECT_EQ(names, order);
        EXPECT_EQ(values["ov-channel"], "stable");
        EXPECT_EQ(values["cookie"], "session_id=" + (*logged_in)["sessionId"].get<std::string>());
        EXPECT_TRUE(values["user-agent"].starts_with("OrvantixVoice/"));
    }
    // The checks in the loop pass untouched if no request had that target, so the flag makes sure
    // that one did.
    EXPECT_TRUE(saw_benefits);
    std::map<std::string, int> passes_per_cookie;
    for (const auto& r : requests) {
        if (r["target"] != "/api/native-waf/pass") continue;
        for (const auto& kv : r["headers"])
            if (kv[0] == "Cookie") ++passes_per_cookie[kv[1].get<std::string>()];
    }
    // The cookie stands for the session. A count of zero is fine too, since the pass may have been
    // fetched during the sign-in, before the list was cleared.
    for (const auto& [cookie, n] : passes_per_cookie) EXPECT_LE(n, 1) << cookie;
    for (const auto& r : requests)
        if (r["target"] == "/api/is_login") {
            // The pass may stand anywhere among the headers, so the flag gathers over the whole
            // list.
            bool has_pass = false;
            for (const auto& kv : r["headers"]) has_pass |= kv[0] == "x-orvantix-native-pass";
            EXPECT_TRUE(has_pass);
        }
}

TEST(SignInE2E, ABurstOfExpiredRepliesLogsOutOnce) {
    TempDir dir, home;
    DevService svc(dir);
    Harness h(home, svc);
    SIGN_IN(logged_in, h, svc);
    EXPECT_EQ(svc.admin("/__dev/expire", R"({"all":true})")["expired"], 1);
    std::vector<int> ids;
    // Sent without waiting for answers, so that several validations can be under way when the
    // first 401 arrives.
    for (int i = 0; i < 5; ++i) ids.push_back(h.send("auth_validate_session"));
    int failed = 0;
    for (int id : ids) {
        auto a = h.answer(id);
        if (a.contains("err")) ++failed;
        // A validation that reached the service reports the 401; one that starts after the session
        // was dropped finds nobody signed in. Which of the five gets which answer depends on
        // timing.
        EXPECT_TRUE(a["err"] == "User info HTTP 401" || a["err"] == "Not authenticated") << a;
    }
    EXPECT_EQ(failed, 5);
    auto out = h.event("auth:loggedOut");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (Value{{"reason", "session_expired"}}));
    // True after an expiry and false after an explicit logout, as the next test shows. The count
    // below proves that this call sends no second event.
    EXPECT_EQ(okv(h.call("auth_logout_expired")), true);
    EXPECT_EQ(okv(h.call("auth_is_authenticated")), false);
    EXPECT_EQ(h.call("auth_validate_session")["err"], "Not authenticated");
    EXPECT_EQ(okv(h.call("auth_get_session")), nullptr);
    h.finish();
    // Counted after the program has ended, so a late second event would be caught.
    EXPECT_EQ(h.count("auth:loggedOut"), 1u);
    EXPECT_FALSE(fs::exists(data_dir(home) / "session.json"));
}

TEST(SignInE2E, AnExplicitLogoutSaysUser) {
    TempDir dir, home;
    DevService svc(dir);
    Harness h(home, svc);
    SIGN_IN(logged_in, h, svc);
    EXPECT_EQ(okv(h.call("auth_clear_session")), nullptr);
    auto out = h.event("auth:loggedOut");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (Value{{"reason", "user"}}));
    EXPECT_EQ(okv(h.call("auth_logout_expired")), false);
    EXPECT_EQ(okv(h.call("auth_is_authenticated")), false);
    h.finish();
    EXPECT_FALSE(fs::exists(data_dir(home) / "session.json"));
}

TEST(SignInE2E, ACancelledSignInAnswersLoginCancelled) {
    TempDir dir, home;
    DevService svc(dir);
    Harness h(home, svc);
    EXPECT_EQ(h.call("auth_await_callback")["err"], "login_cancelled") << "nothing to wait for";
    ASSERT_TRUE(h.call("auth_login_start", {{"provider", "google"}}).contains("ok"));
    EXPECT_TRUE(h.event("auth:loginStarted"));
    // Sent rather than called: the answer comes when the sign-in ends, and a blocking call would
    // never reach the cancel below.
    int waiting = h.send("auth_await_callback", {{"reauthOnly", nullptr}});
    EXPECT_EQ(okv(h.call("auth_login_cancel")), nullptr);
    EXPECT_EQ(h.answer(waiting)["err"], "login_cancelled");
    h.finish();
    // The cancel reaches the caller through the answer to the waiting command, with no status
    // event beside it.
    EXPECT_EQ(h.count("auth:loginStatus"), 0u);
}

// The stand-in's sign-in page was requested (by anyone) since the last clear.
bool signin_page_fetched(DevService& svc) {
    // Compared by prefix, so a query after the path does not matter.
    for (const auto& r : svc.admin("/__dev/requests"))
        if (r["target"].get<std::string>().starts_with("/app/signin")) return true;
    return false;
}

TEST(SignInE2E, WithSelfApprovalTheProgramCompletesTheStandInSignInByItself) {
    TempDir dir, home;
    DevService svc(dir);
    auto env = svc.env();
    env["ORVTERMINAL_TEST_APPROVE_SIGNIN"] = "1";
    // Built on InvokeDriver directly, because Harness passes the service's environment on
    // unchanged.
    InvokeDriver h(home, env);
    auto start = h.call("auth_login_start", {{"provider", "google"}});
    ASSERT_TRUE(start.contains("ok")) << start;
    EXPECT_TRUE(start["ok"].get<std::string>().starts_with(svc.origin() + "/")) << "the address itself is unchanged";
    // Checked without polling: the page has been fetched by the time auth_login_start answers.
    EXPECT_TRUE(signin_page_fetched(svc));
    // The test does not open the address itself, so this answer can only come from the program's
    // own approval.
    auto done = h.call("auth_await_callback", {{"reauthOnly", false}});
    EXPECT_EQ(okv(done), nullptr);
    auto account = h.event("auth:loggedIn");
    ASSERT_TRUE(account);
    EXPECT_EQ((*account)["tarselId"], "acct-1001");
    EXPECT_EQ(okv(h.call("auth_is_authenticated")), true);
    h.finish();
    auto log = orv::testing::read_log(data_dir(home) / "logs/app.log");
    EXPECT_NE(log.find("[Auth] Sign-in approved at the stand-in service by the program"), std::string::npos);
    EXPECT_EQ(log.find("code=c_"), std::string::npos) << "the approval's code never reaches the log";
}

TEST(SignInE2E, WithoutSelfApprovalNothingFetchesTheSignInPage) {
    // Unset, or set to anything but "1": the sign-in waits for the browser.
    for (std::optional<std::string> setting : {std::optional<std::string>(), std::optional<std::string>("yes")}) {
        TempDir dir, home;
        DevService svc(dir);
        auto env = svc.env();
        env["ORVTERMINAL_TEST_APPROVE_SIGNIN"] = setting;
        InvokeDriver h(home, env);
        ASSERT_TRUE(h.call("auth_login_start", {{"provider", "google"}}).contains("ok"));
        int waiting = h.send("auth_await_callback", {{"reauthOnly", false}});
        // That something does not happen cannot be awaited, so the test allows some time. With
        // self-approval on, the fetch is done before auth_login_start even answers.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(signin_page_fetched(svc)) << setting.value_or("unset");
        // Ends the waiting command, which would otherwise stay open with no browser to complete
        // the sign-in.
        EXPECT_EQ(okv(h.call("auth_login_cancel")), nullptr);
        EXPECT_EQ(h.answer(waiting)["err"], "login_cancelled");
        h.finish();
        EXPECT_EQ(h.count("auth:loggedIn"), 0u);
    }
}

}  // namespace
