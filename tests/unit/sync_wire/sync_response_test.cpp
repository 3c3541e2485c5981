// The sync answer: the envelope, the six results, the pull result with its nested vault records, and the
// modification-time records. Any fault fails the whole answer with a line and column.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "services/sync_wire/sync_wire.hpp"
#include "wire_test_util.hpp"

namespace orv {
namespace {

// "ok:<n results>" or the message.
std::string outcome(const std::string& body) {
    // Gives the message without its place, so the tables below need no line and column. On success
    // the count shows how many results were read but not which kinds they are.
    auto r = SyncResponse::deserialize(body);
    if (!r) return r.error().message;
    return "ok:" + std::to_string(r->data.size());
}

// A complete answer with one pull that has its four required lists, all empty. Members are placed
// after the lists with a comma of their own, which is skipped for an empty string to keep the JSON
// valid. Naming one of the four lists in members repeats a key, and the duplicate case relies on
// that.
std::string pull_with(const std::string& members) {
    return R"({"status":0,"data":[{"action":"pull","hosts":[],"identities":[],"groups":[],"snippets":[])" +
           (members.empty() ? std::string() : "," + members) + "}]}";
}

// Returns a reference into the response, so the caller has to keep the response in a variable. The
// count check does not stop the test; after it, at() throws on an empty list and std::get throws
// if the result is of another kind.
const SyncActionResult::Pull& only_pull(const SyncResponse& r) {
    EXPECT_EQ(r.data.size(), 1u);
    return std::get<SyncActionResult::Pull>(r.data.at(0).result);
}

struct Case {
    std::string body;
    // What outcome returns: `ok:` with the number of results, or the message alone.
    std::string expected;
};

TEST(SyncResponse, Envelope) {
    // The status is any u16, so 65535 passes and 65536 does not. A number written as `1e0` counts
    // as floating point and is quoted back as `1.0`. An unknown key may be repeated, while a
    // repeated status or data is refused. In the array form the message keeps its place: `[0,[]]`
    // offers a list where the string belongs. A fourth element is reported as trailing characters,
    // unlike the length message that the results give for extra elements.
    const Case cases[] = {
        {R"({"status":0,"data":[]})", "ok:0"},
        {R"({"status":0,"message":null,"data":[]})", "ok:0"},
        {R"({"data":[],"status":0})", "ok:0"},
        {R"({"status":65535,"data":[]})", "ok:0"},
        {R"({"status":0,"data":[],"extra":{"a":[1,{"b":null}]},"extra":[]})", "ok:0"},
        {" \n{\"status\":0,\"data\":[]}  \n\n", "ok:0"},
        {"[0,null,[]]", "ok:0"},
        {R"([0,"hi",[]])", "ok:0"},
        {R"({"status":-5,"data":[]})", "invalid value: integer `-5`, expected u16"},
        {R"({"status":65536,"data":[]})", "invalid value: integer `65536`, expected u16"},
        {R"({"status":0.0,"data":[]})", "invalid type: floating point `0.0`, expected u16"},
        {R"({"status":1e0,"data":[]})", "invalid type: floating point `1.0`, expected u16"},
        {R"({"status":"0","data":[]})", "invalid type: string \"0\", expected u16"},
        {R"({"status":null,"data":[]})", "invalid type: null, expected u16"},
        {R"({"status":0})", "missing field `data`"},
        {R"({"status":0,"data":null})", "invalid type: null, expected a sequence"},
        {R"({"message":"x"})", "missing field `status`"},
        {R"({"status":0,"message":5,"data":[]})", "invalid type: integer `5`, expected a string"},
        {R"({"status":0,"status":0,"data":[]})", "duplicate field `status`"},
        {R"({"status":0,"data":[],"data":[]})", "duplicate field `data`"},
        {R"({"status":0,"data":[],"extra":{"a":}})", "expected value"},
        {R"({"status":0,"data":[]}{})", "trailing characters"},
        {R"({"status":0,"data":[]} x)", "trailing characters"},
        {"", "EOF while parsing a value"},
        {"  ", "EOF while parsing a value"},
        {"5", "invalid type: integer `5`, expected struct SyncResponse"},
        {"[0,[]]", "invalid type: sequence, expected a string"},
        {"[0,null]", "invalid length 2, expected struct SyncResponse with 3 elements"},
        {"[0,null,[],1]", "trailing characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body;
}

TEST(SyncResponse, ErrorsCarryLineAndColumn) {
    auto r = SyncResponse::deserialize("{\n  \"status\": 0,\n  \"data\": [\n    {\"action\": \"Pull\"}\n  ]\n}");
    ASSERT_FALSE(r);
    // The fault is on the fourth line, at the closing quote of `"Pull"`: four blanks, the brace,
    // the key in columns 6 to 13, the colon, a blank, then the value in columns 16 to 21.
    EXPECT_EQ(r.error().line, 4u);
    EXPECT_EQ(r.error().column, 21u);
    auto trailing = SyncResponse::deserialize("{\"status\":0,\"data\":[]}\nxyz");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().line, 2u);
    EXPECT_EQ(trailing.error().column, 1u);
    auto empty = SyncResponse::deserialize("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().line, 1u);
    // Lines count from 1, but with nothing read the column is 0, so a column of 0 is a legal
    // answer for callers that print it.
    EXPECT_EQ(empty.error().column, 0u);
}

TEST(SyncResponse, NestingIsLimitedTo127Levels) {
    // Builds brackets under a key the envelope does not know. A skipped value is thus shown to
    // count towards the limit as much as one that is read: 126 arrays inside the object pass, 127
    // do not.
    auto body = [](std::size_t levels) {
        // The envelope is level 1; "x" opens levels 2..levels.
        return R"({"status":0,"data":[],"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_EQ(outcome(body(127)), "ok:0");
    EXPECT_EQ(outcome(body(128)), "recursion limit exceeded");
}

TEST(SyncActionResult, EveryVariantAndItsRefusals) {
    // Puts a single result into a sound envelope, so a failure can only come from the result
    // itself.
    auto one = [](const std::string& result) { return outcome(R"({"status":0,"data":[)" + result + "]}"); };
    // In the array form the tag comes first and the optional members at the end may be left off:
    // `["upsert","host","h1",true]` is complete without its data. Without the `ok` it stops at
    // index 2, hence `invalid length 2`. The data of a deleted note is not looked into, so a
    // string as its time does no harm, whereas the mtime in an upsert's data is checked and may
    // not be negative. The tag can follow other members, but it cannot be given twice.
    const Case cases[] = {
        {R"({"ok":true,"action":"set_settings"})", "ok:1"},
        {R"({"action":"set_settings","ok":false,"data":{"mtime":9}})", "ok:1"},
        {R"({"action":"upsert","type":"host","id":"h1","ok":true,"data":null})", "ok:1"},
        {R"({"action":"delete","type":"identity","id":"i1","ok":false})", "ok:1"},
        {R"({"action":"delete_note","id":"n","ok":true,"data":{"updated_at":"ignored"}})", "ok:1"},
        {R"({"action":"upsert_note","id":"n","ok":true,"data":{"updated_at":4}})", "ok:1"},
        {R"(["upsert","host","h1",true])", "ok:1"},
        {R"(["upsert","host","h1",true,{"mtime":1}])", "ok:1"},
        {R"(["set_settings",true])", "ok:1"},
        {R"(["upsert_note","n",false,"gone"])", "ok:1"},
        {R"(["delete_note","n",false,null,null,"m"])", "ok:1"},
        {R"({"action":"Pull"})",
         "unknown variant `Pull`, expected one of `pull`, `upsert`, `delete`, `set_settings`, `upsert_note`, "
         "`delete_note`"},
        {R"({"action":"sync"})",
         "unknown variant `sync`, expected one of `pull`, `upsert`, `delete`, `set_settings`, `upsert_note`, "
         "`delete_note`"},
        {R"({"ok":true})", "missing field `action`"},
        {"[]", "missing field `action`"},
        {R"({"action":"set_settings","ok":true,"action":"set_settings"})", "duplicate field `action`"},
        {R"({"action":"set_settings","ok":true,"ok":true})", "duplicate field `ok`"},
        {R"({"action":"upsert","type":"host","id":"h1"})", "missing field `ok`"},
        {R"({"action":"upsert","type":"host","id":"h1","ok":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"action":"upsert","type":"folder","id":"h1","ok":true})",
         "unknown variant `folder`, expected one of `host`, `identity`, `group`, `snippet`"},
        {R"({"action":"upsert","type":"host","id":null,"ok":true})", "invalid type: null, expected a string"},
        {R"({"action":"upsert","type":"host","id":"h","ok":true,"data":{"mtime":-1}})",
         "invalid value: integer `-1`, expected u64"},
        {R"(["upsert","host","h1"])",
         "invalid length 2, expected struct variant SyncActionResult::Upsert with 4 elements"},
        {R"(["upsert","host","h1",true,null,5])", "invalid length 5, expected 4 elements in sequence"},
        {R"(["set_settings",true,null,1])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["upsert_note","n",true,null,null,null,null,1])", "invalid length 7, expected 6 elements in sequence"},
        {R"(["delete_note","n",true,null,null,null,1])", "invalid length 6, expected 5 elements in sequence"},
        {R"("pull")", "invalid type: string \"pull\", expected internally tagged enum SyncActionResult"},
        {"null", "invalid type: null, expected internally tagged enum SyncActionResult"},
    };
    for (const auto& c : cases) EXPECT_EQ(one(c.body), c.expected) << c.body;
}

TEST(SyncActionResult, FieldsOfTheNoteResults) {
    // The second result carries its tag after the id and the ok, so members read before the kind
    // is known still have to reach the right fields.
    auto r = SyncResponse::deserialize(
        R"({"status":0,"data":[{"action":"upsert_note","id":"n1","ok":false,"code":"cas_conflict",)"
        R"("current":{"id":"n1","host_id":"h","command_id":"c","text":"theirs","updated_at":8,"pinned":true}},)"
        R"({"id":"n2","ok":true,"action":"upsert_note","data":{"updated_at":-5}}]})");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->data.size(), 2u);
    // std::get throws if the first result is not a note upsert, so this line also checks the kind.
    // The reference is valid as long as r is.
    const auto& conflict = std::get<SyncActionResult::UpsertNote>(r->data[0].result);
    EXPECT_FALSE(conflict.ok);
    EXPECT_EQ(conflict.code, "cas_conflict");
    // Has to stop the test on failure, since the next lines dereference the optional.
    ASSERT_TRUE(conflict.current);
    EXPECT_EQ(conflict.current->text, "theirs");
    // A note received inside a conflict keeps its unknown members too, so they are still there if
    // the caller goes on with the other side's version.
    EXPECT_EQ(conflict.current->extra.at("pinned"), true);
    EXPECT_FALSE(conflict.message);
    // A refused upsert carries no time of its own; the time of the stored note is inside current.
    EXPECT_FALSE(conflict.data);
    const auto& accepted = std::get<SyncActionResult::UpsertNote>(r->data[1].result);
    // Note times are signed, so -5 is accepted, whereas an mtime is unsigned.
    EXPECT_EQ(accepted.data->updated_at, -5);
    EXPECT_EQ(outcome(R"({"status":0,"data":[{"action":"upsert_note","id":"n","ok":false,)"
                      R"("current":{"id":"n","host_id":"h","command_id":"c","text":"a","text":"b"}}]})"),
              "duplicate field `text`");
}

TEST(SyncActionResult, PullResultLists) {
    // Null is accepted for members that are optional, such as settings or command_notes, but not
    // for the lists: retired_vault_ids may be absent and may not be null. The nested vault records
    // refuse repeated keys by the same rule as the envelope. In the array form eight elements
    // after the tag stop at index 8, although a null there would do; the two places after that can
    // be left off.
    const Case cases[] = {
        {pull_with(""), "ok:1"},
        {pull_with(R"("command_notes":[])"), "ok:1"},
        {pull_with(R"("retired_vault_ids":null)"), "invalid type: null, expected a sequence"},
        {pull_with(R"("retired_vault_ids":["v1",2])"), "invalid type: integer `2`, expected a string"},
        {R"({"status":0,"data":[{"action":"pull","identities":[],"groups":[],"snippets":[]}]})",
         "missing field `hosts`"},
        {R"({"status":0,"data":[{"action":"pull","hosts":null,"identities":[],"groups":[],"snippets":[]}]})",
         "invalid type: null, expected a sequence"},
        {pull_with(R"("settings":{})"), "invalid type: map, expected a string"},
        {pull_with(R"("settings":null)"), "ok:1"},
        {pull_with(
             R"("vault_meta":null,"vault_coverage":null,"vault_rotation":null,"detail":null,"command_notes":null)"),
         "ok:1"},
        {pull_with(R"("vault_meta":{"verifier":"vault:AES256:x"})"), "missing field `vault_id`"},
        {pull_with(R"("vault_meta":{"vault_id":"v","vault_id":"v","verifier":"x"})"), "duplicate field `vault_id`"},
        {pull_with(
             R"("vault_meta":{"vault_id":"v","verifier":"x","kdf":{"alg":"a","alg":"a","v":19,"m_kib":1,"t":1,"p":1,"salt":"s"}})"),
         "duplicate field `alg`"},
        {pull_with(R"("vault_coverage":{"enabled":["commands-e2ee-1"],"state":"on"})"), "missing field `revision`"},
        {pull_with(R"("vault_coverage":{"enabled":[],"revision":1,"state":"on","state":"off"})"),
         "duplicate field `state`"},
        {pull_with(R"("vault_rotation":{"last_transition":{"kind":"reset","vault_id":"v"}})"), "missing field `at`"},
        {pull_with(R"("vault_rotation":{"state":"a","state":"b"})"), "duplicate field `state`"},
        {pull_with(R"("detail":{"groups":null})"), "invalid type: null, expected struct StoreMtimeDetail"},
        {pull_with(R"("hosts":[])"), "duplicate field `hosts`"},
        {R"({"status":0,"data":[{"action":"pull","hosts":[{"id":"h1","label":"A","label":"B","address":"a","port":22,"updated_at":0}],"identities":[],"groups":[],"snippets":[]}]})",
         "duplicate field `label`"},
        {R"({"status":0,"data":[{"action":"pull","hosts":[],"identities":[["i1","L","root",null,null,null,{},5,0]],"groups":[],"snippets":[]}]})",
         "invalid length 9, expected 8 elements in sequence"},
        {R"({"status":0,"data":[{"action":"pull","hosts":[],"identities":[],"groups":[],"snippets":[]},{"action":"upsert"}]})",
         "missing field `type`"},
        {R"({"status":0,"data":[["pull",null,null,[],null,[],[],[],[],null]]})", "ok:1"},
        {R"({"status":0,"data":[["pull",null,null,[],null,[],[],[],[]]]})",
         "invalid length 8, expected struct variant SyncActionResult::Pull with 11 elements"},
        {R"({"status":0,"data":[["pull",null,null,[],null,[],[],[],[],null,null,null,1]]})",
         "invalid length 12, expected 11 elements in sequence"},
    };
    // The body is printed with a failure because many cases share the same message.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body;
}

TEST(SyncActionResult, PullResultHoldsTheWholeInventory) {
    // The pull is the second of two results, and the answer holds members no record knows:
    // `unknown` in vault_meta and `vault` in detail. Both are ignored. The label of the last
    // transition is an explicit null, which is accepted.
    auto r = SyncResponse::deserialize(
        R"({"status":0,"message":"ok","data":[{"action":"upsert","type":"group","id":"g1","ok":true},{"action":"pull",)"
        R"("hosts":[{"id":"h1","label":"A","address":"a","port":22,"ssh_config":{"port":22,"username":"u","password":"vault:v2:P"},"updated_at":3}],)"
        R"("identities":[{"id":"i1","label":"I","username":"root","updated_at":4}],)"
        R"("groups":[{"id":"g1","label":"G","updated_at":5}],)"
        R"("snippets":[{"id":"s1","label":"S","command":"ls","updated_at":6}],)"
        R"("settings":"{}","command_notes":[{"id":"n","host_id":"h1","command_id":"c"}],)"
        R"("vault_coverage":{"enabled":["commands-e2ee-1"],"revision":3,"state":"on"},)"
        R"("vault_meta":{"vault_id":"v-1","verifier":"vault:AES256:abc","unknown":1},)"
        R"("retired_vault_ids":["v-0"],)"
        R"("vault_rotation":{"state":"rotating","label":"L","last_transition":{"kind":"rotation","at":9,"vault_id":"v-1","label":null},"rotated_at":7},)"
        R"("detail":{"hosts":{"mtime":42},"vault":{"mtime":1}}}]})");
    // Everything below dereferences the answer, so a failed read has to end the test here, with
    // its place in the output.
    ASSERT_TRUE(r) << r.error().message << " " << r.error().line << ":" << r.error().column;
    EXPECT_EQ(r->message, "ok");
    ASSERT_EQ(r->data.size(), 2u);
    // Finds the pull among the results without relying on its position, here after an upsert. The
    // pointer leads into r and does not own what it points to.
    const auto* p = r->pull();
    ASSERT_NE(p, nullptr);
    // The stored form of the password comes through as it was sent; reading an answer does not
    // unwrap it.
    EXPECT_EQ(p->hosts.at(0).ssh_config.password, "vault:v2:P");
    EXPECT_EQ(p->identities.at(0).username, "root");
    EXPECT_EQ(p->groups.at(0).label, "G");
    EXPECT_EQ(p->snippets.at(0).command, "ls");
    EXPECT_EQ(p->settings, "{}");
    // Checked with ASSERT since the next line reads through the optional.
    ASSERT_TRUE(p->command_notes);
    EXPECT_EQ(p->command_notes->size(), 1u);
    EXPECT_EQ(p->vault_coverage->revision, 3u);
    EXPECT_EQ(p->vault_meta->vault_id, "v-1");
    // Neither this number nor the format is in the text: when absent, both are taken as 1 and not
    // as 0.
    EXPECT_EQ(p->vault_meta->verifier_v, 1u);
    EXPECT_EQ(p->vault_meta->format, 1u);
    EXPECT_EQ(p->retired_vault_ids, std::vector<std::string>{"v-0"});
    EXPECT_EQ(p->vault_rotation->state, "rotating");
    EXPECT_EQ(p->vault_rotation->last_transition->kind, "rotation");
    EXPECT_EQ(p->vault_rotation->rotated_at, 7);
    EXPECT_EQ(p->detail->hosts.mtime, 42u);
    // The detail names hosts only, so the time for groups falls back to 0. A reader cannot tell
    // that from a 0 that was sent.
    EXPECT_EQ(p->detail->groups.mtime, 0u);

    auto bare = SyncResponse::deserialize(pull_with(""));
    ASSERT_TRUE(bare);
    const auto& b = only_pull(*bare);
    // Absent notes give no value, while absent retired ids give an empty list, so only for the
    // notes can a caller tell silence from an empty list.
    EXPECT_FALSE(b.command_notes);
    EXPECT_TRUE(b.retired_vault_ids.empty());
    EXPECT_FALSE(b.vault_meta);
    auto empty_notes = SyncResponse::deserialize(pull_with(R"("command_notes":[])"));
    ASSERT_TRUE(empty_notes);
    // A list that was sent empty is present and empty. Treating it like the absent one above would
    // lose the difference between no notes and no word about notes.
    ASSERT_TRUE(only_pull(*empty_notes).command_notes);
    EXPECT_TRUE(only_pull(*empty_notes).command_notes->empty());
    // An empty object is still a rotation record, with an empty state and a time of 0, so testing
    // whether the optional has a value does not show that a rotation is under way.
    auto rotation = SyncResponse::deserialize(pull_with(R"("vault_rotation":{})"));
    ASSERT_TRUE(rotation);
    EXPECT_EQ(only_pull(*rotation).vault_rotation->state, "");
    EXPECT_EQ(only_pull(*rotation).vault_rotation->rotated_at, 0);
}

// The answer as read from its whole tree (each result's hosts kept in the tree and read at the end), to hold the
// reading of host lists while the text is parsed to: "ok:<hosts of each pull>" or "message at line L column C".
std::string read_from_tree(const std::string& body) {
    // The whole text is parsed before any member is looked at, so a syntax fault anywhere is
    // reported ahead of a faulty value.
    auto tree = json::parse_tree(body);
    if (!tree) return json::with_position(tree.error().message, body, tree.error().offset);
    // The field table below is tied to the members of this object, so it has to exist first and
    // outlive the reading.
    SyncResponse r;
    json::Field fields[] = {
        json::field("status", r.status),
        json::field("message", r.message, json::Missing::Optional),
        json::field("data", r.data),
    };
    auto ok = json::read_record(*tree, json::ReadCtx{json::Source::Text}, {"struct SyncResponse"}, fields);
    // The fault is given the end of the tree as an offset before it is turned into text, since the
    // messages compared here include a line and column.
    if (!ok) return json::error_text(json::at_offset(ok.error(), tree->end), body);
    std::string out = "ok:";
    // Results of other kinds add nothing, so an answer with one pull of two hosts gives `ok:2;`
    // and an answer with an upsert alone gives `ok:`.
    for (const auto& d : r.data)
        if (const auto* p = std::get_if<SyncActionResult::Pull>(&d.result))
            out += std::to_string(p->hosts.size()) + ";";
    return out;
}

std::string read_streamed(const std::string& body) {
    auto r = SyncResponse::deserialize(body);
    // The wording has to be the same as in read_from_tree down to the blanks, because the test
    // compares the two strings as a whole.
    if (!r) return fmt::format("{} at line {} column {}", r.error().message, r.error().line, r.error().column);
    std::string out = "ok:";
    for (const auto& d : r->data)
        if (const auto* p = std::get_if<SyncActionResult::Pull>(&d.result))
            out += std::to_string(p->hosts.size()) + ";";
    return out;
}

TEST(SyncActionResult, HostListsReadWhileParsingAnswerAsTheWholeTree) {
    const std::string h = R"({"id":"h1","label":"A","address":"a","port":22,"updated_at":1})";
    // The only fault is the label, a number where a string belongs, so the expected message names
    // integer `5`.
    const std::string bad = R"({"id":"h2","label":5,"address":"a","port":22,"updated_at":1})";
    const std::string lists = R"("identities":[],"groups":[],"snippets":[])";
    // Wraps results in a sound envelope; cases that need a faulty envelope write theirs out in
    // full.
    auto answer = [](const std::string& results) { return R"({"status":0,"data":[)" + results + "]}"; };
    // The checks after the loop use entries 0, 1 and 3 by number, so new cases belong after those.
    const std::string cases[] = {
        answer(R"({"action":"pull","hosts":[)" + h + "," + h + "]," + lists + "}"),
        // The kind comes after the list: the list was read before it was known to be a pull's.
        answer(R"({"hosts":[)" + h + "]," + lists + R"(,"action":"pull"})"),
        // A faulty host, first, in the middle, last, and twice.
        answer(R"({"action":"pull","hosts":[)" + bad + "," + h + "]," + lists + "}"),
        answer(R"({"action":"pull","hosts":[)" + h + "," + bad + "," + h + "]," + lists + "}"),
        answer(R"({"action":"pull","hosts":[)" + h + "," + bad + "]," + lists + "}"),
        answer(R"({"action":"pull","hosts":[)" + bad + "," + bad + "]," + lists + "}"),
        answer(R"({"action":"pull","hosts":[1,"x",null]," + lists + "}"),
        // A host in its array form, too long: the held-members length text.
        answer(R"({"action":"pull","hosts":[["h1","A","a",22,null,null,null,null,null,[],null,null,null,1,{},7,8,9]],)" +
               lists + "}"),
        // A field before the list fails first; a field after it fails after a faulty host.
        answer(R"({"action":"pull","settings":5,"hosts":[)" + bad + "]," + lists + "}"),
        answer(R"({"action":"pull","hosts":[)" + bad + "]," + lists + R"(,"settings":5})"),
        // The list given twice: the second is refused before it is read.
        answer(R"({"action":"pull","hosts":[)" + h + R"(],"hosts":[)" + bad + "]," + lists + "}"),
        // A syntax fault after a faulty host is what the reader reports.
        answer(R"({"action":"pull","hosts":[)" + bad + "]," + lists + R"(,"x":[1,]})"),
        R"({"status":0,"data":[{"action":"pull","hosts":[)" + h + "]," + lists + "}]",
        // The status fails before the results are read.
        R"({"status":-1,"data":[{"action":"pull","hosts":[)" + bad + "]," + lists + "}]}",
        // Other results ignore a member named hosts, faulty or not.
        answer(R"({"action":"set_settings","ok":true,"hosts":[)" + bad + "]}"),
        answer(R"({"action":"upsert","hosts":[)" + bad + R"(],"type":"host","id":"h","ok":true})"),
        // Two pulls; and a list under another key at the same depth.
        answer(R"({"action":"pull","hosts":[)" + h + "]," + lists + R"(},{"action":"pull","hosts":[)" + h + "," + h +
               "]," + lists + "}"),
        R"({"status":0,"data":{"x":{"hosts":[1]}}})",
        answer(R"({"action":"pull","hosts":[],)" + lists + "}"),
        answer(R"(["pull",null,null,[],null,[)" + h + "],[],[],[],null]"),
    };
    // Compares message and place together. A host list read early has to hold back its fault until
    // it is clear whether the result is a pull and whether an earlier fault takes precedence.
    for (const auto& body : cases) EXPECT_EQ(read_streamed(body), read_from_tree(body)) << body;
    // Equal strings alone would also result if both readings failed in the same way, so a few
    // answers are pinned to fixed values.
    EXPECT_EQ(read_streamed(cases[0]), "ok:2;");
    EXPECT_EQ(read_streamed(cases[1]), "ok:1;");
    EXPECT_EQ(wire_test::strip_position(read_streamed(cases[3])), "invalid type: integer `5`, expected a string");
    // Each list goes to its own pull, in order. A list kept from the first result and handed to
    // the second would show up as different counts.
    EXPECT_EQ(read_streamed(answer(R"({"action":"pull","hosts":[)" + h + "]," + lists +
                                   R"(},{"action":"pull","hosts":[)" + h + "," + h + "]," + lists + "}")),
              "ok:1;2;");
}

// The whole reading of an answer with the records of its pull results dropped: what the vault state reading
// must give; or the fault with its place.
std::string vault_state_of(std::expected<SyncResponse, SyncResponseError> read, bool drop_records) {
    if (!read)
        return fmt::format("{} at line {} column {}", read.error().message, read.error().line, read.error().column);
    for (auto& d : read->data) {
        auto* p = std::get_if<SyncActionResult::Pull>(&d.result);
        if (!p || !drop_records) continue;
        p->hosts.clear();
        p->identities.clear();
        p->groups.clear();
        p->snippets.clear();
        // Empties the list but leaves it present, because the vault state reading also reports
        // that notes were sent. Resetting the optional would turn the `0` in the summary into `-`.
        if (p->command_notes) p->command_notes->clear();
    }
    // A message that is absent appears as `-`, as do the other optional parts below.
    std::string out = "ok:" + std::to_string(read->status) + ":" + read->message.value_or("-");
    for (const auto& d : read->data) {
        // The position of the kind within the variant, which makes two results of different kinds
        // differ even where nothing more is written about them.
        out += ";" + std::to_string(d.result.index());
        const auto* p = std::get_if<SyncActionResult::Pull>(&d.result);
        if (!p) continue;
        // Five counts: hosts, identities, groups, snippets and notes. `0/0/0/0/-` means four empty
        // lists and no notes member.
        out += fmt::format(",{}/{}/{}/{}/{}", p->hosts.size(), p->identities.size(), p->groups.size(),
                           p->snippets.size(), p->command_notes ? std::to_string(p->command_notes->size()) : "-");
        out += "," + (p->vault_meta ? p->vault_meta->vault_id : std::string("-"));
        // Adds one part for each id and nothing for an empty list, so this is the one place where
        // the number of parts varies.
        for (const auto& id : p->retired_vault_ids) out += "," + id;
        out += "," + (p->vault_coverage ? std::to_string(p->vault_coverage->revision) : std::string("-"));
        out += "," + (p->vault_rotation ? p->vault_rotation->state : std::string("-"));
        out += "," + p->settings.value_or("-");
        out += "," + (p->detail ? std::to_string(p->detail->hosts.mtime) : std::string("-"));
    }
    return out;
}

// A step that needs the account's generation reads an answer as the whole reading does, but for the records of
// its pull results, which it passes over: the same vault state, the same faults at the same places, and the
// record lists empty. Only a fault inside a record, which the whole reading refuses, does not stop it.
TEST(SyncResponse, VaultStateIsReadAsTheWholeAnswerButTheRecords) {
    // A host that both readings accept, used wherever the fault under test lies elsewhere.
    const std::string h = R"({"id":"h1","label":"A","address":"a","port":22,"updated_at":1})";
    // Holds one identity and one group, so the comparison also shows that these lists come back
    // empty and not just the hosts.
    const std::string lists = R"("identities":[{"id":"i1","label":"I","username":"root","updated_at":4}],)"
                              R"("groups":[{"id":"g1","label":"G","updated_at":5}],"snippets":[])";
    // All the members that the vault state reading has to deliver. It has no leading comma;
    // callers add one when they place it after the lists.
    const std::string state =
        R"("vault_meta":{"vault_id":"v-2","verifier":"vault:AES256:abc"},"retired_vault_ids":["v-1"],)"
        R"("vault_coverage":{"enabled":[],"revision":4,"state":"on"},"vault_rotation":{"state":"rotating"},)"
        R"("settings":"{\"a\":1}","detail":{"hosts":{"mtime":42}})";
    auto answer = [](const std::string& results) { return R"({"status":0,"message":"ok","data":[)" + results + "]}"; };
    // hosts is the inside of the list and may hold any text, even broken JSON. more must be empty
    // or start with a comma, because it follows the last list directly.
    auto pull = [&](const std::string& hosts, const std::string& more) {
        return R"({"action":"pull","hosts":[)" + hosts + "]," + lists + more + "}";
    };
    // Entries 0 and 1 are used by number below. Passing over a record still means checking its
    // syntax: a bad escape, a missing comma or a comma before a closing bracket has to stop both
    // readings at the same line and column. A list that is null, an object, missing or given twice
    // is refused by both as well.
    const std::string same[] = {
        answer(pull(h + "," + h, "," + state)),
        answer(pull(h, "," + state + R"(,"command_notes":[{"id":"n","host_id":"h1","command_id":"c"}])")),
        answer(R"({"action":"upsert","type":"host","id":"h1","ok":true},)" + pull("", "")),
        answer(pull(h, "") + "," + pull(h + "," + h, "," + state)),
        // Its own state read as the whole reading reads it: a fault there stops both alike.
        answer(pull(h, R"(,"vault_meta":{"verifier":"x"})")),
        answer(pull(h, R"(,"retired_vault_ids":[1])")),
        answer(pull(h, R"(,"settings":{})")),
        answer(pull(h, R"(,"detail":{"hosts":null})")),
        // The lists must be there, and be lists, once each.
        answer(R"({"action":"pull",)" + lists + "}"),
        answer(R"({"action":"pull","hosts":null,)" + lists + "}"),
        answer(R"({"action":"pull","hosts":{},)" + lists + "}"),
        answer(R"({"action":"pull","hosts":[],"hosts":[],)" + lists + "}"),
        answer(pull(h, R"(,"command_notes":"none")")),
        // A syntax fault inside a record stops it where it stops the whole reading.
        answer(pull(R"({"id":"h1","label":"A\x"})", "")),
        answer(pull(h + ",", "")),
        answer(pull(R"({"id":"h1" "label":"A"})", "")),
        answer(pull(h, R"(,"command_notes":[{"id":"n\u12"}])")),
        "{\n\"status\":0,\n\"data\":[\n" + pull(h + ",\n" + h + "\n,[1,\n2,]", "") + "]}",
        // The envelope and the other results are read alike.
        R"({"status":-1,"data":[)" + pull(h, "") + "]}",
        R"({"status":0,"data":[)" + pull(h, "") + "]} x",
        answer(pull(h, "") + R"(,{"action":"upsert"})"),
    };
    for (const auto& body : same) {
        // The whole reading sets the expected value, with its records dropped; if it fails, the
        // summary is its message and place.
        const auto whole = vault_state_of(SyncResponse::deserialize(body), true);
        // Nothing is dropped on this side, so the lists must have come back empty from the reading
        // itself.
        EXPECT_EQ(vault_state_of(SyncResponse::deserialize_vault_state(body), false), whole) << body;
    }
    // Reads as status 0, message `ok`, a result at variant index 0, four empty lists without
    // notes, then vault id, retired id, coverage revision, rotation state, settings and the mtime
    // of the hosts.
    EXPECT_EQ(vault_state_of(SyncResponse::deserialize_vault_state(same[0]), false),
              R"(ok:0:ok;0,0/0/0/0/-,v-2,v-1,4,rotating,{"a":1},42)");
    // The answer did hold one note. The list is reported as present but empty, so the last count
    // is `0` and not `-`.
    EXPECT_EQ(vault_state_of(SyncResponse::deserialize_vault_state(same[1]), false),
              R"(ok:0:ok;0,0/0/0/0/0,v-2,v-1,4,rotating,{"a":1},42)");
    // A pull in its array form names no list by its key: it is read whole either way.
    const auto array_form = answer(R"(["pull",null,null,[],null,[)" + h + "],[],[],[],null]");
    // Both sides keep their records here, so the one host in the array has to show up in both
    // summaries.
    EXPECT_EQ(vault_state_of(SyncResponse::deserialize_vault_state(array_form), false),
              vault_state_of(SyncResponse::deserialize(array_form), false));

    // A record that the whole reading refuses is passed over.
    const std::string bad_host = R"({"id":"h2","label":5,"address":"a","port":22,"updated_at":1})";
    // An empty list is used in the expected answer of the last case, because a passed-over note
    // list remains present.
    const std::string notes = R"(,"command_notes":[])";
    // The body has a faulty record and the second text is the same answer without it. The expected
    // value comes from the second, as the whole reading gives nothing to compare for the first.
    const Case passed_over[] = {
        {answer(pull(h + "," + bad_host, "," + state)), answer(pull(h, "," + state))},
        {answer(pull("1,\"x\",null", "," + state)), answer(pull("", "," + state))},
        {answer(pull(h, "," + state + R"(,"command_notes":[{"id":7}])")), answer(pull(h, "," + state + notes))},
    };
    for (const auto& c : passed_over) {
        // Confirms that the whole reading does refuse the body; otherwise the case would show no
        // difference between the two.
        EXPECT_FALSE(SyncResponse::deserialize(c.body)) << c.body;
        EXPECT_EQ(vault_state_of(SyncResponse::deserialize_vault_state(c.body), false),
                  vault_state_of(SyncResponse::deserialize(c.expected), true))
            << c.body;
    }
}

// ---- Modification times ----

template <typename T>
std::string mtime(const std::string& text) {
    auto tree = json::parse_tree(text);
    auto r = T::read(*tree, json::ReadCtx{json::Source::Buffered});
    return r ? std::string("<ok>") : r.error().message;
}

TEST(MtimeRecords, ReadByTheRules) {
    EXPECT_EQ(mtime<ActionMtimeData>("{}"), "<ok>");
    // The single member has a default, so an empty list is as good as an empty object.
    EXPECT_EQ(mtime<ActionMtimeData>("[]"), "<ok>");
    EXPECT_EQ(mtime<ActionMtimeData>("[5]"), "<ok>");
    // The largest u64, which has to survive without passing through a signed or floating point
    // number.
    EXPECT_EQ(mtime<ActionMtimeData>(R"({"mtime":18446744073709551615})"), "<ok>");
    EXPECT_EQ(mtime<ActionMtimeData>(R"({"mtime":-1})"), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(mtime<ActionMtimeData>(R"({"mtime":1.5})"), "invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(mtime<ActionMtimeData>(R"({"mtime":"1"})"), "invalid type: string \"1\", expected u64");
    EXPECT_EQ(mtime<ActionMtimeData>(R"({"mtime":null})"), "invalid type: null, expected u64");
    // The tree keeps both members, so the repeat can still be noticed here, unlike in a value from
    // the general parser.
    EXPECT_EQ(mtime<ActionMtimeData>(R"({"mtime":1,"mtime":2})"), "duplicate field `mtime`");
    // The wording is singular for a record with one element, `1 element`, where others say
    // `elements`.
    EXPECT_EQ(mtime<ActionMtimeData>("[1,2]"), "invalid length 2, expected 1 element in sequence");
    EXPECT_EQ(mtime<ActionMtimeData>("7"), "invalid type: integer `7`, expected struct ActionMtimeData");
    EXPECT_EQ(mtime<StoreMtimeDetail>("true"), "invalid type: boolean `true`, expected struct StoreMtimeDetail");
    EXPECT_EQ(mtime<NoteUpdatedAtData>(R"({"updated_at":-5})"), "<ok>");
    // One more than the largest i64. It is an integer, so the message says invalid value and not
    // invalid type.
    EXPECT_EQ(mtime<NoteUpdatedAtData>(R"({"updated_at":9223372036854775808})"),
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(mtime<NoteUpdatedAtData>("null"), "invalid type: null, expected struct NoteUpdatedAtData");
    // The `vault` member is unknown to this record and is not looked into, so its string mtime
    // passes. The empty `groups` object takes the default time.
    EXPECT_EQ(mtime<PullMtimeDetails>(R"({"vault":{"mtime":"x"},"groups":{}})"), "<ok>");
    // Leaving a store out is fine, but null is not a substitute for its record.
    EXPECT_EQ(mtime<PullMtimeDetails>(R"({"groups":null})"), "invalid type: null, expected struct StoreMtimeDetail");
    // One element more than the six stores the record holds.
    EXPECT_EQ(mtime<PullMtimeDetails>("[{},{},{},{},{},{},{}]"), "invalid length 7, expected 6 elements in sequence");
    EXPECT_EQ(mtime<PullMtimeDetails>("\"x\""), "invalid type: string \"x\", expected struct PullMtimeDetails");

    auto tree = json::parse_tree(R"({"hosts":{"mtime":42}})");
    auto d = PullMtimeDetails::read(*tree, json::ReadCtx{json::Source::Buffered});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->hosts.mtime, 42u);
    // One sum covers the five stores that were not named; each is expected to be 0.
    EXPECT_EQ(d->identities.mtime + d->groups.mtime + d->snippets.mtime + d->settings.mtime + d->command_notes.mtime,
              0u);
    auto arr = PullMtimeDetails::read(*json::parse_tree(R"([{"mtime":1},[2]])"), json::ReadCtx{json::Source::Buffered});
    ASSERT_TRUE(arr);
    // Places follow the record's own order, hosts and then identities, and each element may use
    // either form: here an object for the hosts and a list for the identities.
    EXPECT_EQ(arr->identities.mtime, 2u);
}

}  // namespace
}  // namespace orv
