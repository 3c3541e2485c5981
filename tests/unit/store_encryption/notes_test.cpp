// Command notes: the offline queue, compare-and-set settlement and parked conflicts.
#include <gtest/gtest.h>

#include "services/store/database.hpp"
#include "services/store/database_conflicts.hpp"
#include "unit/store/db_fixture.hpp"

namespace orv::testing {
namespace {

// Checks how a locally edited command note moves through the offline queue, using notes that start
// from the same defaults and differ only in the fields a test changes. As the tests use it,
// sync_status 0 is settled, 1 a pending edit and 2 a pending delete, while 3 and 4 stay out of the
// pending list. Settling an edit is a compare-and-set: the snapshot that was pushed is compared
// with the stored row, and a row edited since then keeps its content and gets a new base time. A
// parked conflict lives in a separate table, keeps its note out of the queue and goes away when
// the note is deleted.
CommandNote note(std::string id, std::int64_t status = 1) {
    CommandNote n;
    n.id = std::move(id);
    n.host_id = "h1";
    n.command_id = "c1";
    n.text = "restart nginx";
    n.sort_key = "a";
    n.updated_at = 100;
    n.sync_status = status;
    n.base_updated_at = 100;
    return n;
}

class NotesTest : public DbTest {
protected:
    void put(const CommandNote& n) { ASSERT_TRUE(db().upsert_command_note(n).has_value()); }
    // Records a failure and returns a default note when the row is missing or unreadable, so the
    // calling test can carry on without dereferencing an empty result.
    CommandNote get(const std::string& id) {
        auto r = db().get_command_note(id);
        EXPECT_TRUE(r.has_value() && r->has_value()) << id;
        return r && *r ? **r : CommandNote{};
    }
    // An error and a missing row both give false here.
    bool exists(const std::string& id) {
        auto r = db().get_command_note(id);
        return r && r->has_value();
    }
    // Reads the table directly, because the conflict calls do not report a conflict whose note is
    // gone.
    bool parked(const std::string& id) {
        return query_one(db(), "SELECT id FROM command_note_conflicts WHERE id='" + id + "'") == id;
    }
};

TEST_F(NotesTest, UpsertInsertsThenReplacesAndExtraIsStoredCompactOrNull) {
    auto n = note("n1");
    put(n);
    EXPECT_EQ(query_one(db(), "SELECT extra FROM command_notes"), "<null>");
    EXPECT_TRUE(get("n1").extra.empty());
    n.text = "second";
    n.color = "red";
    // Built with zeta first, yet stored with sorted keys and no spaces, which makes the stored
    // text the same for equal values.
    n.extra = json::Value{{"zeta", 1}, {"alpha", {1, 2}}};
    put(n);
    EXPECT_EQ(query_one(db(), "SELECT COUNT(*) FROM command_notes"), "1");
    EXPECT_EQ(query_one(db(), "SELECT extra FROM command_notes"), R"({"alpha":[1,2],"zeta":1})");
    auto back = get("n1");
    EXPECT_EQ(back.text, "second");
    EXPECT_EQ(back.color, "red");
    EXPECT_EQ(back.extra, n.extra);
    // Valid JSON that is not an object reads back as an empty extra, not as an error.
    exec_sql(db(), "UPDATE command_notes SET extra = '[1]'");
    EXPECT_TRUE(get("n1").extra.empty());
    // An unknown id is a success that holds nothing, which callers can tell apart from a failed
    // read.
    auto missing = db().get_command_note("nope");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
}

TEST_F(NotesTest, UnreadableRowIsAnErrorByIdAndSkippedInLists) {
    put(note("good"));
    put(note("bad"));
    // A text where a number belongs makes this one row unreadable. The lookup by id reports it,
    // while the list drops it so that one bad row does not hide the good ones.
    exec_sql(db(), "UPDATE command_notes SET updated_at = 'x' WHERE id = 'bad'");
    EXPECT_FALSE(db().get_command_note("bad").has_value());
    auto all = db().all_command_notes();
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].id, "good");
}

TEST_F(NotesTest, PendingListsStatesOneAndTwoExceptParked) {
    for (int s = 0; s <= 4; ++s) put(note("s" + std::to_string(s), s));
    // Status 1 alone would put this note in the queue, so its absence below is due to the conflict
    // row.
    put(note("parked", 1));
    ASSERT_TRUE(db().park_note_conflict("parked", "cas_conflict", std::nullopt, std::nullopt).has_value());
    auto pending = db().pending_command_notes();
    ASSERT_TRUE(pending.has_value());
    std::set<std::string> ids;
    for (const auto& n : *pending) ids.insert(n.id);
    EXPECT_EQ(ids, (std::set<std::string>{"s1", "s2"}));
}

TEST_F(NotesTest, AckSettlesAnUnchangedPushAndRebasesAnEditedOne) {
    auto pushed = note("n1");
    // Gives the comparison a stored JSON value to match as well as plain columns.
    pushed.extra = json::Value{{"k", "v"}};
    put(pushed);
    ASSERT_TRUE(db().ack_pushed_note(pushed, 555).has_value());
    auto settled = get("n1");
    // An unchanged row goes from status 1 to 0, its time from 100 to 555, and its base from 100 to
    // 0 because nothing is pending any more.
    EXPECT_EQ(settled.sync_status, 0);
    EXPECT_EQ(settled.updated_at, 555);
    EXPECT_EQ(settled.base_updated_at, 0);

    auto edited = pushed;
    edited.id = "n2";
    put(edited);
    // Only the text differs and updated_at is still 100, so the edit can be noticed by comparing
    // content but not by comparing times.
    auto newer = edited;
    newer.text = "edited after push";
    put(newer);
    ASSERT_TRUE(db().ack_pushed_note(edited, 777).has_value());
    auto rebased = get("n2");
    // Still pending, but now based on the acknowledged version: both times become 777 and the
    // later edit remains to be pushed.
    EXPECT_EQ(rebased.sync_status, 1);
    EXPECT_EQ(rebased.text, "edited after push");
    EXPECT_EQ(rebased.updated_at, 777);
    EXPECT_EQ(rebased.base_updated_at, 777);

    // A pending delete is left alone.
    put(note("n3", 2));
    // The snapshot has status 1 and the stored row status 2, so the time stays 100 and the delete
    // stays queued.
    ASSERT_TRUE(db().ack_pushed_note(note("n3"), 900).has_value());
    EXPECT_EQ(get("n3").updated_at, 100);
    EXPECT_EQ(get("n3").sync_status, 2);
}

TEST_F(NotesTest, NullColourMatchesInBothCompareAndSets) {
    // In SQL, NULL = NULL is not true. With a plain equality test on colour this row would look
    // edited and stay at status 1 instead of settling to 0.
    auto pushed = note("n1");  // no colour
    put(pushed);
    ASSERT_TRUE(db().ack_pushed_note(pushed, 5).has_value());
    EXPECT_EQ(get("n1").sync_status, 0);
    put(note("n2"));
    auto server = note("n2", 0);
    server.text = "theirs";
    server.updated_at = 9;
    // The same rule for the other statement: without a match on NULL the local text would stay and
    // "theirs" would not arrive.
    ASSERT_TRUE(db().adopt_server_note(note("n2"), server).has_value());
    EXPECT_EQ(get("n2").text, "theirs");
}

TEST_F(NotesTest, AdoptTakesServerVersionOrOnlyRebases) {
    auto pushed = note("n1");
    put(pushed);
    // Differs from the local note in each field checked below, so a column left out of the update
    // would show.
    auto server = note("n1", 0);
    server.host_id = "h9";
    server.command_id = "c9";
    server.text = "server text";
    server.color = "blue";
    server.sort_key = "z";
    server.updated_at = 4242;
    server.extra = json::Value{{"x", true}};
    ASSERT_TRUE(db().adopt_server_note(pushed, server).has_value());
    auto adopted = get("n1");
    EXPECT_EQ(adopted.host_id, "h9");
    EXPECT_EQ(adopted.command_id, "c9");
    EXPECT_EQ(adopted.text, "server text");
    EXPECT_EQ(adopted.color, "blue");
    EXPECT_EQ(adopted.sort_key, "z");
    EXPECT_EQ(adopted.updated_at, 4242);
    EXPECT_EQ(adopted.sync_status, 0);
    EXPECT_EQ(adopted.base_updated_at, 0);
    EXPECT_EQ(adopted.extra, server.extra);

    auto p2 = note("n2");
    put(p2);
    auto local = p2;
    // Moved after the push: the local text and sort key are kept, and from the server version only
    // the time 4242 is taken, as both updated_at and base_updated_at.
    local.sort_key = "moved";
    put(local);
    server.id = "n2";
    ASSERT_TRUE(db().adopt_server_note(p2, server).has_value());
    auto rebased = get("n2");
    EXPECT_EQ(rebased.text, "restart nginx");
    EXPECT_EQ(rebased.sort_key, "moved");
    EXPECT_EQ(rebased.sync_status, 1);
    EXPECT_EQ(rebased.updated_at, 4242);
    EXPECT_EQ(rebased.base_updated_at, 4242);
}

TEST_F(NotesTest, SettleDeleteOnlyWhileStillAPendingDelete) {
    put(note("gone", 2));
    // Parked first to show that settling the delete clears the conflict along with the note.
    ASSERT_TRUE(db().park_note_conflict("gone", "cas_conflict", std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(db().settle_deleted_note("gone").has_value());
    EXPECT_FALSE(exists("gone"));
    EXPECT_FALSE(parked("gone"));

    put(note("back", 1));  // recreated since the delete was pushed
    ASSERT_TRUE(db().park_note_conflict("back", "cas_conflict", std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(db().settle_deleted_note("back").has_value());
    EXPECT_TRUE(exists("back"));
    EXPECT_TRUE(parked("back"));
}

TEST_F(NotesTest, DeleteRemovesNoteAndConflict) {
    put(note("n1"));
    ASSERT_TRUE(db().park_note_conflict("n1", "cas_conflict", std::nullopt, std::nullopt).has_value());
    ASSERT_TRUE(db().delete_command_note("n1").has_value());
    EXPECT_FALSE(exists("n1"));
    EXPECT_FALSE(parked("n1"));
}

TEST_F(NotesTest, ParkingTwiceKeepsTheSecondAndConflictsReadBack) {
    put(note("n1"));
    put(note("n2"));
    put(note("n3"));
    // Differs from the second parking in code, theirs and message, so the checks on c1 show that
    // the whole row was replaced.
    ASSERT_TRUE(db().park_note_conflict("n1", "first", std::string("{}"), std::string("m1")).has_value());
    // Leaves out several note fields and carries an unknown key; it still has to parse as a note.
    const std::string theirs = R"({"id":"n1","host_id":"h1","command_id":"c1","updated_at":77,"future":1})";
    ASSERT_TRUE(db().park_note_conflict("n1", "cas_conflict", theirs, std::string("stale")).has_value());
    EXPECT_EQ(query_one(db(), "SELECT COUNT(*) FROM command_note_conflicts"), "1");
    // Text that does not parse is accepted when parking and reads back as no server version, just
    // like n3, where none was given.
    ASSERT_TRUE(db().park_note_conflict("n2", "cas_conflict", std::string("not json"), std::nullopt).has_value());
    ASSERT_TRUE(db().park_note_conflict("n3", "cas_conflict", std::nullopt, std::nullopt).has_value());
    // No note has this id, so the conflict is stored but neither listed nor returned by the
    // lookup.
    ASSERT_TRUE(db().park_note_conflict("orphan", "cas_conflict", std::nullopt, std::nullopt).has_value());

    auto all = db().list_note_conflicts();
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 3u);  // the orphan is not listed

    auto c1 = db().note_conflicts("n1");
    ASSERT_TRUE(c1.has_value() && c1->has_value());
    EXPECT_EQ((*c1)->code, "cas_conflict");
    EXPECT_EQ((*c1)->message, "stale");
    ASSERT_TRUE((*c1)->theirs.has_value());
    EXPECT_EQ((*c1)->theirs->updated_at, 77);
    EXPECT_EQ((*c1)->note.text, "restart nginx");

    auto c2 = db().note_conflicts("n2");
    ASSERT_TRUE(c2.has_value() && c2->has_value());
    EXPECT_FALSE((*c2)->theirs.has_value());
    auto c3 = db().note_conflicts("n3");
    ASSERT_TRUE(c3.has_value() && c3->has_value());
    EXPECT_FALSE((*c3)->theirs.has_value());
    auto orphan = db().note_conflicts("orphan");
    ASSERT_TRUE(orphan.has_value());
    EXPECT_FALSE(orphan->has_value());

    ASSERT_TRUE(db().drop_note_conflict("n1").has_value());
    // The star unwraps the result, so what is tested is whether the optional inside it is empty.
    EXPECT_FALSE(*db().note_conflicts("n1"));
}

}  // namespace
}  // namespace orv::testing
