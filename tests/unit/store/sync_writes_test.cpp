// Writes of the sync engine and the coverage recovery, the parked note conflicts, and the array forms of the
// records the store reads out of JSON.
#include "db_fixture.hpp"
#include "services/store/database_conflicts.hpp"
#include "services/sync_wire/sync_wire.hpp"
#include "services/vault_crypto/vault_meta.hpp"
#include "support/log_capture.hpp"

namespace orv::testing {
namespace {

using json::Value;

// Builds a host as a pull delivers it. It sets no startup command and no group, so a test that
// leaves them alone covers the case where the cloud omitted them.
WireHost wire_host(const std::string& id, std::uint64_t updated_at) {
    WireHost w;
    w.id = id;
    w.label = "Pulled " + id;
    w.address = "192.0.2.1";
    w.port = 22;
    w.tags = {"a"};
    w.notes = "n";
    w.os = "linux";
    w.ssh_config.username = "admin";
    w.ssh_config.password = "vault:v2:sealed";
    w.updated_at = updated_at;
    return w;
}

// The values differ from those of wire_host, so a test can tell from a stored column which side it
// came from: 1000 is a local time and "htop" a local command.
Host local_host(const std::string& id) {
    Host h;
    h.id = id;
    h.label = "Local";
    h.address = "10.0.0.9";
    h.port = 22;
    h.ssh_config.username = "me";
    h.startup_command = "htop";
    h.created_at = 1000;
    h.updated_at = 1000;
    return h;
}

class SyncWritesTest : public DbTest {
protected:
    // Reads through the list of pending hosts, so it finds a row only while that row still waits
    // to be pushed. For a settled or unknown id it records a failure and returns an empty Host,
    // and the test goes on.
    Host stored(const std::string& id) {
        auto hosts = db().get_pending_hosts();
        for (auto& h : *hosts)
            if (h.id == id) return h;
        ADD_FAILURE() << "no pending host " << id;
        return {};
    }
    // Reads one SQL expression from a host row. Joining columns with || gives NULL as soon as one
    // of them is NULL, so tests wrap a column that may be NULL in quote().
    std::string row(const std::string& id, const std::string& expr) {
        return query_one(db(), "SELECT " + expr + " FROM hosts WHERE id='" + id + "'");
    }
};

TEST_F(SyncWritesTest, APulledHostOverAStoredOneKeepsItsRecentsAndLocalValues) {
    ASSERT_TRUE(db().insert_host(local_host("h1")));
    ClosedTab t;
    t.id = "t1";
    t.type = "ssh";
    t.label = "Tab";
    // The closed tab refers to h1, and the pull must not cut this link when it writes over the
    // stored host.
    t.host_id = "h1";
    t.closed_at = 5;
    ASSERT_TRUE(db().add_closed_tab(t));

    LogCapture logs;
    WireHost w = wire_host("h1", 5000);
    // The host type arrives among the extra fields, but it ends up in its own column.
    w.extra = {{"host_type", "orvantix-mesh"}, {"mesh_pubkey", "k"}};
    ASSERT_TRUE(db().upsert_host_from_wire(w));

    EXPECT_EQ(db().list_closed_tabs()->front().host_id, "h1");
    // The creation time 1000 and the command "htop" are the local ones, while the label, the time
    // 5000 and the password come from the wire. Status 0 means there is nothing left to push.
    EXPECT_EQ(row("h1",
                  "label||'|'||created_at||'|'||updated_at||'|'||vault_protected||'|'||sync_status||'|'||"
                  "host_type||'|'||startup_command||'|'||ssh_password"),
              "Pulled h1|1000|5000|1|0|orvantix-mesh|htop|vault:v2:sealed");
    // The 4 is the length of "htop"; the expected text gives the size of the kept command and not
    // the command itself.
    EXPECT_TRUE(
        logs.contains("INFO [DB] upsert_host_from_wire id:h1 cloud_omitted_startup_command kept_local_bytes:4"));

    w.startup_command = "top";
    // An empty host type falls back to "ssh", and a startup command that is present on the wire
    // replaces the local one.
    w.extra = {{"host_type", ""}};
    ASSERT_TRUE(db().upsert_host_from_wire(w));
    EXPECT_EQ(row("h1", "startup_command||'|'||host_type"), "top|ssh");
    EXPECT_EQ(query_one(db(), "SELECT count(*) FROM hosts"), "1");
}

TEST_F(SyncWritesTest, APulledHostThatIsNotStoredIsCreatedSynced) {
    WireHost w = wire_host("new", 7000);
    // A host type that is not a string is treated like an empty one and stored as "ssh".
    w.extra = {{"host_type", 5}};
    ASSERT_TRUE(db().upsert_synced_host(w));
    // There is no local row to take a creation time from, so the wire's update time, 7000, serves
    // for both. The omitted startup command is stored as NULL, which is why the query quotes it.
    EXPECT_EQ(row("new",
                  "created_at||'|'||sync_status||'|'||vault_protected||'|'||host_type||'|'||quote("
                  "startup_command)||'|'||tags"),
              R"(7000|0|1|ssh|NULL|["a"])");
    EXPECT_EQ(epoch(), "<none>");  // not a local edit

    w.group_id = "missing";
    // The store's own error text reaches the caller unchanged.
    EXPECT_EQ(db().upsert_host_from_wire(w).error(), "FOREIGN KEY constraint failed");
}

// A batch of pulled hosts shares one transaction, yet a failing host leaves every write before it in place,
// its own baseline included, as the single writes would; nothing after it is written.
TEST_F(SyncWritesTest, PulledHostsStoredTogetherKeepWhatCameBeforeAFailure) {
    // h2 exists before the batch, so its write is an update, while h1 is created by it.
    ASSERT_TRUE(db().insert_host(local_host("h2")));
    WireHost h1 = wire_host("h1", 5000), h2 = wire_host("h2", 6000), bad = wire_host("bad", 7000),
             h4 = wire_host("h4", 8000);
    bad.group_id = "missing";
    const auto epoch_before = epoch();
    // Each entry holds an id, the baseline text, a flag for whether the startup command is covered
    // by the pull, and a pointer to the host. A null pointer stores the baseline alone. The
    // pointers refer to the local variables above, which must live until the call returns.
    const std::vector<PulledHostWrite> writes{{"h1", R"({"id":"h1"})", false, &h1},
                                              {"h2", R"({"id":"h2"})", true, &h2},
                                              {"only-baseline", R"({"id":"only-baseline"})", false, nullptr},
                                              {"bad", R"({"id":"bad"})", false, &bad},
                                              {"h4", R"({"id":"h4"})", false, &h4}};
    auto st = db().store_pulled_hosts(writes);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "FOREIGN KEY constraint failed");

    // h1 had no row, so its creation time is its update time, 5000.
    EXPECT_EQ(row("h1", "sync_status||'|'||created_at"), "0|5000");
    // The covered command list took the local startup command away; the local creation time stays.
    EXPECT_EQ(row("h2", "sync_status||'|'||created_at||'|'||quote(startup_command)"), "0|1000|NULL");
    EXPECT_EQ(setting("coverage_raw:hosts:h2"), R"({"id":"h2"})");
    EXPECT_EQ(setting("coverage_raw:hosts:only-baseline"), R"({"id":"only-baseline"})");
    EXPECT_EQ(row("only-baseline", "id"), "<none>");
    // The baseline of the failing host is written before its row, so it stays even though the row
    // was refused.
    EXPECT_EQ(setting("coverage_raw:hosts:bad"), R"({"id":"bad"})");
    EXPECT_EQ(row("bad", "id"), "<none>");
    EXPECT_EQ(setting("coverage_raw:hosts:h4"), "<none>");
    EXPECT_EQ(row("h4", "id"), "<none>");
    EXPECT_EQ(epoch(), epoch_before);  // not a local edit

    // A second pull of the same hosts updates the rows in place.
    h1.label = "Renamed";
    // The flag is false and the host has a row now, so the label changes and the creation time of
    // 5000 stays.
    const std::vector<PulledHostWrite> again{{"h1", R"({"id":"h1","v":2})", false, &h1}};
    ASSERT_TRUE(db().store_pulled_hosts(again));
    EXPECT_EQ(row("h1", "label||'|'||created_at"), "Renamed|5000");
    EXPECT_EQ(setting("coverage_raw:hosts:h1"), R"({"id":"h1","v":2})");

    // A batch reads what is stored once: a host listed twice, with another between its copies, finds its first
    // copy (its creation time and startup command), and a host whose baseline outlived its row gets both again.
    WireHost twice = wire_host("twice", 9000), later = wire_host("twice", 9500),
             orphan = wire_host("only-baseline", 9900);
    // Only the first copy carries a startup command. The later one omits it and must find "uptime"
    // as the value to keep, although both copies are in the same batch.
    twice.startup_command = "uptime";
    const std::vector<PulledHostWrite> repeated{{"twice", R"({"id":"twice"})", false, &twice},
                                                {"only-baseline", R"({"v":3})", false, &orphan},
                                                {"twice", R"({"id":"twice","v":2})", false, &later}};
    ASSERT_TRUE(db().store_pulled_hosts(repeated));
    // 9000 comes from the first copy and 9500 from the second. Had the batch treated the second
    // copy as new, the creation time would be 9500.
    EXPECT_EQ(row("twice", "created_at||'|'||updated_at||'|'||startup_command"), "9000|9500|uptime");
    EXPECT_EQ(setting("coverage_raw:hosts:twice"), R"({"id":"twice","v":2})");
    EXPECT_EQ(setting("coverage_raw:hosts:only-baseline"), R"({"v":3})");
    // Only a baseline was left from the failed batch, so there was no creation time to keep and
    // the update time is used.
    EXPECT_EQ(row("only-baseline", "created_at"), "9900");
}

TEST_F(SyncWritesTest, APulledSnippetIsStoredWhole) {
    exec_sql(db(),
             "INSERT INTO snippets(id,label,command,created_at,updated_at,sync_status,extra) "
             "VALUES('s1','Old','ls',1,1,1,'{\"x\":1}')");
    WireSnippet s;
    s.id = "s1";
    s.label = "Disk";
    s.command = "df -h";
    s.target_host_ids = {"h1"};
    s.updated_at = 900;
    // Unlike a host, a pulled snippet keeps nothing of the old row: the creation time becomes 900
    // and the extra object turns into NULL. The description is an empty string and not NULL, since
    // a NULL would make the whole joined text NULL.
    ASSERT_TRUE(db().upsert_synced_snippet(s));
    EXPECT_EQ(query_one(db(),
                        "SELECT label||'|'||created_at||'|'||updated_at||'|'||sync_status||'|'||quote(extra)||"
                        "'|'||target_host_ids||'|'||description FROM snippets"),
              R"(Disk|900|900|0|NULL|["h1"]|)");
    s.id = "s2";
    // Extra fields that do come with the snippet are stored as compact JSON.
    s.extra = {{"y", 2}};
    ASSERT_TRUE(db().upsert_synced_snippet(s));
    EXPECT_EQ(query_one(db(), "SELECT extra FROM snippets WHERE id='s2'"), R"({"y":2})");
}

TEST_F(SyncWritesTest, SettlingAPushedHostOnlyWhileTheRowIsUnchanged) {
    Host h = local_host("h1");
    // The nested object lets the test show that key order is ignored below the top level too.
    h.extra = {{"b", 1}, {"a", Value::parse(R"({"z":1,"y":2})")}};
    h.tags = {"x", "y"};
    ASSERT_TRUE(db().insert_host(h));
    // The stored text of the same object in another key order still settles.
    exec_sql(db(), R"(UPDATE hosts SET extra='{ "b" : 1, "a" : {"y":2,"z":1} }')");
    // This is the snapshot that was pushed. Settling compares it with the row as it stands when
    // the push is done.
    Host pushed = stored("h1");

    Host edited = pushed;
    // The same tags in another order count as an edit: lists are compared in order, objects are
    // not.
    edited.tags = {"y", "x"};
    ASSERT_TRUE(db().update_host(edited));
    // The row has changed since the push, so the call succeeds without doing anything. The status
    // stays 1 and the newer edit is still waiting to be pushed.
    ASSERT_TRUE(db().settle_pushed_host(pushed));
    EXPECT_EQ(row("h1", "sync_status"), "1");
    EXPECT_EQ(setting("coverage_raw:hosts:h1"), "<none>");

    // Puts the pushed content back. The stored text of extra is then rewritten once more, so the
    // settlement has to compare parsed values and not strings.
    ASSERT_TRUE(db().update_host(pushed));
    exec_sql(db(), R"(UPDATE hosts SET extra='{ "b" : 1, "a" : {"y":2,"z":1} }')");
    pushed = stored("h1");
    ASSERT_TRUE(db().settle_pushed_host(pushed));
    EXPECT_EQ(row("h1", "sync_status"), "0");
    // The baseline recorded is the wire form of the pushed host, not the columns of the row.
    EXPECT_EQ(setting("coverage_raw:hosts:h1"), json::compact(WireHost::from_host(pushed).to_value()));

    // Already settled: nothing to do.
    ASSERT_TRUE(db().settle_pushed_host(pushed));
    EXPECT_EQ(row("h1", "sync_status"), "0");
    // A host that is not stored at all is no error either.
    ASSERT_TRUE(db().settle_pushed_host(local_host("unknown")));
}

TEST_F(SyncWritesTest, SettlingAPushedDeleteRemovesTheRowOnce) {
    ASSERT_TRUE(db().insert_host(local_host("h1")));
    ASSERT_TRUE(db().soft_delete_host("h1"));
    Host pushed = stored("h1");
    // A soft delete keeps the row with status 2, so it is still listed as pending until the push
    // is settled.
    ASSERT_EQ(pushed.sync_status, 2);
    ASSERT_TRUE(db().settle_pushed_host(pushed));
    EXPECT_EQ(row("h1", "id"), "<none>");
    // The baseline "null" records that the host was deleted, which is different from having no
    // baseline.
    EXPECT_EQ(setting("coverage_raw:hosts:h1"), "null");
    // The row is gone by now; settling the same delete again is a success without effect.
    ASSERT_TRUE(db().settle_pushed_host(pushed));
}

TEST_F(SyncWritesTest, SettlementMergesThePreviousBaseline) {
    ASSERT_TRUE(db().insert_host(local_host("h1")));
    // The old baseline holds fields that the local host does not know, both at the top level and
    // inside ssh_config, next to fields that the push has changed.
    ASSERT_TRUE(db().set_setting("coverage_raw:hosts:h1",
                                 R"({"id":"h1","custom":"keep","label":"old","_etag":"e","base_updated_at":3,)"
                                 R"("ssh_config":{"username":"old","agent":"keep-too"}})"));
    Host pushed = stored("h1");
    ASSERT_TRUE(db().settle_pushed_host(pushed));
    auto baseline = Value::parse(setting("coverage_raw:hosts:h1"));
    // Unknown fields survive the merge, while a field the host does have takes the pushed value,
    // so "old" becomes "Local".
    EXPECT_EQ(baseline["custom"], "keep");
    EXPECT_EQ(baseline["label"], "Local");
    // These two fields must not be carried over from the previous baseline into the new one.
    EXPECT_FALSE(baseline.contains("_etag"));
    EXPECT_FALSE(baseline.contains("base_updated_at"));
    // The merge goes into nested objects: replacing ssh_config as a whole would lose "agent".
    EXPECT_EQ(baseline["ssh_config"]["agent"], "keep-too");
    EXPECT_EQ(baseline["ssh_config"]["username"], "me");
}

TEST_F(SyncWritesTest, ABadBaselineOrExtraLeavesTheRowPending) {
    ASSERT_TRUE(db().insert_host(local_host("h1")));
    ASSERT_TRUE(db().set_setting("coverage_raw:hosts:h1", "{not json"));
    Host pushed = stored("h1");
    // The old baseline cannot be merged, so nothing is written: the row stays pending and the
    // broken text is left as it was.
    EXPECT_EQ(db().settle_pushed_host(pushed).error(), "COVERAGE_BASELINE_INVALID");
    EXPECT_EQ(row("h1", "sync_status"), "1");
    EXPECT_EQ(setting("coverage_raw:hosts:h1"), "{not json");

    // Removes the first cause, so that the next failure can come only from the extra column.
    ASSERT_TRUE(db().delete_setting("coverage_raw:hosts:h1"));
    // This is valid JSON but an array, where an object is required. It gives the same error code
    // as a broken baseline.
    exec_sql(db(), "UPDATE hosts SET extra='[1]'");
    EXPECT_EQ(db().settle_pushed_host(pushed).error(), "COVERAGE_BASELINE_INVALID");
    EXPECT_EQ(row("h1", "sync_status"), "1");
}

TEST_F(SyncWritesTest, HeldBackHostIds) {
    exec_sql(db(),
             "INSERT INTO hosts(id,label,address,created_at,updated_at,sync_status) VALUES"
             "('a','a','a',1,1,1),('b','b','b',1,1,2),('c','c','c',1,1,3),('d','d','d',1,1,4),('e','e','e',1,1,0)");
    // Of the five statuses only 3 and 4 are returned. The rows with 0, 1 and 2 are left out,
    // although 1 and 2 also wait to be pushed.
    EXPECT_EQ(db().host_ids_by_status(), Result<std::set<std::string>>(std::set<std::string>{"c", "d"}));
    exec_sql(db(),
             "INSERT INTO hosts(id,label,address,created_at,updated_at,sync_status) "
             "VALUES(CAST('f' AS BLOB),'f','f',1,1,3)");
    // An id stored as a blob fails the whole call, so the caller does not get a set that silently
    // lacks a host.
    EXPECT_FALSE(db().host_ids_by_status().has_value());
}

// Sets up a store that is owed a recovery. Its edit count is 3, the value a plan has to name to be
// accepted.
class RecoveryTest : public SyncWritesTest {
protected:
    void SetUp() override {
        SyncWritesTest::SetUp();
        ASSERT_TRUE(db().insert_host(local_host("h1")));  // epoch 1
        ASSERT_TRUE(db().insert_host(local_host("h2")));  // epoch 2
        ASSERT_TRUE(db().delete_snippet_queued("s1"));    // epoch 3
        // Plain SQL does not count as an edit, so the epoch stays at 3. The creation time 42 is
        // what a merge must preserve.
        exec_sql(db(), "INSERT INTO snippets(id,label,command,created_at,updated_at) VALUES('s2','Old','ls',42,42)");
        ASSERT_TRUE(db().set_setting("coverage_parked_host:h1", "{}"));
        ASSERT_TRUE(db().set_setting("coverage_recovery_required", "true"));
        // This stored text is what becomes the receipt when a plan has been applied.
        ASSERT_TRUE(db().set_setting("coverage_recovery_plan", R"([{"id":"h1"}])"));
    }
    Value snippet_record(const std::string& id, int updated) {
        return {{"id", id},
                {"label", "Merged"},
                {"command", "uptime"},
                {"target_host_ids", {"h1"}},
                {"updated_at", updated}};
    }
};

TEST_F(RecoveryTest, AStaleEpochChangesNothing) {
    std::vector<Value> plan = {{{"id", "h1"}, {"store", "hosts"}, {"merged", nullptr}}};
    // The plan was made at epoch 2, but the store is at 3. It is refused before its delete of h1
    // takes effect, and the recovery is still owed.
    EXPECT_EQ(db().apply_recovery_plan(plan, "2").error(), "COVERAGE_EDITS_CHANGED");
    EXPECT_EQ(row("h1", "id"), "h1");
    EXPECT_EQ(setting("coverage_recovery_required"), "true");
}

TEST_F(RecoveryTest, AnInvalidActionRollsBackTheWholePlan) {
    // The first two actions are valid and the third is refused. The checks below show that the
    // delete of h1, its baseline and the new label of s2 are all absent afterwards.
    std::vector<Value> plan = {{{"id", "h1"}, {"store", "hosts"}, {"merged", nullptr}},
                               {{"id", "s2"}, {"store", "snippets"}, {"merged", snippet_record("ignored", 9)}},
                               {{"id", "i1"}, {"store", "identities"}}};
    EXPECT_EQ(db().apply_recovery_plan(plan, "3").error(), "COVERAGE_QUEUE_INVALID");
    EXPECT_EQ(row("h1", "id"), "h1");
    EXPECT_EQ(query_one(db(), "SELECT label FROM snippets WHERE id='s2'"), "Old");
    EXPECT_EQ(setting("coverage_raw:hosts:h1"), "<none>");

    // The three cases are an id that is not a string, an action without an id, and an action that
    // is not an object. The epoch "3" stays right throughout because a refused plan changes
    // nothing.
    for (const auto& bad : {Value{{"id", 5}, {"store", "hosts"}}, Value{{"store", "hosts"}}, Value("x")}) {
        EXPECT_EQ(db().apply_recovery_plan({bad}, "3").error(), "COVERAGE_QUEUE_INVALID") << bad.dump();
    }
    // A merged record the wire reader refuses fails with the reader's text.
    auto r = db().apply_recovery_plan({Value{{"id", "s9"}, {"store", "snippets"}, {"merged", {{"label", 1}}}}}, "3");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error(), "COVERAGE_QUEUE_INVALID");
}

TEST_F(RecoveryTest, APlanIsAppliedWholeWithoutCountingAsALocalEdit) {
    // The id inside the record differs from the ids of the actions that use it, to show that the
    // action's id picks the row.
    Value merged_host = {{"id", "ignored"},
                         {"label", "Merged host"},
                         {"address", "198.51.100.7"},
                         {"port", 2200},
                         {"tags", {"t"}},
                         {"notes", "nn"},
                         {"ssh_config", {{"username", "root"}, {"password", "vault:v2:p"}}},
                         {"extra", {{"k", 1}}},
                         {"updated_at", 77}};
    // The five actions cover a host to update, a host to delete, a host without a local row, a
    // snippet to create and a snippet to update.
    std::vector<Value> plan = {
        {{"id", "h1"}, {"store", "hosts"}, {"merged", merged_host}},
        {{"id", "h2"}, {"store", "hosts"}, {"merged", nullptr}},
        {{"id", "h9"}, {"store", "hosts"}, {"merged", merged_host}},
        {{"id", "s1"}, {"store", "snippets"}, {"merged", snippet_record("other-id", 50)}},
        {{"id", "s2"}, {"store", "snippets"}, {"merged", snippet_record("s2", 60)}},
    };
    ASSERT_TRUE(db().apply_recovery_plan(plan, "3"));

    // The local creation time 1000 is kept, and the host is stored as synced with status 0.
    EXPECT_EQ(row("h1",
                  "label||'|'||address||'|'||port||'|'||sync_status||'|'||extra||'|'||updated_at||'|'||"
                  "ssh_username||'|'||created_at"),
              R"(Merged host|198.51.100.7|2200|0|{"k":1}|77|root|1000)");
    EXPECT_EQ(setting("coverage_parked_host:h1"), "<none>");
    // The baseline is the merged record as given, so it still contains the id "ignored".
    EXPECT_EQ(setting("coverage_raw:hosts:h1"), json::compact(merged_host));
    EXPECT_EQ(row("h2", "id"), "<none>");
    EXPECT_EQ(setting("coverage_raw:hosts:h2"), "null");
    // A merged host without a local row is not created; only its baseline is stored.
    EXPECT_EQ(row("h9", "id"), "<none>");
    EXPECT_EQ(setting("coverage_raw:hosts:h9"), json::compact(merged_host));

    // s1 had no row, so its creation time is taken from the update time, 50. It is found under the
    // action's id and not under "other-id".
    EXPECT_EQ(query_one(db(), "SELECT label||'|'||created_at||'|'||updated_at FROM snippets WHERE id='s1'"),
              "Merged|50|50");
    // s2 had a row, so its creation time of 42 stays while the update time becomes 60.
    EXPECT_EQ(query_one(db(), "SELECT label||'|'||created_at||'|'||updated_at FROM snippets WHERE id='s2'"),
              "Merged|42|60");
    // The delete queued for s1 in SetUp is dropped, or it would still be pushed after the merge.
    EXPECT_EQ(setting("coverage_snippet_pending:s1"), "<none>");

    // The receipt is the plan text that was stored in the settings, with its one entry, and not
    // the five actions passed in.
    EXPECT_EQ(setting("coverage_recovery_receipt"), R"([{"id":"h1"}])");
    EXPECT_EQ(setting("coverage_recovery_plan"), "<none>");
    EXPECT_EQ(setting("coverage_recovery_required"), "<none>");
    EXPECT_EQ(epoch(), "3");
    // Applying a plan does not count as a fresh pull, so the flag stays as the local edits in
    // SetUp left it.
    EXPECT_EQ(setting("coverage_fresh_pull"), "false");
}

TEST_F(SyncWritesTest, ParkedNoteConflictsListWithOrWithoutTheirRecord) {
    exec_sql(db(),
             "INSERT INTO command_notes(id,host_id,command_id,text,sort_key) VALUES"
             "('n1','h','c','t','a'),('n2','h','c','t','a'),('n3','h','c','t','a'),('n4','h','c','t','a')");
    // Makes n4 unreadable as text. Its conflict is then left out of the list and the rest is still
    // returned, whereas pending_summary fails as a whole on such a row.
    exec_sql(db(), "UPDATE command_notes SET sort_key=CAST('a' AS BLOB) WHERE id='n4'");
    exec_sql(
        db(),
        R"(INSERT INTO command_note_conflicts VALUES)"
        R"(('n1','cas_conflict','{"id":"n1","host_id":"h","command_id":"c","text":"theirs","sort_key":"b","updated_at":9,"pin":true}','m'),)"
        R"(('n2','gone','null',NULL),('n3','limit_exceeded','[1,2]','x'),('n4','gone',NULL,NULL))");
    auto conflicts = db().list_note_conflicts();
    ASSERT_TRUE(conflicts.has_value());
    std::map<std::string, NoteConflict> by_id;
    for (auto& c : *conflicts) by_id.emplace(c.note.id, c);
    // The three entries are n1, n2 and n3.
    ASSERT_EQ(by_id.size(), 3u);
    ASSERT_TRUE(by_id.at("n1").theirs.has_value());
    // The record's unknown "pin" field does not stop it from being read.
    EXPECT_EQ(by_id.at("n1").theirs->text, "theirs");
    EXPECT_EQ(by_id.at("n1").code, "cas_conflict");
    EXPECT_EQ(by_id.at("n1").message, "m");
    EXPECT_FALSE(by_id.at("n2").theirs.has_value());
    EXPECT_FALSE(by_id.at("n2").message.has_value());
    // A record that is not an object counts as absent, while the conflict and its code are still
    // listed.
    EXPECT_FALSE(by_id.at("n3").theirs.has_value());
    EXPECT_EQ(by_id.at("n3").code, "limit_exceeded");
}

// The store reads these records out of JSON texts; both also come as arrays of their values by position.
TEST(ArrayForms, KdfParametersAsAnArray) {
    auto obj = vault::KdfParams::from_json(
        Value::parse(R"({"alg":"argon2id","v":19,"m_kib":65536,"t":3,"p":4,"salt":"c2FsdA"})"));
    // The array gives the values in the order alg, v, m_kib, t, p, salt, and must decode to the
    // same parameters as the object.
    auto arr = vault::KdfParams::from_json(Value::parse(R"(["argon2id",19,65536,3,4,"c2FsdA"])"));
    ASSERT_TRUE(obj.has_value()) << obj.error();
    ASSERT_TRUE(arr.has_value()) << arr.error();
    EXPECT_EQ(*obj, *arr);
    EXPECT_EQ(arr->m_kib, 65536u);

    // The second element must be a whole number that is not negative: -1 is refused here and 19.5
    // on the next line.
    EXPECT_FALSE(vault::KdfParams::from_json(Value::parse(R"(["argon2id",-1,65536,3,4,"s"])")).has_value());
    EXPECT_FALSE(vault::KdfParams::from_json(Value::parse(R"(["argon2id",19.5,65536,3,4,"s"])")).has_value());
    // The array form takes exactly these six values; a seventh is an error and is not ignored.
    auto seven = vault::KdfParams::from_json(Value::parse(R"(["argon2id",19,65536,3,4,"s",1])"));
    ASSERT_FALSE(seven.has_value());
    EXPECT_NE(seven.error().find("invalid length 7, expected fewer elements in array"), std::string::npos)
        << seven.error();
}

TEST(ArrayForms, WireHostAsAnArray) {
    // The head holds three values and the tail eight. Each test puts port, group id and identity
    // id between them, which makes the fourteen that are required.
    const std::string head = R"(["h1","Web","10.0.0.1",)";
    const std::string tail = R"(,["t"],"notes","linux",null,"ls",{"username":"u"},{"k":1},5])";
    auto ok = WireHost::deserialize_value(Value::parse(head + R"(70000,null,"i1")" + tail));
    ASSERT_TRUE(ok.has_value()) << ok.error();
    // The reader accepts a port above 65535; it checks the range of the integer type and not that
    // of a network port.
    EXPECT_EQ(ok->port, 70000);
    EXPECT_FALSE(ok->group_id.has_value());
    EXPECT_EQ(ok->identity_id, "i1");
    EXPECT_EQ(ok->extra, (ExtraMap{{"k", 1}}));
    EXPECT_EQ(ok->updated_at, 5u);

    // 3000000000 is above 2147483647, the largest signed 32-bit value, so the port does not fit
    // and the record is refused.
    EXPECT_FALSE(WireHost::deserialize_value(Value::parse(head + R"(3000000000,null,null)" + tail)).has_value());
    // The array has all fourteen values, so the null in eighth place, the notes, is what fails.
    // Null is accepted for the group id and the identity id.
    auto null_notes = R"(["h1","Web","a",22,null,null,[],null,"linux",null,null,{},{},5])";
    EXPECT_FALSE(WireHost::deserialize_value(Value::parse(null_notes)).has_value());
    // The notes are a string here and only the last value, the update time, is missing. It has no
    // default in the array form, so the length error names 13 of 14 elements.
    auto thirteen =
        WireHost::deserialize_value(Value::parse(R"(["h1","Web","a",22,null,null,[],"","linux",null,null,{},{}])"));
    ASSERT_FALSE(thirteen.has_value());
    EXPECT_NE(thirteen.error().find("invalid length 13, expected struct WireHost with 14 elements"), std::string::npos)
        << thirteen.error();
}

}  // namespace
}  // namespace orv::testing
