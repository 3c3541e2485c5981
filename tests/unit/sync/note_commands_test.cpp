// The command-note commands through the command table: the local rules of save, delete and resolution, and
// the background push each successful change starts.
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "unit/sync/note_fixture.hpp"

namespace orv::testing {
namespace {

// Opening of the line a failed drain logs. The error text after the colon is left out, so counting
// this prefix counts failed drains whatever their cause.
const std::string kDrainFailed = "WARN [Sync] note-queue drain failed error:";

// Runs the commands by name against a real store. Because each command answers before its
// background push has finished, the helpers tell that a drain ran by counting its failure lines.
class NoteCommands : public SyncCommands {
protected:
    // The service refuses every sync, so each drain ends in one failure line and the rows stay as the
    // commands left them.
    NoteCommands() {
        // The 503 fails the push before any acknowledgement is applied. A test that needs a push
        // to succeed calls on_sync again with another handler.
        on_sync([](const std::string&) { return HttpResponse::json("{}", 503); });
    }

    void put(const CommandNote& n) { put_note(db(), n); }
    std::optional<CommandNote> stored(const std::string& id) { return stored_note(db(), id); }
    // Parks a cas_conflict whose server copy has token 9 and text "theirs". A failed ASSERT here
    // leaves this helper, not the test that called it.
    void park(const std::string& id) {
        ASSERT_TRUE(db().park_note_conflict(id, "cas_conflict", server_note(id, 9), std::nullopt).has_value());
    }

    // A change command that succeeds, and the drain it started having run.
    void change(const std::string& name, json::Value args) {
        args["authToken"] = "token";
        // Taken before the call, because the drain may log before the command's answer is back; a
        // count taken afterwards could already include it.
        const auto before = logs_.count(kDrainFailed);
        auto answered = call(name, std::move(args));
        ASSERT_TRUE(answered.has_value()) << answered.error();
        EXPECT_EQ(*answered, json::Value(nullptr));
        // Waiting here also keeps drains apart: the next change starts its count after this one's
        // failure line is in.
        EXPECT_TRUE(eventually([&] { return logs_.count(kDrainFailed) == before + 1; })) << name;
    }
    // A change command that fails with `error`; no drain follows it.
    void refused(const std::string& name, json::Value args, const std::string& error) {
        // The token is supplied here too, so a refusal comes from the arguments under test and not
        // from a missing token.
        args["authToken"] = "token";
        auto answered = call(name, std::move(args));
        ASSERT_FALSE(answered.has_value()) << name;
        EXPECT_EQ(answered.error(), error);
    }
    void save(json::Value wire) { change("command_note_save", {{"note", std::move(wire)}}); }
    // An absent `theirs` or `fork` leaves its key out of the arguments instead of sending null.
    // Leaving out `theirs` is how a test says that the server has no copy of the note.
    void resolve(const std::string& id, const std::string& resolution, std::optional<json::Value> theirs,
                 std::optional<std::string> fork) {
        json::Value args = {{"id", id}, {"resolution", resolution}};
        if (theirs) args["theirs"] = *theirs;
        if (fork) args["forkId"] = *fork;
        change("command_note_resolve_conflict", std::move(args));
    }

    // Lives as long as the test, so its counts cover the whole test and can be compared with fixed
    // totals at the end.
    LogCapture logs_;
};

// A note as the front end sends it. It has the shape of the server's copy, but its text defaults
// to "mine", which tells the local version from the parked one.
json::Value wire(const std::string& id, std::int64_t updated_at, const std::string& text = "mine") {
    return json::Value::parse(server_note(id, updated_at, text));
}

TEST_F(NoteCommands, SupportedFollowsTheRecordedSetting) {
    EXPECT_EQ(call("command_notes_supported"), json::Value(false));
    // nullopt is a pull whose answer had no note list. It records that notes are unsupported,
    // which reads the same as before the first pull.
    run(sync_service::pull_command_notes(sync(), std::nullopt));
    EXPECT_EQ(call("command_notes_supported"), json::Value(false));
    // An empty list is still a list, so it proves that the service knows notes.
    run(sync_service::pull_command_notes(sync(), std::vector<WireCommandNote>{}));
    EXPECT_EQ(call("command_notes_supported"), json::Value(true));
}

TEST_F(NoteCommands, SaveQueuesTheNoteAgainstTheRightBase) {
    // A new note is never based on anything, whatever token the front end sends.
    save(wire("new", 99));
    auto fresh = stored("new");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->sync_status, 1);
    // The 99 that was sent is dropped: token and base are both 0, which marks a note the server
    // has yet to accept.
    EXPECT_EQ(fresh->updated_at, 0);
    EXPECT_EQ(fresh->base_updated_at, 0);
    EXPECT_EQ(setting("coverage_edit_epoch"), "1");

    // A synced note stored at 500: the front end's token is the base only when it is older and not zero.
    struct Case {
        std::int64_t sent, base;
    };
    // 400 is older than the stored 500 and becomes the base, so the server can see that the edit
    // began from an outdated version. 0 means no token, and 600 is newer than anything stored;
    // both fall back to 500. The row's own token stays 500 in each case.
    for (const auto& c : std::vector<Case>{{400, 400}, {0, 500}, {600, 500}, {500, 500}}) {
        SCOPED_TRACE(c.sent);
        // Puts the row back to synced with base 0, so that the previous case's queued edit cannot
        // decide this one's base.
        put(note("s", 0, 500, 0, "old"));
        save(wire("s", c.sent, "edited"));
        auto row = stored("s");
        EXPECT_EQ(row->text, "edited");
        EXPECT_EQ(row->sync_status, 1);
        EXPECT_EQ(row->updated_at, 500);
        EXPECT_EQ(row->base_updated_at, c.base);
    }

    // A second save before the push keeps the base of the first.
    put(note("twice", 0, 500, 0));
    save(wire("twice", 400));
    // Worked out afresh, a token of 0 would give base 500, as in the table above. The row is
    // already queued, so it keeps 400, and only the text changes.
    save(wire("twice", 0, "again"));
    EXPECT_EQ(stored("twice")->base_updated_at, 400);
    EXPECT_EQ(stored("twice")->text, "again");
}

TEST_F(NoteCommands, SaveKeepsStoredExtrasAndClearsTheParkedConflict) {
    auto kept = note("x", 1, 5, 5);
    kept.extra = json::Value::parse(R"({"pin":true,"tone":1})");
    put(kept);
    park("x");
    auto edited = wire("x", 5, "edited");
    // The edit carries `tone` but not `pin`. The stored extras are merged with it: `tone` goes
    // from 1 to 2 and `pin` survives although the front end did not send it back.
    edited["tone"] = 2;
    save(edited);
    EXPECT_EQ(stored("x")->extra, json::Value::parse(R"({"pin":true,"tone":2})"));
    EXPECT_FALSE(parked_note_code(db(), "x").has_value());

    // A note without its command is refused before anything is written.
    json::Value partial = {{"id", "bad"}, {"host_id", "h1"}};
    // Uses call directly, since save expects success and would wait for a drain that a refused
    // command does not start.
    auto bad = call("command_note_save", {{"note", partial}, {"authToken", "t"}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("command_id"), std::string::npos) << bad.error();
    EXPECT_FALSE(stored("bad").has_value());
    // The one line belongs to the first save.
    EXPECT_EQ(logs_.count(kDrainFailed), 1u);
}

TEST_F(NoteCommands, ListHidesPendingDeletesAndOrdersBySortKey) {
    // Rows go in as b1, a2, a1, so the expected order cannot come from insertion: sort key "a"
    // precedes "b", and equal keys fall back to the id. "gone" is left out as a pending delete,
    // "other" because it belongs to command c2.
    auto b = note("b1", 0, 3, 0);
    b.sort_key = "b";
    put(b);
    put(note("a2", 1, 0, 0));
    put(note("a1", 1, 4, 4));
    put(note("gone", 2, 3, 3));
    auto other = note("other", 0, 3, 0);
    other.command_id = "c2";
    put(other);
    auto listed = call("command_notes_list", {{"hostId", "h1"}, {"commandId", "c1"}});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::vector<std::string> ids;
    for (const auto& n : *listed) ids.push_back(n["id"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2", "b1"}));
    auto first = wire("a1", 4);
    // A listed note has the wire members plus its queue state. The comparison is exact, so an
    // empty `extra` must not add a member.
    first["sync_status"] = 1;
    first["base_updated_at"] = 4;
    EXPECT_EQ(listed->at(0), first);
    // The command id is required; without it the call fails instead of listing the whole host.
    EXPECT_FALSE(call("command_notes_list", {{"hostId", "h1"}}).has_value());
}

TEST_F(NoteCommands, DeleteQueuesOnlyWhatTheServerHas) {
    // Token and base are 0, so the server has no copy to delete and the row goes at once. A drain
    // is started all the same.
    put(note("local", 1, 0, 0));
    change("command_note_delete", {{"id", "local"}});
    EXPECT_FALSE(stored("local").has_value());

    put(note("synced", 0, 500, 0));
    park("synced");
    change("command_note_delete", {{"id", "synced"}});
    EXPECT_EQ(stored("synced")->sync_status, 2);
    // A synced row has base 0, so the delete takes the stored token, 500, as its base.
    EXPECT_EQ(stored("synced")->base_updated_at, 500);
    EXPECT_FALSE(parked_note_code(db(), "synced").has_value());
    EXPECT_TRUE(call("command_notes_list", {{"hostId", "h1"}, {"commandId", "c1"}})->empty());

    // Already queued with base 400. The delete keeps that base and does not move up to the token
    // 500, just as a second save does.
    put(note("edited", 1, 500, 400));
    change("command_note_delete", {{"id", "edited"}});
    EXPECT_EQ(stored("edited")->sync_status, 2);
    EXPECT_EQ(stored("edited")->base_updated_at, 400);

    // Deleting an unknown id succeeds, and leaves no pending-delete row behind.
    change("command_note_delete", {{"id", "nothing"}});
    EXPECT_FALSE(stored("nothing").has_value());
}

TEST_F(NoteCommands, EachResolutionWithAndWithoutTheirs) {
    struct After {
        std::string id;
        std::optional<std::int64_t> status;  // none: no row
        std::int64_t updated_at = 0, base = 0;
        std::string text;
    };
    struct Case {
        std::string resolution;
        bool theirs;
        std::optional<std::string> fork;
        std::vector<After> after;
    };
    // With the server's copy at 9, keep_mine and confirm_delete queue against token and base 9, so
    // the next push is based on the version the user has seen. Without a copy, keep_mine starts
    // again at 0 as a new note, while keep_theirs and confirm_delete remove the row. keep_both
    // moves the local text to the fork as a new note and treats "c" as keep_theirs does.
    const std::vector<Case> cases = {
        {"keep_mine", true, {}, {{"c", 1, 9, 9, "mine"}}},
        {"keep_mine", false, {}, {{"c", 1, 0, 0, "mine"}}},
        {"keep_theirs", true, {}, {{"c", 0, 9, 0, "theirs"}}},
        {"keep_theirs", false, {}, {{"c", std::nullopt}}},
        {"keep_both", true, "fork", {{"fork", 1, 0, 0, "mine"}, {"c", 0, 9, 0, "theirs"}}},
        {"keep_both", false, "fork", {{"fork", 1, 0, 0, "mine"}, {"c", std::nullopt}}},
        {"confirm_delete", true, {}, {{"c", 2, 9, 9, "theirs"}}},
        {"confirm_delete", false, {}, {{"c", std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolution + (c.theirs ? " with theirs" : " without theirs"));
        // The first keep_both case leaves a "fork" row, and the second would be refused because
        // that id is already a note. Deleting a row that does not exist must succeed too, as it
        // does in the first round.
        ASSERT_TRUE(db().delete_command_note("fork").has_value());
        put(note("c", 1, 5, 5));
        park("c");
        resolve("c", c.resolution, c.theirs ? std::optional(wire("c", 9, "theirs")) : std::nullopt, c.fork);
        EXPECT_FALSE(parked_note_code(db(), "c").has_value());
        for (const auto& a : c.after) {
            auto row = stored(a.id);
            // Must stop the case on a mismatch: the lines below read both the row and the expected
            // status, which are present or absent together.
            ASSERT_EQ(row.has_value(), a.status.has_value()) << a.id;
            if (!row) continue;
            EXPECT_EQ(row->sync_status, *a.status) << a.id;
            EXPECT_EQ(row->updated_at, a.updated_at) << a.id;
            EXPECT_EQ(row->base_updated_at, a.base) << a.id;
            EXPECT_EQ(row->text, a.text) << a.id;
        }
    }
}

TEST_F(NoteCommands, RefusedResolutionsStillDropTheConflict) {
    const auto name = std::string("command_note_resolve_conflict");
    refused(name, {{"id", "none"}, {"resolution", "keep_mine"}}, "note none not found");
    put(note("free", 1, 5, 5));
    // The note exists but nothing is parked for it, which is a different error from the unknown id
    // above.
    refused(name, {{"id", "free"}, {"resolution", "keep_mine"}}, "note free is not in conflict");

    struct Case {
        json::Value args;
        std::string error;
    };
    put(note("other", 0, 3, 0, "someone else's"));
    const std::vector<Case> cases = {
        {{{"resolution", "keep_both"}}, "keep_both requires fork_id"},
        {{{"resolution", "merge"}}, "unknown resolution: merge"},
        // A fork onto the conflicted note or onto another note would overwrite it.
        {{{"resolution", "keep_both"}, {"forkId", "c"}}, "fork_id c is the conflicted note's id"},
        {{{"resolution", "keep_both"}, {"forkId", "other"}}, "fork_id other is already a note"},
    };
    // Copied, because the id is added to the arguments below.
    for (auto c : cases) {
        SCOPED_TRACE(c.error);
        put(note("c", 1, 5, 5));
        park("c");
        c.args["id"] = "c";
        refused(name, c.args, c.error);
        // The conflict is gone although the command failed. The note itself is untouched and still
        // pending, so it is no longer held out of the next push.
        EXPECT_FALSE(parked_note_code(db(), "c").has_value());
        EXPECT_EQ(stored("c")->text, "mine");
        EXPECT_EQ(stored("c")->sync_status, 1);
    }
    EXPECT_EQ(stored("other")->text, "someone else's");
    EXPECT_EQ(stored("other")->sync_status, 0);
    // Six refusals, two before the table and four in it, have started no drain.
    EXPECT_EQ(logs_.count(kDrainFailed), 0u);
}

TEST_F(NoteCommands, TheDrainPushesTheSavedNote) {
    // Replaces the fixture's 503 handler, so that the drain can finish and its acknowledgement
    // reach the row.
    on_sync(note_server([](const json::Value&) { return std::string(R"("ok":true,"data":{"updated_at":77})"); }));
    // Not sent through save, which would wait for a failure line that this drain does not log.
    auto answered = call("command_note_save", {{"note", wire("n", 0)}, {"authToken", "token"}});
    ASSERT_EQ(answered, json::Value(nullptr));
    // The command answers before the push is done, so the row is polled until it is synced and
    // holds the server's token, 77.
    EXPECT_TRUE(eventually([&] {
        auto row = stored("n");
        return row && row->sync_status == 0 && row->updated_at == 77;
    }));
    EXPECT_TRUE(eventually([&] { return logs_.contains("INFO [Sync] sync_notes done ok:1 conflicts:0"); }));
}

}  // namespace
}  // namespace orv::testing
