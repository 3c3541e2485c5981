// The note queue's push and its acknowledgements, parked conflicts, and the mirror of pulled notes, against
// a loopback HTTPS server and a real database.
#include <gtest/gtest.h>

#include "services/store/database.hpp"
#include "support/log_capture.hpp"
#include "unit/sync/note_fixture.hpp"

namespace orv::testing {
namespace {

// Drives the sync functions directly and waits for each to finish, so rows, requests, events and
// logs can be checked straight after a call without polling. The queue state is in sync_status: 0
// synced, 1 an edit to push, 2 a delete to push.
class NoteSync : public SyncTest {
protected:
    void put(const CommandNote& n) { put_note(db(), n); }
    std::optional<CommandNote> stored(const std::string& id) { return stored_note(db(), id); }
    std::optional<std::string> parked_code(const std::string& id) { return parked_note_code(db(), id); }
    SyncStatus sync_notes() { return run(sync_service::sync_notes(sync(), "token")); }
    // In the order they were emitted, repeats included, so a test can count how often one conflict
    // was presented.
    std::vector<json::Value> conflict_events() const {
        std::vector<json::Value> out;
        for (const auto& e : events())
            if (e.name == "sync:noteConflict") out.push_back(e.payload);
        return out;
    }
    // The note ids each request carried, requests without notes left out.
    std::vector<std::vector<std::string>> pushed_ids() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : sync_requests()) {
            std::vector<std::string> ids;
            for (const auto& a : note_actions(r.body)) ids.push_back(note_id(a));
            if (!ids.empty()) out.push_back(std::move(ids));
        }
        return out;
    }
    // nullopt is a pull without a note list, which differs from an empty list: the first leaves
    // the mirror alone, the second clears its synced notes.
    void pull(std::optional<std::vector<WireCommandNote>> notes) {
        run(sync_service::pull_command_notes(sync(), std::move(notes)));
    }
    std::string setting(const std::string& key) { return db().get_setting(key).value().value_or("<none>"); }
};

TEST_F(NoteSync, EachResultCodeSettlesParksOrKeepsTheNote) {
    struct Case {
        std::string id;
        std::int64_t status, updated_at, base;
        std::string reply;
        // After the push: the row (none: deleted), its state, token, base and parked code.
        bool exists;
        std::int64_t after_status, after_updated, after_base;
        std::optional<std::string> parked;
    };
    // Shared by the reply, the expected event and the stored conflict, so all three are held to
    // the same server copy.
    const std::string cas_current = server_note("cas", 9);
    // Success stores the returned token, or 0 if no data came, and clears the base. cas_conflict,
    // gone and limit_exceeded park an upsert without changing its row. id_conflict takes over the
    // server's copy when there is one, so "idc" ends synced at 42; without a copy the note stays
    // pending, as it does for an unknown code. For a delete, gone counts as done.
    const std::vector<Case> cases = {
        {"ok", 1, 0, 0, R"("ok":true,"data":{"updated_at":700})", true, 0, 700, 0, {}},
        {"nodata", 1, 300, 300, R"("ok":true)", true, 0, 0, 0, {}},
        {"cas", 1, 5, 5, R"("ok":false,"code":"cas_conflict","message":"changed elsewhere","current":)" + cas_current,
         true, 1, 5, 5, "cas_conflict"},
        {"gone", 1, 5, 5, R"("ok":false,"code":"gone")", true, 1, 5, 5, "gone"},
        {"limit", 1, 0, 0, R"("ok":false,"code":"limit_exceeded")", true, 1, 0, 0, "limit_exceeded"},
        {"idc",
         1,
         0,
         0,
         R"("ok":false,"code":"id_conflict","current":)" + server_note("idc", 42, "server"),
         true,
         0,
         42,
         0,
         {}},
        {"idc_bare", 1, 0, 0, R"("ok":false,"code":"id_conflict")", true, 1, 0, 0, {}},
        {"odd", 1, 0, 0, R"("ok":false,"code":"boom")", true, 1, 0, 0, {}},
        {"del", 2, 10, 10, R"("ok":true)", false, 0, 0, 0, {}},
        {"delcas", 2, 10, 10, R"("ok":false,"code":"cas_conflict","current":)" + server_note("delcas", 11), true, 2, 10,
         10, "cas_conflict"},
        // Already gone from the service: deleted here too, never sent again.
        {"delgone", 2, 10, 10, R"("ok":false,"code":"gone")", false, 0, 0, 0, {}},
    };
    std::map<std::string, std::string> replies;
    for (const auto& c : cases) {
        put(note(c.id, c.status, c.updated_at, c.base));
        // Keyed by id because the fixture answers in reverse order; a push that matched results by
        // position would settle the wrong notes.
        replies[c.id] = c.reply;
    }
    // The handler holds its own copy of the replies. An id outside the table makes `at` throw, so
    // an unexpected note cannot pass unnoticed.
    on_sync(note_server([replies](const json::Value& a) { return replies.at(note_id(a)); }));
    LogCapture logs;
    ASSERT_TRUE(sync_notes().has_value());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto row = stored(c.id);
        // Stops here on a mismatch; a deleted note has no row, and its expected state, token and
        // base are placeholders.
        ASSERT_EQ(row.has_value(), c.exists);
        if (row) {
            EXPECT_EQ(row->sync_status, c.after_status);
            EXPECT_EQ(row->updated_at, c.after_updated);
            EXPECT_EQ(row->base_updated_at, c.after_base);
        }
        // Compares optionals, so it also checks that the notes expected to settle or stay pending
        // were not parked.
        EXPECT_EQ(parked_code(c.id), c.parked);
    }
    // id_conflict replaces the local text with the server's, whereas a cas_conflict keeps the
    // user's text until the conflict is resolved.
    EXPECT_EQ(stored("idc")->text, "server");
    EXPECT_EQ(stored("cas")->text, "mine");

    // What went out: the upsert with its token and base, the delete with only its base.
    auto sent = note_actions(sync_requests().back().body);
    // Eleven notes fit into one batch, so the last request holds them all.
    ASSERT_EQ(sent.size(), cases.size());
    std::map<std::string, json::Value> by_id;
    for (const auto& a : sent) by_id[note_id(a)] = a;
    // An exact match: queue state such as sync_status must not go out with the note.
    EXPECT_EQ(by_id["cas"]["data"], json::Value::parse(R"({"id":"cas","host_id":"h1","command_id":"c1",
        "text":"mine","sort_key":"a","updated_at":5,"base_updated_at":5})"));
    EXPECT_EQ(by_id["del"], json::Value::parse(R"({"action":"delete_note","data":{"id":"del","base_updated_at":10}})"));

    EXPECT_TRUE(logs.contains("INFO [Sync] sync_notes start ops:11"));
    // The five are ok, nodata, idc, del and delgone; the four are cas, gone, limit and delcas.
    // idc_bare and odd stay pending and count in neither, which makes up the 11.
    EXPECT_TRUE(logs.contains("INFO [Sync] sync_notes done ok:5 conflicts:4"));
    EXPECT_FALSE(logs.contains("chunked"));
    EXPECT_TRUE(logs.contains("WARN [Sync] note conflict id:gone code:gone has_theirs:false"));
    EXPECT_TRUE(logs.contains("WARN [Sync] note conflict id:cas code:cas_conflict has_theirs:true"));
    EXPECT_TRUE(logs.contains(R"(WARN [Sync] upsert_note unexpected code id:odd code:Some("boom"))"));
    EXPECT_TRUE(logs.contains("INFO [Sync] delete_note already gone id:delgone"));
    EXPECT_FALSE(logs.contains("delete_note unexpected code"));
    EXPECT_TRUE(logs.contains("INFO [Sync] note conflicts re-presented count:4"));

    // Four parked as they came, and the same four presented again at the end.
    auto conflicts = conflict_events();
    ASSERT_EQ(conflicts.size(), 8u);
    // `mine` is built from the local row, with token 5 and text "mine", and `theirs` from the
    // server's copy with token 9.
    const auto cas_event = json::Value{{"id", "cas"},
                                       {"code", "cas_conflict"},
                                       {"mine", json::Value::parse(server_note("cas", 5, "mine"))},
                                       {"mine_pending_delete", false},
                                       {"theirs", json::Value::parse(cas_current)},
                                       {"message", "changed elsewhere"}};
    // Both presentations must be identical. The second is made from what was stored, so the
    // message and the server's copy have to survive parking.
    EXPECT_EQ(std::count(conflicts.begin(), conflicts.end(), cas_event), 2);
    for (const auto& e : conflicts) {
        EXPECT_EQ(e["mine_pending_delete"], e["id"] == "delcas");
        if (e["id"] == "gone") {
            // The reply had no copy and no message. Both members are still in the event, as null.
            EXPECT_TRUE(e["theirs"].is_null() && e["message"].is_null());
        }
    }
    // The parked conflict keeps the server's copy.
    EXPECT_EQ(db().note_conflicts("cas").value()->theirs, WireCommandNote::deserialize(cas_current).value());

    // Parked notes stay out of the next push; the notes left pending go again.
    server_->clear_requests();
    ASSERT_TRUE(sync_notes().has_value());
    auto again = pushed_ids();
    ASSERT_EQ(again.size(), 1u);
    // Sorted because the order within a batch is not what is checked here.
    std::sort(again[0].begin(), again[0].end());
    // The same replies apply as before. Settled notes are no longer pending and parked ones wait
    // for a resolution, which leaves the two that got no usable answer.
    EXPECT_EQ(again[0], (std::vector<std::string>{"idc_bare", "odd"}));
}

TEST_F(NoteSync, NoteEditedWhileInFlightStaysPendingOnTheNewToken) {
    put(note("n", 1, 0, 0, "first"));
    // The handler runs while the push waits for its answer, so this write falls between reading
    // the queue and applying the acknowledgement.
    on_sync(note_server([this](const json::Value&) {
        // The user saves again while the first version is on its way.
        EXPECT_TRUE(db().upsert_command_note(note("n", 1, 0, 0, "second")).has_value());
        return std::string(R"("ok":true,"data":{"updated_at":800})");
    }));
    ASSERT_TRUE(sync_notes().has_value());
    auto row = stored("n");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->text, "second");
    // The acknowledgement was for "first", but the row now says "second". Marking it synced would
    // lose the later edit.
    EXPECT_EQ(row->sync_status, 1);
    EXPECT_EQ(row->updated_at, 800);
    // The server now holds version 800, so the pending edit must be based on that. Left at 0, it
    // would go out as a new note for an id the server already has.
    EXPECT_EQ(row->base_updated_at, 800);
}

TEST_F(NoteSync, BatchesOfAHundredStopAtTheFirstFailure) {
    // 250 notes make batches of 100, 100 and 50.
    for (int i = 0; i < 250; ++i) put(note(fmt::format("n{:03}", i), 1, 0, 0));
    std::atomic<int> batches{0};
    const NoteReply ok = [](const json::Value&) { return std::string(R"("ok":true,"data":{"updated_at":1})"); };
    on_sync([&batches, ok](const std::string& body) {
        // Bodies without notes are not counted, because the left side is tested first. The counter
        // runs on across both sync runs, so just the second batch of the first run fails.
        if (!note_actions(body).empty() && ++batches == 2) return HttpResponse::json("{}", 503);
        return note_server(ok)(body);
    });
    LogCapture logs;
    auto failed = sync_notes();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, SyncError::Kind::ServerError);
    EXPECT_TRUE(logs.contains("INFO [Sync] sync_notes chunked batches:3"));
    EXPECT_FALSE(logs.contains("sync_notes done"));
    auto sizes = pushed_ids();
    ASSERT_EQ(sizes.size(), 2u);  // the third batch is never sent
    EXPECT_EQ(sizes[0].size(), 100u);
    EXPECT_EQ(sizes[1].size(), 100u);
    // The first 100 were acknowledged before the failure and stay settled. The refused 100 and the
    // unsent 50 remain pending.
    EXPECT_EQ(db().pending_command_notes().value().size(), 150u);
    for (const auto& id : sizes[0]) EXPECT_EQ(stored(id)->sync_status, 0) << id;

    // The next run pushes what is still pending.
    server_->clear_requests();
    ASSERT_TRUE(sync_notes().has_value());
    auto rest = pushed_ids();
    // 150 pending notes go out as 100 and then 50; the batches are cut anew from what is left.
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].size() + rest[1].size(), 150u);
    EXPECT_EQ(rest[1].size(), 50u);
    EXPECT_TRUE(db().pending_command_notes().value().empty());
}

TEST_F(NoteSync, EmptyQueueSendsNothingButPresentsParkedConflictsAgain) {
    // A conflict parked before a restart, its note left out of the queue.
    put(note("p", 2, 7, 7));
    ASSERT_TRUE(db().park_note_conflict("p", "cas_conflict", server_note("p", 8), std::nullopt).has_value());
    LogCapture logs;
    ASSERT_TRUE(sync_notes().has_value());
    EXPECT_TRUE(pushed_ids().empty());
    EXPECT_FALSE(logs.contains("sync_notes start"));
    auto conflicts = conflict_events();
    ASSERT_EQ(conflicts.size(), 1u);
    // Token 7 comes from the local row and 8 from the parked copy, so the event is put together
    // from the database without asking the server.
    EXPECT_EQ(conflicts[0]["mine"]["updated_at"], 7);
    EXPECT_EQ(conflicts[0]["mine_pending_delete"], true);
    EXPECT_EQ(conflicts[0]["theirs"], json::Value::parse(server_note("p", 8)));
    EXPECT_TRUE(conflicts[0]["message"].is_null());
    EXPECT_TRUE(logs.contains("INFO [Sync] note conflicts re-presented count:1"));

    // The gate refuses before anything is read or sent.
    put(note("q", 1, 0, 0));
    sync()->set_reset_requested(true);
    server_->clear_requests();
    ASSERT_FALSE(sync_notes().has_value());
    EXPECT_TRUE(pushed_ids().empty());
    // The refusal leaves the note queued for a later run.
    EXPECT_EQ(stored("q")->sync_status, 1);
}

TEST_F(NoteSync, PullMirrorsSyncedNotesAndPreservesQueuedOnes) {
    // These four rows cover a synced note missing from the pull, a synced one in it, a queued edit
    // in it and a queued delete missing from it.
    put(note("synced_gone", 0, 3, 0));
    put(note("synced_kept", 0, 3, 0, "old"));
    put(note("queued_pulled", 1, 3, 3, "local edit"));
    put(note("queued_only", 2, 3, 3));
    // Builds a pulled note with token 20; members in `extra` are added to it or replace its own.
    auto pulled = [](const std::string& id, const std::string& text, const std::string& extra = "") {
        auto n = json::Value::parse(server_note(id, 20, text));
        if (!extra.empty()) n.update(json::Value::parse(extra));
        return WireCommandNote::deserialize_value(n).value();
    };
    LogCapture logs;
    // "synced_kept" and "fresh" are mirrored, "synced_gone" is removed, and the two queued notes
    // are preserved whether the pull has them or not. That gives the 2, 1 and 2 in the log line.
    pull(std::vector<WireCommandNote>{
        pulled("synced_kept", "new"), pulled("queued_pulled", "server"),
        pulled("fresh", "hello", R"({"_etag":"x","_rid":"r","_ts":1,"tarsel_id":"acct","pin":true})")});

    EXPECT_FALSE(stored("synced_gone").has_value());
    EXPECT_EQ(stored("synced_kept")->text, "new");
    EXPECT_EQ(stored("synced_kept")->updated_at, 20);
    auto queued = stored("queued_pulled");
    // The server's text at token 20 must not replace an edit that is still to be pushed.
    EXPECT_EQ(queued->text, "local edit");
    EXPECT_EQ(queued->sync_status, 1);
    EXPECT_EQ(stored("queued_only")->sync_status, 2);
    auto fresh = stored("fresh");
    ASSERT_TRUE(fresh.has_value());
    // The four other added members are dropped on the way in, while `pin`, which the note type
    // does not know, is kept as an extra.
    EXPECT_EQ(fresh->extra, json::Value::parse(R"({"pin":true})"));
    EXPECT_EQ(fresh->sync_status, 0);
    EXPECT_EQ(fresh->base_updated_at, 0);
    EXPECT_EQ(setting("command_notes_supported_v1"), "1");
    EXPECT_TRUE(logs.contains("INFO [Sync] pull command_notes mirrored:2 removed:1 queued_preserved:2"));

    // An empty list still counts: every synced note goes, the queued ones stay.
    pull(std::vector<WireCommandNote>{});
    EXPECT_FALSE(stored("synced_kept").has_value());
    EXPECT_FALSE(stored("fresh").has_value());
    EXPECT_TRUE(stored("queued_pulled").has_value());
    EXPECT_TRUE(stored("queued_only").has_value());
}

TEST_F(NoteSync, PullWithoutNotesRecordsSupportOnlyOnce) {
    LogCapture logs;
    pull(std::nullopt);
    // With nothing recorded yet, a pull without notes stores "0".
    EXPECT_EQ(setting("command_notes_supported_v1"), "0");
    put(note("s", 0, 3, 0));

    // Stands for an earlier pull that did carry notes.
    ASSERT_TRUE(db().set_setting("command_notes_supported_v1", "1").has_value());
    pull(std::nullopt);
    // A recorded "1" is not taken back by one answer without notes, and the synced row stays,
    // since a missing list says nothing about which notes exist.
    EXPECT_EQ(setting("command_notes_supported_v1"), "1");
    EXPECT_TRUE(stored("s").has_value());
    EXPECT_TRUE(
        logs.contains("WARN [Sync] pull omitted command_notes but support was recorded — keeping records path"));
}

}  // namespace
}  // namespace orv::testing
