// The settings store and the coverage bookkeeping kept in it.
#include "db_fixture.hpp"

namespace orv::testing {
namespace {

using json::Value;

class SettingsTest : public DbTest {
protected:
    // ASSERT_TRUE returns from put() alone, so a failed write marks the test as failed but the
    // test body carries on.
    void put(const std::string& key, const std::string& value) { ASSERT_TRUE(db().set_setting(key, value)); }
};

TEST_F(SettingsTest, ReadWriteAndDelete) {
    // The outer star unwraps the Result and leaves an optional, so a missing key is a successful
    // read of nullopt and not an error.
    EXPECT_EQ(*db().get_setting("update_channel"), std::nullopt);
    put("update_channel", "beta");
    // The second write to the same key replaces the value in place; the count below would be 2 if
    // it added a row.
    put("update_channel", "stable");
    EXPECT_EQ(*db().get_setting("update_channel"), "stable");
    EXPECT_EQ(query_one(db(), "SELECT count(*) FROM settings WHERE key='update_channel'"), "1");

    // An empty string is a stored value and must read back as such, distinct from the nullopt of a
    // missing key.
    put("empty", "");
    EXPECT_EQ(*db().get_setting("empty"), std::optional<std::string>(""));
    // Keys are case-sensitive. If they were not, the second put would overwrite the first and
    // "Theme" would read "b".
    put("Theme", "a");
    put("theme", "b");
    EXPECT_EQ(*db().get_setting("Theme"), "a");

    // Deleting a key that was not written is a success, so callers need not check for it first.
    ASSERT_TRUE(db().delete_setting("never-written"));
    // The conditional delete compares the stored value first. "other" does not match "a", so the
    // row stays, and the call still reports no error.
    ASSERT_TRUE(db().delete_setting_if("Theme", "other"));
    EXPECT_EQ(*db().get_setting("Theme"), "a");
    ASSERT_TRUE(db().delete_setting_if("Theme", "a"));
    EXPECT_EQ(*db().get_setting("Theme"), std::nullopt);
    ASSERT_TRUE(db().delete_setting("theme"));
    EXPECT_EQ(*db().get_setting("theme"), std::nullopt);
}

TEST_F(SettingsTest, UserListingHidesCoverageBookkeepingOnly) {
    put("close_to_tray", "true");
    put("coverage_edit_epoch", "4");
    put("coverage_snippet_pending:s1", "null");
    // This key and the next must stay visible. An SQLite LIKE 'coverage_%' would hide both, since
    // LIKE ignores ASCII case by default and takes the underscore as any single character.
    put("Coverage_upper", "x");
    put("coveragefoo", "y");
    // The keys next to the prefix on either side of it, in byte order.
    put("coverage", "1");
    // This is the bare prefix and counts as bookkeeping. The underscore is byte 0x5F, with ^ at
    // 0x5E and the backtick at 0x60, so the hidden keys are those from "coverage_" up to, but not
    // including, "coverage`".
    put("coverage_", "2");
    put("coverage^", "3");
    put("coverage`", "4");
    // 0xFF is the highest byte and not valid UTF-8. The key still falls inside the prefix range,
    // so it must be hidden and must not make the listing fail.
    put("coverage_\xff", "5");
    put("été", "6");
    auto all = db().list_user_settings();
    ASSERT_TRUE(all.has_value());
    // Comparing the whole map checks both directions: of the eleven keys written, seven are listed
    // and the four that start with "coverage_" are left out.
    EXPECT_EQ(*all, (std::map<std::string, std::string>{{"close_to_tray", "true"},
                                                        {"Coverage_upper", "x"},
                                                        {"coveragefoo", "y"},
                                                        {"coverage", "1"},
                                                        {"coverage^", "3"},
                                                        {"coverage`", "4"},
                                                        {"été", "6"}}));
}

TEST_F(SettingsTest, LocalEditMarkCountsEditsAndClearsFreshPull) {
    // With no epoch row the count starts from 0, so the first edit gives 1. The fresh-pull flag is
    // written as "false" even though it was not set before.
    ASSERT_TRUE(db().note_local_edit());
    EXPECT_EQ(epoch(), "1");
    EXPECT_EQ(setting("coverage_fresh_pull"), "false");

    // An existing count is carried on, here from 41 to 42, and a "true" fresh-pull flag is
    // withdrawn in the same call.
    put("coverage_edit_epoch", "41");
    put("coverage_fresh_pull", "true");
    ASSERT_TRUE(db().note_local_edit());
    EXPECT_EQ(epoch(), "42");
    EXPECT_EQ(setting("coverage_fresh_pull"), "false");

    // Text that is not a number counts as 0 and not as an error, so the next edit starts again at
    // 1.
    put("coverage_edit_epoch", "garbage");
    ASSERT_TRUE(db().note_local_edit());
    EXPECT_EQ(epoch(), "1");
}

TEST_F(SettingsTest, FreshPullIsRecordedOnlyWhileTheEpochIsUnchanged) {
    // No epoch row counts as "0".
    ASSERT_TRUE(db().mark_fresh_pull("0"));
    EXPECT_EQ(setting("coverage_fresh_pull"), "true");

    // A local edit during the pull: the stale epoch is refused and nothing changes.
    ASSERT_TRUE(db().note_local_edit());
    std::string read_before_pull = "0";
    // The caller passes the epoch it read before the pull, 0, while the edit has moved it to 1.
    // The refusal is not reported as an error; it shows only in the flag, which stays "false".
    ASSERT_TRUE(db().mark_fresh_pull(read_before_pull));
    EXPECT_EQ(setting("coverage_fresh_pull"), "false");
    EXPECT_EQ(epoch(), "1");

    // A pull that began after the edit passes the current epoch, 1, and is recorded.
    ASSERT_TRUE(db().mark_fresh_pull("1"));
    EXPECT_EQ(setting("coverage_fresh_pull"), "true");

    // The same compare-and-set guards the settings-push flag.
    put("coverage_settings_pending", "true");
    ASSERT_TRUE(db().clear_settings_pending("0"));
    EXPECT_EQ(setting("coverage_settings_pending"), "true");
    ASSERT_TRUE(db().clear_settings_pending("1"));
    // Clearing the flag removes its row and does not write "false" into it.
    EXPECT_EQ(setting("coverage_settings_pending"), "<none>");
}

TEST_F(SettingsTest, CleanTestNeedsAFreshPullAndNoPendingWork) {
    // With nothing pending the answer is still false: the state counts as clean only after a pull
    // has been recorded.
    EXPECT_EQ(db().coverage_is_clean(), Result<bool>(false));  // no fresh pull recorded
    put("coverage_fresh_pull", "true");
    EXPECT_EQ(db().coverage_is_clean(), Result<bool>(true));

    struct Case {
        const char* name;
        const char* sql;
        bool clean;
    };
    // Each case adds one row to a state that is otherwise clean, so a false result comes from that
    // row. Queue markers count by being there, even with the value 'null', while the two flags
    // count only when they hold "true": 'false' and 'yes' leave the state clean.
    const Case cases[] = {
        {"host held back",
         "INSERT INTO hosts(id,label,address,created_at,updated_at,sync_status) "
         "VALUES('h','h','a',1,1,3)",
         false},
        {"note pending", "INSERT INTO command_notes(id,host_id,command_id,sync_status) VALUES('n','h','c',1)", false},
        {"snippet queued as delete", "INSERT INTO settings VALUES('coverage_snippet_pending:s','null')", false},
        {"entity queued", "INSERT INTO settings VALUES('coverage_entity_pending:group:g','{}')", false},
        {"recovery owed", "INSERT INTO settings VALUES('coverage_recovery_required','true')", false},
        {"recovery flag not true", "INSERT INTO settings VALUES('coverage_recovery_required','false')", true},
        {"settings push owed", "INSERT INTO settings VALUES('coverage_settings_pending','true')", false},
        {"settings flag not true", "INSERT INTO settings VALUES('coverage_settings_pending','yes')", true},
    };
    for (const auto& c : cases) {
        // The savepoint keeps the cases apart; without it the first blocking row would make the
        // later "true" cases fail.
        exec_sql(db(), "SAVEPOINT c");
        exec_sql(db(), c.sql);
        EXPECT_EQ(db().coverage_is_clean(), Result<bool>(c.clean)) << c.name;
        // ROLLBACK TO undoes the insert but leaves the savepoint open, so RELEASE has to follow to
        // close it.
        exec_sql(db(), "ROLLBACK TO c; RELEASE c");
    }
}

TEST_F(SettingsTest, SnippetQueueRowsDecode) {
    struct Case {
        const char* key;
        const char* value;
        const char* id;
        const char* queued;  // compact JSON, or nullptr for no value
    };
    // The prefix is stripped as often as it repeats, so the doubled key gives "dbl", and the bare
    // prefix gives an empty id. The upper-case key is listed too, but the stripping is
    // case-sensitive and leaves it whole. A null with white space around it still decodes to no
    // value.
    const Case cases[] = {
        {"coverage_snippet_pending:abc", "{\"label\":\"x\"}", "abc", "{\"label\":\"x\"}"},
        {"coverage_snippet_pending:coverage_snippet_pending:dbl", "null", "dbl", nullptr},
        {"coverage_snippet_pending:", " null \n", "", nullptr},
        {"COVERAGE_SNIPPET_PENDING:up", "[1]", "COVERAGE_SNIPPET_PENDING:up", "[1]"},
    };
    for (const auto& c : cases) put(c.key, c.value);
    auto rows = db().list_snippet_pending();
    ASSERT_TRUE(rows.has_value()) << rows.error();
    std::map<std::string, std::optional<std::string>> got;
    for (auto& [id, v] : *rows) got[id] = v ? std::optional(json::compact(*v)) : std::nullopt;
    // The map is keyed by id, so an equal size also shows that no two cases ended up under one id.
    ASSERT_EQ(got.size(), std::size(cases));
    for (const auto& c : cases) {
        // This check has to come before got[c.id], because operator[] would insert an empty
        // optional for a missing id and so satisfy the cases that expect no value.
        ASSERT_TRUE(got.contains(c.id)) << c.key;
        EXPECT_EQ(got[c.id], c.queued ? std::optional<std::string>(c.queued) : std::nullopt) << c.key;
    }

    // The closing brace is missing. One row that does not parse fails the whole list, so the good
    // rows above are not returned either.
    put("coverage_snippet_pending:cut", "{\"label\":\"x\"");
    auto bad = db().list_snippet_pending();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "COVERAGE_QUEUE_INVALID");
}

TEST_F(SettingsTest, LastGoodRowsDecodeOrFailTheList) {
    put("coverage_last_good:snippets:abc", R"({"label":"Deploy","command":"rm -rf /tmp/x"})");
    // The store name ends at the first colon after the prefix and the rest is the id, so
    // "hosts:a:b" gives the id "a:b". The value is an array with no label to read, which yields a
    // null label and not an error.
    put("coverage_last_good:hosts:a:b", "[1]");
    put("coverage_last_good:hosts:n", R"({"label":7})");
    auto rows = db().list_last_good();
    ASSERT_TRUE(rows.has_value()) << rows.error();
    std::map<std::string, Value> by_id;
    for (auto& r : *rows) by_id[r["id"].get<std::string>()] = r;
    // Only the label is taken from the stored record; the command is left out of the listing.
    EXPECT_EQ(by_id["abc"], Value::parse(R"({"store":"snippets","id":"abc","label":"Deploy"})"));
    EXPECT_EQ(by_id["a:b"], Value::parse(R"({"store":"hosts","id":"a:b","label":null})"));
    // The label is passed through with its JSON type, so the number 7 is not turned into text.
    EXPECT_EQ(by_id["n"], Value::parse(R"({"store":"hosts","id":"n","label":7})"));

    // The first key has no id part after the store name and the second value is not JSON. Each is
    // tried in its own savepoint, so the second failure cannot be caused by the first row.
    for (auto [key, value] :
         {std::pair{"coverage_last_good:hosts", "{}"}, std::pair{"coverage_last_good:hosts:x", "x"}}) {
        exec_sql(db(), "SAVEPOINT c");
        put(key, value);
        auto bad = db().list_last_good();
        ASSERT_FALSE(bad.has_value()) << key;
        EXPECT_EQ(bad.error(), "COVERAGE_BASELINE_INVALID") << key;
        exec_sql(db(), "ROLLBACK TO c; RELEASE c");
    }
}

TEST_F(SettingsTest, EntityQueueAndHeldBackSummary) {
    put("coverage_entity_pending:group:g1", R"({"action":"delete"})");
    // This value is not JSON, yet the entity list accepts the row, whereas the snippet list fails
    // on such a value.
    put("coverage_entity_pending:identity:i1", "x");
    auto entities = db().list_entity_pending();
    ASSERT_TRUE(entities.has_value());
    EXPECT_EQ(entities->size(), 2u);

    // Status 3 and status 4 are the held-back ones, and 4 is reported as deleted. h1 has status 1
    // and must not appear in the summary.
    exec_sql(db(),
             "INSERT INTO hosts(id,label,address,created_at,updated_at,sync_status) VALUES"
             "('h3','Web','a',1,1,3),('h4','Db','a',1,1,4),('h1','Up','a',1,1,1)");
    exec_sql(db(), "INSERT INTO command_notes(id,host_id,command_id,sync_status) VALUES('n4','h3','c9',4)");
    auto summary = db().pending_summary();
    ASSERT_TRUE(summary.has_value()) << summary.error();
    std::map<std::string, Value> by_id;
    for (auto& r : *summary) by_id[r["id"].get<std::string>()] = r;
    // The three entries are h3, h4 and n4; the two queued entities above are not part of the
    // summary.
    ASSERT_EQ(by_id.size(), 3u);
    EXPECT_EQ(by_id["h3"], Value::parse(R"({"kind":"host","id":"h3","label":"Web","deleted":false})"));
    EXPECT_EQ(by_id["h4"]["deleted"], true);
    // A note's label in the summary is made of its host id and command id, here "h3" and "c9".
    EXPECT_EQ(by_id["n4"], Value::parse(R"({"kind":"note","id":"n4","label":"h3 / c9","deleted":true})"));

    // A row that cannot be read fails the whole summary.
    exec_sql(db(),
             "INSERT INTO hosts(id,label,address,created_at,updated_at,sync_status) VALUES"
             "('hb',CAST('x' AS BLOB),'a',1,1,3)");
    // The cast leaves a blob in the label column, which is not read as text, so the error reaches
    // the caller and the row is not skipped.
    EXPECT_FALSE(db().pending_summary().has_value());
}

TEST_F(SettingsTest, SettlingASnippetMarkerOnlyWhenItStillHoldsThePushedValue) {
    const Value pushed = Value::parse(R"({"id":"s1","label":"Disk","command":"df -h"})");
    // The marker differs from the pushed value in its label, as after an edit made while the push
    // was running. Settling must leave it queued and must not record the pushed value as the
    // baseline.
    put("coverage_snippet_pending:s1", R"({"command":"df -h","id":"s1","label":"Other"})");
    ASSERT_TRUE(db().settle_snippet_pending("s1", pushed));
    EXPECT_NE(setting("coverage_snippet_pending:s1"), "<none>");
    EXPECT_EQ(setting("coverage_raw:snippets:s1"), "<none>");

    put("coverage_snippet_pending:s1", json::compact(pushed));
    // Now the marker equals the pushed value, so it is removed and that value becomes the
    // baseline. apply_settings_batch settles in the same way here as settle_snippet_pending.
    ASSERT_TRUE(db().apply_settings_batch("s1", pushed));
    EXPECT_EQ(setting("coverage_snippet_pending:s1"), "<none>");
    EXPECT_EQ(setting("coverage_raw:snippets:s1"), json::compact(pushed));

    put("coverage_snippet_pending:s2", "null");
    // No value stands for a pushed delete and matches a "null" marker. The baseline is then the
    // text "null", which differs from having no baseline row.
    ASSERT_TRUE(db().settle_snippet_pending("s2", std::nullopt));
    EXPECT_EQ(setting("coverage_raw:snippets:s2"), "null");
}

TEST_F(SettingsTest, QueuedSnippetDeleteAndRestore) {
    // The snippet does not exist locally, yet the delete is queued and counts as a local edit.
    ASSERT_TRUE(db().delete_snippet_queued("ghost"));
    EXPECT_EQ(setting("coverage_snippet_pending:ghost"), "null");
    EXPECT_EQ(epoch(), "1");

    exec_sql(db(),
             "INSERT INTO snippets(id,label,command,created_at,updated_at,sync_status,extra) "
             "VALUES('s1','Old','ls',100,100,1,'{\"k\":1}')");
    // The creation time 999 here differs from the stored 100 on purpose: restoring over an
    // existing row keeps the row's creation time, sync status and extra, and takes the other
    // checked columns from the snippet.
    Snippet s{"s1", "New", "ls -la", "desc", std::nullopt, std::nullopt, {"h1", "h2"}, 999, 200};
    const Value pending = Value::parse(R"({"id":"s1","label":"New"})");
    ASSERT_TRUE(db().restore_snippet(s, pending));
    EXPECT_EQ(query_one(db(),
                        "SELECT label||'|'||command||'|'||created_at||'|'||updated_at||'|'||sync_status||'|'||"
                        "extra||'|'||target_host_ids FROM snippets WHERE id='s1'"),
              R"(New|ls -la|100|200|1|{"k":1}|["h1","h2"])");
    EXPECT_EQ(setting("coverage_snippet_pending:s1"), json::compact(pending));
    EXPECT_EQ(epoch(), "2");

    // With no row to keep values from, the snippet's own creation time, 5, is used, and an empty
    // host list is stored as "[]".
    Snippet fresh{"s2", "Fresh", "uptime", std::nullopt, std::nullopt, std::nullopt, {}, 5, 6};
    ASSERT_TRUE(db().restore_snippet(fresh, Value(nullptr)));
    EXPECT_EQ(query_one(db(), "SELECT created_at||'|'||updated_at||'|'||target_host_ids FROM snippets WHERE id='s2'"),
              "5|6|[]");

    // A failing write rolls the mark and the marker back with it.
    Snippet orphan{"s3", "X", "x", std::nullopt, "no-such-group", std::nullopt, {}, 1, 1};
    auto st = db().restore_snippet(orphan, Value(nullptr));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "FOREIGN KEY constraint failed");
    // The count of 3 comes from restoring s2. The failed call must not leave a fourth edit behind.
    EXPECT_EQ(epoch(), "3");
    EXPECT_EQ(setting("coverage_snippet_pending:s3"), "<none>");
}

TEST_F(SettingsTest, RecoveryReceiptAndTheRowReadInsideATransaction) {
    // Inside a transaction a missing row is an error, unlike get_setting, which returns nullopt
    // for it.
    auto none = db().with_connection([](sql::Connection& c) { return Database::recovery_receipt(c); });
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "Query returned no rows");
    put("coverage_recovery_receipt", "[]");
    auto r = db().with_connection([](sql::Connection& c) { return Database::recovery_receipt(c); });
    EXPECT_EQ(r, Result<std::string>("[]"));
    put("empty", "");
    // An empty stored value is a successful read here as well; only a missing row gives the error.
    auto e = db().with_connection([](sql::Connection& c) { return database::setting_in_tx(c, "empty"); });
    EXPECT_EQ(e, Result<std::string>(""));
}

}  // namespace
}  // namespace orv::testing
