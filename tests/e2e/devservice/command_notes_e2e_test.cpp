// The stand-in's command notes over the wire: compare-and-set on each note's `updated_at`, every refusal
// code with the service's copy where one exists, the note limit, notes and their time in every pull, notes
// kept per account and across a restart. Every answer is also read with the program's own reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "sync_endpoint_fixture.hpp"

namespace orv::testing {
namespace {

// Host, command and sort key are fixed, so notes built here differ just in id and text. The result
// has no token, which lets a test add `updated_at` and use it as the expected stored note.
Value note(const std::string& id, const std::string& text) {
    return {{"id", id}, {"host_id", "h1"}, {"command_id", "c1"}, {"text", text}, {"sort_key", "a"}};
}

// `base` is the token the sender believes is current, and 0 says the note is new. `data` is taken
// by value because the base is written into it.
Value upsert_note(Value data, std::int64_t base) {
    data["base_updated_at"] = base;
    return {{"action", "upsert_note"}, {"data", std::move(data)}};
}

Value delete_note(const std::string& id, std::int64_t base) {
    return {{"action", "delete_note"}, {"data", {{"id", id}, {"base_updated_at", base}}}};
}

// Wall-clock milliseconds, the unit of the service's tokens, so the two can be compared.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class CommandNotes : public SyncEndpoint {
protected:
    // The one result of a batch of one note action.
    Value one(const Value& action) { return sync_ok(batch({action}))["data"].at(0); }

    // Stores `data` as a new note; its token.
    std::int64_t create(const Value& data) {
        // Base 0 makes this fail on an id that is already stored, so a test calls it once per id.
        auto r = one(upsert_note(data, 0));
        EXPECT_EQ(r["ok"], true) << r;
        return r["data"]["updated_at"].get<std::int64_t>();
    }
};

TEST_F(CommandNotes, ANewNoteIsStampedInMsAndEveryPullCarriesItWithTheNotesTime) {
    EXPECT_EQ(pull()["command_notes"], Value::array()) << "an account without notes still lists them";

    Value pinned = note("n1", "restarts nginx");
    pinned["color"] = "red";
    pinned["pinned"] = true;  // a key the service does not name goes back unchanged
    auto before = now_ms();
    auto r = one(upsert_note(pinned, 0));
    // The expected value borrows `data` from the answer itself, so this line pins the other keys
    // and rules out extra ones; the token is checked by the bounds that follow.
    EXPECT_EQ(r, Value({{"action", "upsert_note"}, {"id", "n1"}, {"ok", true}, {"data", r["data"]}}));
    auto t = r["data"]["updated_at"].get<std::int64_t>();
    EXPECT_GE(t, before);
    EXPECT_LE(t, now_ms());

    // A note sent with no text and no sort key lists them empty.
    auto t2 = create({{"id", "n2"}, {"host_id", "h1"}, {"command_id", "c2"}});
    // Strictly greater, even if both notes were stored within the same millisecond.
    EXPECT_GT(t2, t);

    // The raw body is kept because it is parsed twice, as plain JSON here and by the program's own
    // reader below.
    auto body = send("POST", kSync, batch({kPull})).body;
    auto p = json::parse_strict(body).value()["data"][0];
    // The value that was sent becomes the expected one: adding the token is the one difference
    // allowed.
    pinned["updated_at"] = t;
    Value bare = {{"id", "n2"}, {"host_id", "h1"}, {"command_id", "c2"}, {"text", ""}, {"sort_key", ""}};
    bare["updated_at"] = t2;
    EXPECT_EQ(p["command_notes"], Value::array({pinned, bare})) << "no base_updated_at is kept";
    EXPECT_EQ(p["detail"]["command_notes"]["mtime"], t2);
    EXPECT_EQ(p["detail"]["hosts"]["mtime"], 0) << "notes leave the record stores' times alone";

    auto response = SyncResponse::deserialize(body).value();
    const auto* decoded = response.pull();
    ASSERT_NE(decoded, nullptr);
    ASSERT_TRUE(decoded->command_notes && decoded->command_notes->size() == 2);
    EXPECT_EQ((*decoded->command_notes)[0].color, "red");
    // The reader has no field for "pinned", so it must turn up in `extra` instead of being
    // dropped.
    EXPECT_EQ((*decoded->command_notes)[0].extra.at("pinned"), true);
    EXPECT_EQ((*decoded->command_notes)[0].updated_at, t);
    EXPECT_EQ(decoded->detail->command_notes.mtime, t2);
}

TEST_F(CommandNotes, AChangeNamingTheCurrentTokenIsStoredAndGetsANewOne) {
    auto t1 = create(note("n1", "first"));
    // Results come back in the order of the actions, so index 0 is the upsert and index 1 the
    // pull.
    auto answer = sync_ok(batch({upsert_note(note("n1", "second"), t1), kPull}));
    auto t2 = answer["data"][0]["data"]["updated_at"].get<std::int64_t>();
    EXPECT_GT(t2, t1);
    EXPECT_EQ(answer["data"][1]["command_notes"][0]["text"], "second") << "the pull sees the batch's change";
    EXPECT_EQ(answer["data"][1]["command_notes"][0]["updated_at"], t2);

    auto t3 = create(note("n2", "other"));
    answer = sync_ok(batch({delete_note("n1", t2), kPull}));
    // The answer to a delete is compared whole, so it must not carry a `data` member with a token.
    EXPECT_EQ(answer["data"][0], Value({{"action", "delete_note"}, {"id", "n1"}, {"ok", true}}));
    const auto& p = answer["data"][1];
    EXPECT_EQ(p["command_notes"].size(), 1u) << "a delete removes only its note";
    EXPECT_EQ(p["command_notes"][0]["id"], "n2");
    // n2 with token t3 is the note left. A time taken from the remaining notes would equal t3, so
    // a greater one shows that the delete was stamped itself.
    EXPECT_GT(p["detail"]["command_notes"]["mtime"].get<std::int64_t>(), t3) << "a delete moves the notes' time";
    EXPECT_FALSE(state()["command_notes"].contains("n1"));

    // After "gone" the user may keep their copy: it is pushed again as a new note.
    EXPECT_EQ(one(upsert_note(note("n1", "mine"), 0))["ok"], true);
}

TEST_F(CommandNotes, EveryRefusalNamesItsCodeCarriesTheServiceCopyWhereOneExistsAndChangesNothing) {
    auto t = create(note("n1", "stored"));
    // The update makes `t` outdated and `t_update` current, which gives the cases below both an
    // old token and a live one.
    auto t_update = one(upsert_note(note("n1", "stored again"), t))["data"]["updated_at"].get<std::int64_t>();
    // n1 already fills a limit of 1. The cases that expect another code therefore also show that
    // the limit does not mask a conflict or a missing note.
    svc_->control("/note_limit", R"({"limit":1})");
    auto before = state();
    Value current = note("n1", "stored again");
    current["updated_at"] = t_update;

    struct Case {
        std::string name;
        Value action;
        std::string code;
        bool has_current;
    };
    // The order of cases does not matter as long as each is refused, since nothing is stored in
    // between. The token `t_update + 1` shows that the comparison is for equality: a token newer
    // than the stored one conflicts too.
    const Case cases[] = {
        {"a new note under a taken id", upsert_note(note("n1", "mine"), 0), "id_conflict", true},
        {"an update against an old token", upsert_note(note("n1", "mine"), t), "cas_conflict", true},
        {"an update against a token never given", upsert_note(note("n1", "mine"), t_update + 1), "cas_conflict", true},
        {"a delete against an old token", delete_note("n1", t), "cas_conflict", true},
        {"an update of a note not on the service", upsert_note(note("n9", "mine"), t), "gone", false},
        {"a delete of a note not on the service", delete_note("n9", t), "gone", false},
        {"a new note beyond the limit", upsert_note(note("n2", "one too many"), 0), "limit_exceeded", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = one(c.action);
        EXPECT_EQ(r["action"], c.action["action"]);
        EXPECT_EQ(r["id"], c.action["data"]["id"]);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["code"], c.code);
        EXPECT_TRUE(r["message"].is_string() && !r["message"].get<std::string>().empty()) << r;
        EXPECT_FALSE(r.contains("data")) << "a refused change gets no token";
        // The conflicts return the stored note, so the client can show it beside the user's
        // version. Where no stored note is in conflict, the key must be missing altogether.
        if (c.has_current)
            EXPECT_EQ(r["current"], current);
        else
            EXPECT_FALSE(r.contains("current")) << r;
    }
    // Whole states are compared, so a moved time would show as well as a changed note.
    EXPECT_EQ(state(), before) << "no refusal stores or stamps anything";
}

// With limit 2 and n1 and n2 stored, n3 is refused until n1 is deleted, which leaves n2 and n3. At
// limit 3 a batch with n4 and n5 then stores n4 as the third note and refuses n5.
TEST_F(CommandNotes, TheLimitRefusesOnlyNewNotesAndCanBeLoweredAndRestored) {
    auto t1 = create(note("n1", "one"));
    create(note("n2", "two"));
    ASSERT_EQ(svc_->control("/note_limit", R"({"limit":2})")["limit"], 2);
    EXPECT_EQ(one(upsert_note(note("n3", "three"), 0))["code"], "limit_exceeded");
    // The new token must be kept, because the delete that follows has to name it instead of t1.
    auto t1b = one(upsert_note(note("n1", "one, edited"), t1))["data"]["updated_at"].get<std::int64_t>();
    EXPECT_GT(t1b, t1) << "a note already stored may change at the limit";
    EXPECT_EQ(one(delete_note("n1", t1b))["ok"], true);
    EXPECT_EQ(one(upsert_note(note("n3", "three"), 0))["ok"], true) << "a delete frees a place";

    // In one batch, the limit counts the notes the batch stored before.
    ASSERT_EQ(svc_->control("/note_limit", R"({"limit":3})")["limit"], 3);
    auto answer = sync_ok(batch({upsert_note(note("n4", "four"), 0), upsert_note(note("n5", "five"), 0)}));
    EXPECT_EQ(answer["data"][0]["ok"], true);
    EXPECT_EQ(answer["data"][1]["code"], "limit_exceeded");

    svc_->control("/clear");
    EXPECT_EQ(one(upsert_note(note("n5", "five"), 0))["ok"], true) << "clearing restores the default limit";

    // A missing limit, a negative one, a string and a number above the accepted range are refused
    // by the control itself. control_exchange() is used because the status is part of the check.
    for (const auto* body : {R"({})", R"({"limit":-1})", R"({"limit":"3"})", R"({"limit":1000001})"}) {
        auto [status, text] = svc_->control_exchange("POST", "/note_limit", body);
        EXPECT_EQ(status, 400) << body;
        EXPECT_TRUE(json::parse_strict(text).value().contains("error")) << text;
    }
}

// The same id is used in both accounts. Deleting n1 from the second one gives "gone" rather than
// "cas_conflict", so the lookup does not reach the first account's note.
TEST_F(CommandNotes, NotesBelongToTheirAccount) {
    create(note("n1", "first account's"));
    auto first = state();
    sign_in("acct-2002");
    EXPECT_EQ(pull()["command_notes"], Value::array());
    EXPECT_EQ(one(delete_note("n1", 1))["code"], "gone");
    EXPECT_EQ(one(upsert_note(note("n1", "second account's"), 0))["ok"], true) << "ids are per account";
    // Without an argument state() still reads the first account here, although the second one is
    // signed in.
    EXPECT_EQ(state(), first);
    EXPECT_EQ(state("acct-2002")["command_notes"]["n1"]["text"], "second account's");
}

TEST_F(CommandNotes, NotesAndTheirTokensSurviveARestart) {
    auto t1 = create(note("n1", "kept"));
    auto t2 = create(note("n2", "also kept"));
    // Deleting n2 moves the notes' time past t2 while n1 keeps t1, so the time to be restored is
    // one that no remaining note carries.
    ASSERT_EQ(one(delete_note("n2", t2))["ok"], true);
    auto before = state();
    auto pulled = pull();
    restart();
    EXPECT_EQ(state(), before);
    EXPECT_EQ(pull(), pulled);
    // The wrong token goes first: a refusal must leave t1 valid for the update after it.
    EXPECT_EQ(one(upsert_note(note("n1", "changed"), t1 - 1))["code"], "cas_conflict");
    auto r = one(upsert_note(note("n1", "changed"), t1));
    EXPECT_EQ(r["ok"], true) << "the stored token still matches";
    // Compared with the notes' time from before the restart, not with t1, so the deletion's stamp
    // counts too.
    EXPECT_GT(r["data"]["updated_at"], pulled["detail"]["command_notes"]["mtime"]) << "tokens keep rising";
}

TEST_F(CommandNotes, MalformedNoteActionsRefuseTheWholeRequest) {
    // In order: data that is no object, a missing id, host and command, a negative base, a base
    // given as a string, text and colour of the wrong type, and a delete with no id and with an
    // empty one.
    const Value bad[] = {
        {{"action", "upsert_note"}, {"data", "n1"}},
        {{"action", "upsert_note"}, {"data", {{"host_id", "h1"}, {"command_id", "c1"}}}},
        upsert_note({{"id", "n1"}, {"command_id", "c1"}}, 0),
        upsert_note({{"id", "n1"}, {"host_id", "h1"}}, 0),
        upsert_note(note("n1", "x"), -1),
        {{"action", "upsert_note"},
         {"data", {{"id", "n1"}, {"host_id", "h1"}, {"command_id", "c1"}, {"base_updated_at", "0"}}}},
        upsert_note({{"id", "n1"}, {"host_id", "h1"}, {"command_id", "c1"}, {"text", 5}}, 0),
        upsert_note({{"id", "n1"}, {"host_id", "h1"}, {"command_id", "c1"}, {"color", 3}}, 0),
        {{"action", "delete_note"}, {"data", {{"base_updated_at", 1}}}},
        {{"action", "delete_note"}, {"data", {{"id", ""}, {"base_updated_at", 1}}}},
    };
    for (const auto& action : bad) {
        // A valid note stands before the malformed action, so a service that stored actions while
        // still checking them would leave "ok" behind.
        auto body = batch({upsert_note(note("ok", "fine"), 0), action});
        auto r = send("POST", kSync, body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(json::parse_strict(r.body).value()["status"], 400) << r.body;
    }
    EXPECT_EQ(state()["command_notes"], Value::object()) << "nothing of a refused request is stored";
    // The time is still 0, so the valid first action was not even stamped.
    EXPECT_EQ(state()["store_mtimes"]["command_notes"], 0);
}

}  // namespace
}  // namespace orv::testing
