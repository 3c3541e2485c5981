// Sync actions and the request body: both written forms, reading from text and from values, the tag
// anywhere in the object, the array form, the entity read by trial.
#include <gtest/gtest.h>

#include <string>

#include "services/sync_wire/sync_wire.hpp"
#include "wire_test_util.hpp"

namespace orv {
namespace {

using wire_test::error_of;
using wire_test::parse;
using wire_test::strip_position;

// Color and icon are empty strings, the parent has no value and extra is empty. In the expected
// texts below the two empty strings are still written, while the parent and extra are left out.
const WireGroup kServers{"g1", "Servers", std::nullopt, "", "", {}, 5};

// What an action reads as, described by its text form, or the reader's message.
std::string from_text(const std::string& input) {
    // Reading from text adds a line and column to a message. They are removed here so that one
    // expected string can serve both this helper and from_value.
    auto r = SyncAction::deserialize(input);
    return r ? r->serialize() : strip_position(r.error());
}

std::string from_value(const std::string& input) {
    // The input goes through the general parser first, so a repeated key has already been reduced
    // to one value before the action is read.
    auto r = SyncAction::from_value(parse(input));
    return r ? r->serialize() : r.error();
}

struct Case {
    std::string input;
    // Either the action written back as text or the refusal message; a case does not say which,
    // since the two cannot be confused.
    std::string expected;
};

TEST(SyncAction, ReadsEveryVariantFromTextAndFromAValue) {
    // The result of reading a group without color and icon: both appear as empty strings once it
    // is written back.
    const std::string group_text =
        R"({"action":"upsert","type":"group","data":{"id":"g1","label":"Servers","color":"","icon":"","updated_at":5}})";
    // Each input runs through both readers with the same expected string, so inputs on which text
    // and value differ, such as repeated keys, do not belong here. In the array form the first
    // element is the tag and lengths count what follows it: `["delete","host"]` has one element
    // after the tag, hence `invalid length 1`. Likewise `["pull",1]` is refused for its one extra
    // element, while an unknown key in the object form of a pull is ignored.
    const Case cases[] = {
        {R"({"action":"pull"})", R"({"action":"pull"})"},
        {R"({"action":"pull","anything":1})", R"({"action":"pull"})"},
        {R"({"x":0,"action":"pull"})", R"({"action":"pull"})"},
        {R"(["pull"])", R"({"action":"pull"})"},
        {R"({"type":"group","action":"delete","id":"g1"})", R"({"action":"delete","type":"group","id":"g1"})"},
        {R"(["delete","host","h1"])", R"({"action":"delete","type":"host","id":"h1"})"},
        {R"({"action":"upsert","type":"group","data":{"id":"g1","label":"Servers","updated_at":5}})", group_text},
        // The entity is read by shape, whatever `type` says.
        {R"({"action":"upsert","type":"host","data":{"id":"g1","label":"Servers","updated_at":5}})",
         R"({"action":"upsert","type":"host","data":{"id":"g1","label":"Servers","color":"","icon":"","updated_at":5}})"},
        {R"({"action":"upsert","type":"identity","data":{"id":"i1","label":"L","username":"root","updated_at":5}})",
         R"({"action":"upsert","type":"identity","data":{"id":"i1","label":"L","username":"root","updated_at":5}})"},
        {R"({"action":"upsert","type":"group","data":{"id":"i1","label":"L","username":"root","updated_at":5}})",
         R"({"action":"upsert","type":"group","data":{"id":"i1","label":"L","username":"root","updated_at":5}})"},
        {R"({"action":"upsert","type":"host","data":{"id":"h1","label":"L","address":"a","port":22,"updated_at":5}})",
         R"({"action":"upsert","type":"host","data":{"id":"h1","label":"L","address":"a","port":22,"tags":[],"notes":"",)"
         R"("os":"linux","ssh_config":{"port":22,"username":""},"updated_at":5}})"},
        {R"({"action":"set_settings","data":"{\"a\":1}"})", R"({"action":"set_settings","data":"{\"a\":1}"})"},
        {R"({"action":"delete_note","data":{"id":"note-1","base_updated_at":-1}})",
         R"({"action":"delete_note","data":{"id":"note-1","base_updated_at":-1}})"},
        {R"({"action":"delete_note","data":["note-1"]})",
         R"({"action":"delete_note","data":{"id":"note-1","base_updated_at":0}})"},
        {R"({"data":{"id":"n","host_id":"h","command_id":"c","k":[1],"base_updated_at":3},"action":"upsert_note"})",
         R"({"action":"upsert_note","data":{"id":"n","host_id":"h","command_id":"c","text":"","sort_key":"","updated_at":0,"k":[1],"base_updated_at":3}})"},
        // Refusals.
        {R"({"action":"Pull"})",
         "unknown variant `Pull`, expected one of `pull`, `upsert`, `delete`, `set_settings`, `upsert_note`, "
         "`delete_note`"},
        {R"({"action":"sync"})",
         "unknown variant `sync`, expected one of `pull`, `upsert`, `delete`, `set_settings`, `upsert_note`, "
         "`delete_note`"},
        {R"({"action":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"type":"host","id":"h1"})", "missing field `action`"},
        {"[]", "missing field `action`"},
        {R"(["pull",1])", "invalid length 1, expected 0 elements in sequence"},
        {"5", "invalid type: integer `5`, expected internally tagged enum SyncAction"},
        {"null", "invalid type: null, expected internally tagged enum SyncAction"},
        {R"({"action":"delete","id":"g1"})", "missing field `type`"},
        {R"({"action":"upsert"})", "missing field `type`"},
        {R"({"action":"delete","type":"group"})", "missing field `id`"},
        {R"({"action":"delete","type":"folder","id":"g1"})",
         "unknown variant `folder`, expected one of `host`, `identity`, `group`, `snippet`"},
        {R"({"action":"delete","type":"Group","id":"g1"})",
         "unknown variant `Group`, expected one of `host`, `identity`, `group`, `snippet`"},
        {R"({"action":"set_settings","data":{"a":1}})", "invalid type: map, expected a string"},
        {R"({"action":"upsert","type":"group","data":{"id":"g1"}})",
         "data did not match any variant of untagged enum WireEntity"},
        {R"({"action":"upsert","type":"group","data":null})",
         "data did not match any variant of untagged enum WireEntity"},
        {R"({"action":"upsert_note","data":{"id":"n","host_id":"h"}})", "missing field `command_id`"},
        {R"({"action":"delete_note","data":["n",1,2]})", "invalid length 3, expected 2 elements in sequence"},
        {R"(["delete","host"])", "invalid length 1, expected struct variant SyncAction::Delete with 2 elements"},
        {R"(["delete","host","h1",4])", "invalid length 3, expected 2 elements in sequence"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_text(c.input), c.expected) << "text: " << c.input;
        EXPECT_EQ(from_value(c.input), c.expected) << "value: " << c.input;
    }
}

TEST(SyncAction, TextOnlyRulesRepeatsTrailingCharactersDepth) {
    // The column is that of the closing quote of the second key. The first pair and its comma fill
    // columns 1 to 17 with the brace, and the second `"action"` runs from 18 to 25, so the fault
    // is raised before the value is read.
    EXPECT_EQ(error_of(SyncAction::deserialize(R"({"action":"pull","action":"pull"})")),
              "duplicate field `action` at line 1 column 25");
    EXPECT_EQ(
        strip_position(error_of(SyncAction::deserialize(R"({"action":"delete","type":"group","id":"a","id":"b"})"))),
        "duplicate field `id`");
    // The same repeated id is no fault when read from a value: the parser has kept the last one,
    // so the action deletes `b`.
    EXPECT_EQ(SyncAction::from_value(parse(R"({"action":"delete","type":"group","id":"a","id":"b"})")).value(),
              SyncAction::remove(WireEntityType::Group, "b"));
    // The object takes 17 characters, so the stray `x` stands at column 18. Blanks and a line
    // break around the object, as in the next check, are accepted.
    EXPECT_EQ(error_of(SyncAction::deserialize(R"({"action":"pull"}x)")), "trailing characters at line 1 column 18");
    EXPECT_TRUE(SyncAction::deserialize(" {\"action\":\"pull\"}  \n"));
    // The outer object is level 1 and the arrays under `x` supply the others, so nested(127)
    // writes 126 brackets of each kind. The member `x` is unknown to a pull, yet its depth still
    // counts.
    auto nested = [](std::size_t levels) {
        return R"({"action":"pull","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(SyncAction::deserialize(nested(127)));
    EXPECT_EQ(strip_position(error_of(SyncAction::deserialize(nested(128)))), "recursion limit exceeded");
    // A host repeated inside the data of a queued upsert makes the entity unreadable.
    EXPECT_EQ(strip_position(error_of(SyncAction::deserialize(
                  R"({"action":"upsert","type":"group","data":{"id":"g1","label":"A","label":"B","updated_at":5}})"))),
              "data did not match any variant of untagged enum WireEntity");
}

TEST(SyncAction, SnippetNamedAsSnippetIsNotMistakenForAGroup) {
    // Has the id, label and update time that a group needs, plus a command. It can therefore be
    // read as either kind, and the named type has to settle it.
    const std::string snippet = R"({"id":"s1","label":"Disk","command":"df -h","updated_at":7})";
    auto as_snippet = SyncAction::from_value(parse(R"({"action":"upsert","type":"snippet","data":)" + snippet + "}"));
    ASSERT_TRUE(as_snippet) << as_snippet.error();
    // A reference into as_snippet, so that result must stay alive while it is used.
    const auto& up = std::get<SyncAction::Upsert>(as_snippet->action);
    // Must hold before the next line, as std::get throws when the variant contains another record.
    ASSERT_EQ(up.data.type(), WireEntityType::Snippet);
    EXPECT_EQ(std::get<WireSnippet>(up.data.record).command, "df -h");
    // With another kind named, the trial order decides, as for queued rows.
    auto as_group = SyncAction::from_value(parse(R"({"action":"upsert","type":"group","data":)" + snippet + "}"));
    ASSERT_TRUE(as_group);
    // The type named in the action and the type of the record it carries can differ, so code that
    // needs the record's kind must ask the record.
    EXPECT_EQ(std::get<SyncAction::Upsert>(as_group->action).data.type(), WireEntityType::Group);
}

TEST(SyncAction, BothWrittenFormsOfEveryVariant) {
    // The member without a value is missing from both expected forms below, while the base time
    // that the action adds is written after the note's own members.
    WireCommandNote note{"note-a", "h1", "c1", "x", std::nullopt, "a", 12, {}};
    struct Form {
        SyncAction action;
        // Members in the fixed order the text writer uses, such as action, type, data for an
        // upsert.
        std::string text;
        // The same content as a JSON value, whose keys come out sorted: action, data, type.
        std::string value;
    };
    // The settings are carried as one string, not as a nested object, so their quotes and line
    // break appear escaped in both forms. The deletion with a base time of -1 shows that the
    // number is signed and passes through unchanged.
    const Form forms[] = {
        {SyncAction{SyncAction::Pull{}}, R"({"action":"pull"})", R"({"action":"pull"})"},
        {SyncAction::upsert({kServers}),
         R"({"action":"upsert","type":"group","data":{"id":"g1","label":"Servers","color":"","icon":"","updated_at":5}})",
         R"({"action":"upsert","data":{"color":"","icon":"","id":"g1","label":"Servers","updated_at":5},"type":"group"})"},
        {SyncAction::remove(WireEntityType::Identity, "i1"), R"({"action":"delete","type":"identity","id":"i1"})",
         R"({"action":"delete","id":"i1","type":"identity"})"},
        {SyncAction{SyncAction::SetSettings{"{\"theme\":\"dark\"}\n"}},
         R"({"action":"set_settings","data":"{\"theme\":\"dark\"}\n"})",
         R"({"action":"set_settings","data":"{\"theme\":\"dark\"}\n"})"},
        {SyncAction{SyncAction::UpsertNote{{note, 12}}},
         R"({"action":"upsert_note","data":{"id":"note-a","host_id":"h1","command_id":"c1","text":"x","sort_key":"a","updated_at":12,"base_updated_at":12}})",
         R"({"action":"upsert_note","data":{"base_updated_at":12,"command_id":"c1","host_id":"h1","id":"note-a","sort_key":"a","text":"x","updated_at":12}})"},
        {SyncAction{SyncAction::DeleteNote{{"note-1", -1}}},
         R"({"action":"delete_note","data":{"id":"note-1","base_updated_at":-1}})",
         R"({"action":"delete_note","data":{"base_updated_at":-1,"id":"note-1"}})"},
    };
    for (const auto& f : forms) {
        EXPECT_EQ(f.action.serialize(), f.text);
        EXPECT_EQ(json::compact(f.action.to_value()), f.value);
        // Reading back must give an equal action, which covers members that the text leaves out,
        // such as the group's empty extra.
        EXPECT_EQ(SyncAction::deserialize(f.text).value(), f.action) << f.text;
        EXPECT_EQ(SyncAction::from_value(f.action.to_value()).value(), f.action) << f.value;
    }
    // The text form appends to a buffer and is the same every time it is written.
    std::string buf = "x";
    // Writes after what the buffer already holds; clearing it is up to the caller.
    forms[1].action.serialize(buf);
    EXPECT_EQ(buf, "x" + forms[1].text);
    // The keys of extra are given as b then a, and the expected text has a first, so the order of
    // insertion does not reach the output. An identity writes them inside an `extra` object,
    // unlike a note, whose unknown keys are written beside its own members.
    WireIdentity with_extra{
        "i1", "L", "u", std::nullopt, std::nullopt, std::nullopt, {{"b", 1}, {"a", json::Value::array()}}, 3};
    auto a = SyncAction::upsert({with_extra});
    EXPECT_EQ(a.serialize(), a.serialize());
    EXPECT_EQ(
        a.serialize(),
        R"({"action":"upsert","type":"identity","data":{"id":"i1","label":"L","username":"u","extra":{"a":[],"b":1},"updated_at":3}})");
}

TEST(SyncRequest, BodyListsActionsInOrderWithSortedKeys) {
    SyncRequest r{{SyncAction::upsert({kServers})}, "vault-7"};
    EXPECT_EQ(
        json::compact(r.serialize()),
        R"({"actions":[{"action":"upsert","data":{"color":"","icon":"","id":"g1","label":"Servers","updated_at":5},"type":"group"}],"vault_id":"vault-7"})");
    // The list of actions is written even when it is empty, while a vault id without a value
    // leaves its key out altogether.
    EXPECT_EQ(json::compact(SyncRequest{}.serialize()), R"({"actions":[]})");
    EXPECT_EQ(json::compact(SyncRequest{{SyncAction{SyncAction::Pull{}}}, std::nullopt}.serialize()),
              R"({"actions":[{"action":"pull"}]})");
    // Only the keys inside an object are sorted. The actions keep the order they were added in,
    // here the pull before the deletion.
    EXPECT_EQ(
        json::compact(SyncRequest{{SyncAction{SyncAction::Pull{}}, SyncAction::remove(WireEntityType::Host, "h1")}, "v"}
                          .serialize()),
        R"({"actions":[{"action":"pull"},{"action":"delete","id":"h1","type":"host"}],"vault_id":"v"})");
}

}  // namespace
}  // namespace orv
