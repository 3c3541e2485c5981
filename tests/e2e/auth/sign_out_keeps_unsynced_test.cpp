// What a sign-out and a server-reported expiry leave behind: records whose change the sync service never
// confirmed stay in the account's own store, come back when that account signs in again and never reach
// another account; what the service confirmed goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/json.hpp"
#include "services/store/database.hpp"
#include "support/dev_service.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

// Ends a signed-in session in two ways and compares what the list commands answer before, between
// and after sign-ins, folded into one string by listed. Each test calls refuse_sync before
// create_records, so the new records stay unconfirmed; end_session then closes the session, and
// sign_in_as picks the account that comes next. The last test writes the confirmed state straight
// into the account's database instead. The helpers unwrap answers through ok, which gives null for
// a refused command, so a comparison with nullptr relies on the failure that ok itself records.
Value ok(const Value& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer;
    return answer.value("ok", Value());
}

// Every sync request fails at the service from here on, so that nothing the test creates is confirmed.
void refuse_sync(DevService& svc) {
    // The refusal is counted: 10000 answers of 503 are queued for the sync path, and a sync that
    // got past them could confirm a record and spoil the test.
    auto queued = svc.control(
        "/inject", Value{{"path", "/api/terminal/sync"}, {"status", 503}, {"body", "{}"}, {"count", 10000}}.dump());
    // A fatal assertion returns from this helper alone, so the calling test still goes on after a
    // failure here.
    ASSERT_TRUE(queued.contains("queued")) << queued;
}

// One record of each kind the sign-out used to lose, all created while no sync reaches the service.
void create_records(InvokeDriver& h) {
    Value host{{"id", "h1"},
               {"label", "web"},
               {"address", "192.0.2.7"},
               {"port", 22},
               {"createdAt", 1},
               {"updatedAt", 2},
               {"sshConfig", Value{{"port", 22}, {"username", "deploy"}}}};
    Value identity{{"id", "i1"},          {"label", "ci"},  {"username", "ci"},
                   {"privateKey", "KEY"}, {"createdAt", 3}, {"updatedAt", 4}};
    Value group{{"id", "g1"}, {"label", "Prod"}, {"createdAt", 5}, {"updatedAt", 6}};
    Value snippet{{"id", "s1"}, {"label", "disk"}, {"command", "df -h"}, {"createdAt", 7}, {"updatedAt", 8}};
    Value tab{{"id", "t1"}, {"type", "local"}, {"label", "bash"}, {"closedAt", 9}};
    EXPECT_EQ(ok(h.call("hosts_create", {{"host", host}})), nullptr);
    EXPECT_EQ(ok(h.call("identities_create", {{"identity", identity}})), nullptr);
    EXPECT_EQ(ok(h.call("groups_create", {{"group", group}})), nullptr);
    EXPECT_EQ(ok(h.call("snippets_create", {{"snippet", snippet}})), nullptr);
    // The setting and the recent tab come back after a sign-in like the other records, but
    // auth_unsynced_count leaves them out: six calls here make a count of 4.
    EXPECT_EQ(ok(h.call("settings_set", {{"key", "theme"}, {"value", "dark"}})), nullptr);
    EXPECT_EQ(ok(h.call("recents_add", {{"tab", tab}})), nullptr);
}

// The ids each list command answers, joined: "hosts:h1 identities:i1 ...".
std::string listed(InvokeDriver& h) {
    std::string out;
    for (const char* kind : {"hosts", "identities", "groups", "snippets"}) {
        // Ids of one kind are joined without a separator, so hosts h1 and h2 would read
        // "hosts:h1h2", in the order the command lists them.
        out += std::string(out.empty() ? "" : " ") + kind + ":";
        for (const auto& r : ok(h.call(std::string(kind) + "_get_all"))) out += r["id"].get<std::string>();
    }
    out += " recents:";
    for (const auto& r : ok(h.call("recents_load"))) out += r["id"].get<std::string>();
    auto theme = ok(h.call("settings_get", {{"key", "theme"}}));
    // An answer that is not a string, such as null for a setting that was not set, shows as "-".
    out += " theme:" + (theme.is_string() ? theme.get<std::string>() : std::string("-"));
    return out;
}

// Both texts must match the output of listed to the space; a kind added there changes these two
// and the literal at the end of the last test.
constexpr const char* kNothing = "hosts: identities: groups: snippets: recents: theme:-";
constexpr const char* kEverything = "hosts:h1 identities:i1 groups:g1 snippets:s1 recents:t1 theme:dark";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One more check after the deadline catches a condition that came true during the last sleep.
    return done();
}

// User goes through auth_clear_session; Expiry has the service drop the session and lets the next
// validation find that out.
enum class Road { User, Expiry };

// Ends the session by the road, waiting until the clean-up has finished.
void end_session(SignedIn& s, Road road) {
    auto& h = s.harness;
    // Counted first, because a test that ended a session earlier already holds such an event, and
    // the wait below must see a new one.
    const auto before = h.count("auth:loggedOut");
    if (road == Road::User) {
        EXPECT_EQ(ok(h.call("auth_clear_session")), nullptr);
    } else {
        EXPECT_EQ(s.svc.admin("/__dev/expire", R"({"all":true})")["expired"], 1);
        EXPECT_TRUE(h.call("auth_validate_session").contains("err"));
    }
    ASSERT_TRUE(eventually([&] { return h.count("auth:loggedOut") > before; }));
    EXPECT_EQ(ok(h.call("auth_is_authenticated")), false);
}

void sign_in_as(SignedIn& s, const std::string& account) {
    s.svc.admin("/__dev/config", Value{{"default_account", account}}.dump());
    auto in = sign_in(s.harness, s.svc);
    ASSERT_TRUE(in);
}

class SignOutKeeps : public ::testing::TestWithParam<Road> {
protected:
    // Members are built in the order they are declared, so s must stand above the reference that
    // binds to its harness.
    SignedIn s;
    InvokeDriver& h = s.harness;
};

TEST_P(SignOutKeeps, UnsyncedRecordsStayWithTheirAccountOnly) {
    ASSERT_TRUE(s.account.has_value());
    refuse_sync(s.svc);
    create_records(h);
    // Without this check, the empty lists after the sign-out would prove nothing.
    ASSERT_EQ(listed(h), kEverything);
    EXPECT_EQ(ok(h.call("auth_unsynced_count")), 4) << "a host, an identity, a group and a snippet";

    end_session(s, GetParam());
    EXPECT_EQ(listed(h), kNothing) << "signed out, the account's records are out of sight";
    // The count follows the account in view: it is 0 here and 4 again once the owner is back.
    EXPECT_EQ(ok(h.call("auth_unsynced_count")), 0);

    // The other account signs in before the owner does, so the records must also outlast a
    // stranger's session on the same device.
    sign_in_as(s, "acct-2002");
    EXPECT_EQ(listed(h), kNothing) << "another account never receives them";

    sign_in_as(s, "acct-1001");
    EXPECT_EQ(listed(h), kEverything);
    // listed compares ids alone, so the private key shows that the contents came back too.
    EXPECT_EQ(ok(h.call("identities_get_all"))[0]["privateKey"], "KEY");
    EXPECT_EQ(ok(h.call("auth_unsynced_count")), 4) << "still owed to the service";
}

// The lambda names the instances, so a run shows ".../User" and ".../Expiry" in place of an index.
INSTANTIATE_TEST_SUITE_P(BothRoads, SignOutKeeps, ::testing::Values(Road::User, Road::Expiry),
                         [](const auto& info) { return info.param == Road::User ? "User" : "Expiry"; });

TEST(SignOutKeepsLocked, AnExpiryWithTheVaultLockedKeepsTheSealedStoreForTheAccount) {
    constexpr const char* kPassword = "Correct-Horse-Battery-9";
    SignedIn s;
    ASSERT_TRUE(s.account.has_value());
    auto& h = s.harness;
    refuse_sync(s.svc);
    // The vault is created before the records and locked after them, so the clean-up of the expiry
    // runs while the vault is locked.
    ASSERT_TRUE(h.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 15}}).contains("ok"));
    create_records(h);
    ASSERT_TRUE(h.call("vault_lock").contains("ok"));

    end_session(s, Road::Expiry);
    sign_in_as(s, "acct-1001");
    // The password from before the expiry still opens the vault, so the vault stayed with the
    // account as well.
    ASSERT_TRUE(h.call("vault_unlock", {{"password", kPassword}}).contains("ok"));
    EXPECT_EQ(listed(h), kEverything);
}

TEST(SignOutDeletes, RecordsTheServiceConfirmedGoAsBefore) {
    SignedIn s;
    ASSERT_TRUE(s.account.has_value());
    auto& h = s.harness;
    refuse_sync(s.svc);
    create_records(h);
    // The service's acknowledgement, as a push settles it: synced rows, no queued change, a fresh pull.
    {
        // The harness is still running, so the test edits the file through a handle of its own,
        // which goes out of scope before the next command.
        auto db = init_open((s.data_dir() / "users/acct-1001/data.db").string());
        ASSERT_TRUE(db);
        auto settled = (*db)->with_connection([](sql::Connection& c) {
            // Hosts carry their state in a column, while the other kinds are settled by deleting
            // their pending rows from settings; together this takes the count from 4 to 0. In GLOB
            // the underscore is a plain character, unlike in LIKE.
            return c.exec(
                "UPDATE hosts SET sync_status = 0;"
                "DELETE FROM settings WHERE key GLOB 'coverage_*_pending:*';"
                "UPDATE settings SET value = 'true' WHERE key = 'coverage_fresh_pull';");
        });
        ASSERT_TRUE(settled) << settled.error();
    }
    EXPECT_EQ(ok(h.call("auth_unsynced_count")), 0);
    // One edit after the acknowledgement is owed again, and is the one record kept.
    Value host{{"id", "h2"},
               {"label", "db"},
               {"address", "192.0.2.8"},
               {"port", 22},
               {"createdAt", 1},
               {"updatedAt", 2},
               {"sshConfig", Value{{"port", 22}, {"username", "ops"}}}};
    EXPECT_EQ(ok(h.call("hosts_create", {{"host", host}})), nullptr);
    EXPECT_EQ(ok(h.call("auth_unsynced_count")), 1);

    end_session(s, Road::User);
    sign_in_as(s, "acct-1001");
    // The confirmed h1, i1, g1 and s1 are gone and h2 is back, while the tab and the theme stay
    // although the count never included them.
    EXPECT_EQ(listed(h), "hosts:h2 identities: groups: snippets: recents:t1 theme:dark");
}

}  // namespace
}  // namespace orv::testing
