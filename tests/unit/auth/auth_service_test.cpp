#include <gtest/gtest.h>
#include <sys/stat.h>

#include "auth_fixture.hpp"
#include "services/auth/auth_login.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace orv;
using namespace orv::testing;

std::shared_ptr<AuthService> restore_from(const TempDir& dir, const std::string& content) {
    write_file(dir / "session.json", content);
    return auth_restore_session(dir.path(), web_origin());
}

int mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(AuthRestore, NoFileMeansSignedOutWithoutALogLine) {
    TempDir dir;
    LogCapture logs;
    auto auth = auth_restore_session(dir.path(), web_origin());
    EXPECT_FALSE(auth->api_context());
    EXPECT_TRUE(auth->is_origin_trusted());
    EXPECT_EQ(auth->session_generation(), 1u);
    EXPECT_EQ(auth->brand(), ServiceEnvironment::primary);
    EXPECT_TRUE(logs.lines().empty());
}

TEST(AuthRestore, ASessionIdAloneSignsInOnTheDefaultOrigin) {
    TempDir dir;
    LogCapture logs;
    auto auth = restore_from(dir, R"({"session_id":"abc"})");
    auto ctx = auth->api_context();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->cookie, "session_id=abc");
    EXPECT_FALSE(ctx->api_origin);
    EXPECT_EQ(ctx->generation, 1u);
    EXPECT_TRUE(logs.contains("INFO [Auth] Restored session from disk tarsel_id:none email:none membership:none"));
}

TEST(AuthRestore, FieldsAreIndependentAndTyped) {
    TempDir dir;
    auto auth = restore_from(dir, R"({"session_id":"s","tarsel_id":"a1","email":"e@x","user_name":"N",
        "credits":12.5,"membership_type":"pro","ovx_token":"tok","unknown":[1,2]})");
    EXPECT_EQ(auth->tarsel_id(), "a1");
    EXPECT_EQ(auth->email(), "e@x");
    EXPECT_EQ(auth->user_name(), "N");
    EXPECT_FALSE(auth->credits()) << "a fraction is not an integer";
    EXPECT_EQ(auth->membership_type(), "pro");
    EXPECT_EQ(auth->ovx_token(), "tok");
    EXPECT_EQ(restore_from(dir, R"({"session_id":"s","credits":"250"})")->credits(), std::nullopt);
    EXPECT_EQ(restore_from(dir, R"({"session_id":"s","credits":-3})")->credits(), -3);
    EXPECT_EQ(restore_from(dir, R"({"tarsel_id":"only"})")->tarsel_id(), "only");
    EXPECT_EQ(restore_from(dir, R"({"session_id":"a","session_id":"b"})")->session_id(), "b") << "the last key counts";
}

TEST(AuthRestore, MalformedFilesStartSignedOut) {
    TempDir dir;
    for (std::string text : {"[1]", "{", "{} x", "\xff\xfe", "null"}) {
        LogCapture logs;
        auto auth = restore_from(dir, text);
        EXPECT_FALSE(auth->session_id()) << text;
        EXPECT_TRUE(logs.lines().empty()) << text;
    }
}

TEST(AuthRestore, AnUnacceptableApiOriginDiscardsTheWholeSession) {
    TempDir dir;
    for (std::string origin :
         std::vector<std::string>{R"("")", R"("https://)" + tenant_host() + R"(/")",
                                  R"("http://)" + tenant_host() + "\"", "5", R"("https://other.example.net")"}) {
        LogCapture logs;
        auto auth = restore_from(dir, R"({"session_id":"s","tarsel_id":"a","api_origin":)" + origin + "}");
        EXPECT_FALSE(auth->tarsel_id()) << origin;
        EXPECT_TRUE(logs.contains("WARN [Auth] Discarding persisted session with an untrusted api_origin")) << origin;
        EXPECT_TRUE(std::filesystem::exists(dir / "session.json")) << "the file is left alone";
    }
}

TEST(AuthRestore, AnUnlistedRegionalOriginIsKeptButSilentUntilTheDirectoryListsIt) {
    TempDir dir;
    auto host = host_in("restore-region");
    auto auth = restore_from(dir, R"({"session_id":"s","ovx_token":"t","api_origin":"https://)" + host + "\"}");
    EXPECT_EQ(auth->api_origin(), "https://" + host);
    EXPECT_FALSE(auth->session_id());
    EXPECT_FALSE(auth->ovx_token());
    EXPECT_FALSE(auth->api_context());
    list_regional_hosts({host});
    EXPECT_EQ(auth->session_id(), "s");
    EXPECT_EQ(auth->ovx_token(), "t");
    ASSERT_TRUE(auth->api_context());
    EXPECT_EQ(auth->api_context()->api_origin, "https://" + host);
}

TEST(AuthPersist, OneCompactLineWithAllEightKeysSortedAndPrivate) {
    TempDir dir;
    auto auth = auth_restore_session(dir.path(), web_origin());
    auth->persist();
    EXPECT_FALSE(std::filesystem::exists(dir / "session.json")) << "nothing without a session";
    ASSERT_TRUE(auth->set_session("sid-1", std::nullopt));
    auth->set_profile("ünï@x.test", "Name \"Q\"");
    EXPECT_EQ(read_file(dir / "session.json"),
              R"({"api_origin":null,"credits":null,"email":"ünï@x.test","membership_type":null,"ovx_token":null,)"
              R"("session_id":"sid-1","tarsel_id":null,"user_name":"Name \"Q\""})");
    EXPECT_EQ(mode_of(dir / "session.json"), 0600);
    auth->set_credits(250, "pro");
    auth->set_tarsel_id("a1");
    auto again = auth_restore_session(dir.path(), web_origin());
    EXPECT_EQ(again->session_id(), "sid-1");
    EXPECT_EQ(again->credits(), 250);
    EXPECT_EQ(again->tarsel_id(), "a1");
    EXPECT_EQ(again->email(), "ünï@x.test");
}

TEST(AuthPersist, AFailedWriteIsLoggedAndTheSessionStays) {
    TempDir dir;
    auto auth = auth_restore_session(dir.path() / "missing-dir", web_origin());
    LogCapture logs;
    EXPECT_TRUE(auth->set_session("s", std::nullopt));
    EXPECT_EQ(auth->session_id(), "s");
    EXPECT_TRUE(logs.contains("WARN [Auth] Session persistence failed error:"));
}

TEST(AuthSession, SetSessionRaisesTheGenerationAndClearsTheToken) {
    TempDir dir;
    auto auth = restore_from(dir, R"({"session_id":"s","ovx_token":"t","tarsel_id":"a"})");
    auth->set_expired_logout(true);
    ASSERT_TRUE(auth->set_session("s", std::nullopt));
    ASSERT_TRUE(auth->set_session("s", std::nullopt));
    EXPECT_EQ(auth->session_generation(), 3u);
    EXPECT_FALSE(auth->ovx_token());
    EXPECT_FALSE(auth->expired_logout());
    EXPECT_EQ(auth->tarsel_id(), "a") << "account fields are not touched";

    LogCapture logs;
    EXPECT_FALSE(auth->set_session("x", "https://other.example.net"));
    EXPECT_TRUE(logs.contains("WARN [Auth] Refusing session with an untrusted api_origin"));
    EXPECT_EQ(auth->session_id(), "s");
    EXPECT_EQ(auth->session_generation(), 3u);
    EXPECT_TRUE(auth->set_session("", "https://" + tenant_host()));
    EXPECT_EQ(auth->api_context()->cookie, "session_id=") << "an empty id counts as held";
}

TEST(AuthSession, ClearEmptiesEverythingAndDeletesTheFile) {
    TempDir dir;
    auto auth = restore_from(dir, R"({"session_id":"s","tarsel_id":"a","email":"e","credits":3})");
    auth->clear();
    EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
    EXPECT_EQ(auth->session_generation(), 2u);
    EXPECT_FALSE(auth->session_id());
    EXPECT_FALSE(auth->tarsel_id());
    EXPECT_FALSE(auth->email());
    EXPECT_FALSE(auth->credits());
    auth->clear();
    EXPECT_EQ(auth->session_generation(), 3u) << "no file is no error";
}

TEST(AuthSession, AnExpiryOfTheCurrentGenerationSignsOutAtOnce) {
    TempDir dir;
    auto auth = restore_from(dir, R"({"session_id":"s"})");
    EXPECT_FALSE(auth->mark_expired(7)) << "a stale generation changes nothing";
    EXPECT_EQ(auth->mark_expired(1), 0u);
    EXPECT_FALSE(auth->api_context());
    EXPECT_EQ(auth->session_id(), "s") << "the id stays until the clean-up";
    EXPECT_EQ(auth->mark_expired(1), 1u) << "the second reply finds it raised already";
    auth->set_session("new", std::nullopt);
    EXPECT_TRUE(auth->api_context()) << "a new session counts again";
}

TEST(TrustTests, Origins) {
    struct Case {
        std::string origin;
        bool trusted;
    } cases[] = {
        {"https://", false},
        {"https://" + tenant_host(), true},
        {"https://" + tenant_host() + ":443", false},
        {"https://" + tenant_host() + "/", false},
        {"HTTPS://" + tenant_host(), false},
        {"https://EU." + primary_domain(), false},
        {"https://" + www(), false},
        {"https://" + host_in("not-listed-anywhere"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(auth_service::is_trusted_api_origin(c.origin, ServiceEnvironment::primary), c.trusted) << c.origin;
    EXPECT_FALSE(auth_service::is_trusted_api_origin("https://" + tenant_host(), ServiceEnvironment::secondary));
    EXPECT_FALSE(auth_service::is_trusted_api_origin("https://" + tenant_host(), ServiceEnvironment::none));
}

TEST(TrustTests, ServiceUrls) {
    EXPECT_TRUE(auth_service::is_service_url("https://r1." + secondary_domain()));
    EXPECT_TRUE(auth_service::is_service_url("https://" + host_in("r1")));
    EXPECT_FALSE(auth_service::is_service_url("https://" + tenant_host()));
    EXPECT_FALSE(auth_service::is_service_url("https://" + www()));
    EXPECT_FALSE(auth_service::is_service_url("http://" + host_in("r1")));
    EXPECT_FALSE(auth_service::is_service_url("https://" + host_in("r1") + "/"));
    EXPECT_FALSE(auth_service::is_service_url("https://" + primary_domain()));
}

TEST(UserDataKey, IdAloneOrIdAtHost) {
    using auth_login::user_data_key_for;
    EXPECT_EQ(user_data_key_for("a1", std::nullopt), "a1");
    EXPECT_EQ(user_data_key_for("a1", "https://" + tenant_host()), "a1@" + tenant_host());
    EXPECT_EQ(user_data_key_for("a1", "http://" + tenant_host()), "a1");
    EXPECT_EQ(user_data_key_for("a1", "https://"), "a1");
    EXPECT_EQ(user_data_key_for("", "https://h"), "@h");
}

TEST(UserDataKey, OnlySafeAccountIdsNameADirectory) {
    for (std::string id : {"acct-1001", "A.b_c-9"}) EXPECT_TRUE(auth_login::is_safe_account_id(id)) << id;
    for (std::string id : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3), "a b",
                                                   "a@b", std::string(129, 'a')})
        EXPECT_FALSE(auth_login::is_safe_account_id(id)) << id;
    TempDir dir;
    EXPECT_EQ(auth_login::user_data_key(*restore_from(dir, R"({"tarsel_id":"acct-1"})")), "acct-1");
    EXPECT_FALSE(auth_login::user_data_key(*restore_from(dir, R"({"tarsel_id":"../escape"})")));
    EXPECT_FALSE(auth_login::user_data_key(*restore_from(dir, R"({"session_id":"s"})")));
}

TEST(SignedInCheck, GuardedCallsHoldTheReadSideAndALogoutWaitsForThem) {
    TempDir dir;
    auto auth = auth_restore_session(dir.path(), web_origin());
    LogCapture logs;
    auto refused = run(auth_service::require_authenticated(auth));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Not authenticated");
    EXPECT_TRUE(logs.lines().empty()) << "the check writes no log line";

    auth->set_session("s", std::nullopt);
    auto first = run(auth_service::require_authenticated(auth));
    auto second = run(auth_service::require_authenticated(auth));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second) << "readers do not block each other";

    std::atomic<bool> wrote{false};
    auto writer = [](std::shared_ptr<AuthService> a, std::atomic<bool>* done) -> rt::Task<void> {
        auto t = co_await a->transition_mutex().lock();
        auto w = co_await a->account_write();
        a->clear();
        done->store(true);
    };
    rt::spawn(writer(auth, &wrote));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(wrote.load()) << "the writer waits for the running readers";
    EXPECT_TRUE(auth->api_context()) << "the signed-in question answers meanwhile";
    *first = rt::AsyncRwLock::ReadGuard();
    *second = rt::AsyncRwLock::ReadGuard();
    ASSERT_TRUE(eventually([&] { return wrote.load(); }));
    auto after = run(auth_service::require_authenticated(auth));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "Not authenticated");
}

}  // namespace
