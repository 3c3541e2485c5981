// Command-note wire records: the note with its flat unknown members, the upsert and delete payloads.
#include <gtest/gtest.h>

#include <string>

#include "services/sync_wire/sync_wire.hpp"
#include "wire_test_util.hpp"

namespace orv {
namespace {

using wire_test::error_of;
using wire_test::parse;
using wire_test::strip_position;

std::string note_text(const std::string& input) {
    auto r = WireCommandNote::deserialize(input);
    return r ? r->serialize() : strip_position(r.error());
}

std::string note_value(const std::string& input) {
    auto r = WireCommandNote::deserialize_value(parse(input));
    return r ? r->serialize() : r.error();
}

struct Case {
    std::string input;
    std::string expected;
};

TEST(WireCommandNote, ReadsAndWritesByTheRules) {
    const std::string minimal =
        R"({"id":"note-a","host_id":"h1","command_id":"c1","text":"","sort_key":"","updated_at":0})";
    const Case cases[] = {
        {R"({"id":"note-a","host_id":"h1","command_id":"c1"})", minimal},
        {R"({"id":"note-a","host_id":"h1","command_id":"c1","color":null})", minimal},
        {R"({"id":"note-a","host_id":"h1","command_id":"c1","color":""})",
         R"({"id":"note-a","host_id":"h1","command_id":"c1","text":"","color":"","sort_key":"","updated_at":0})"},
        {R"({"pinned":true,"id":"note-a","author":null,"host_id":"h1","command_id":"c1"})",
         R"({"id":"note-a","host_id":"h1","command_id":"c1","text":"","sort_key":"","updated_at":0,"author":null,"pinned":true})"},
        {R"({"id":"note-a","host_id":"h1","command_id":"c1","extra":{"a":1}})",
         R"({"id":"note-a","host_id":"h1","command_id":"c1","text":"","sort_key":"","updated_at":0,"extra":{"a":1}})"},
        {R"({"id":"note-a","host_id":"h1","command_id":"c1","updated_at":-5})",
         R"({"id":"note-a","host_id":"h1","command_id":"c1","text":"","sort_key":"","updated_at":-5})"},
        {R"({"id":"note-a","host_id":"h1","command_id":"c1","updated_at":9223372036854775807})",
         R"({"id":"note-a","host_id":"h1","command_id":"c1","text":"","sort_key":"","updated_at":9223372036854775807})"},
        {R"({"id":"note-a","host_id":"h1"})", "missing field `command_id`"},
        {R"({"command_id":"c1"})", "missing field `id`"},
        {R"({"id":"note-a","host_id":"h1","command_id":"c1","text":null})", "invalid type: null, expected a string"},
        {R"({"id":"note-a","host_id":"h1","command_id":"c1","sort_key":null})",
         "invalid type: null, expected a string"},
        {R"({"id":"note-a","host_id":"h1","command_id":"c1","updated_at":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":"note-a","host_id":"h1","command_id":"c1","updated_at":-9223372036854775809})",
         "invalid type: floating point `-9.223372036854776e18`, expected i64"},
        {R"({"id":"note-a","host_id":"h1","command_id":"c1","updated_at":5.0})",
         "invalid type: floating point `5.0`, expected i64"},
        {R"({"id":"note-a","host_id":"h1","command_id":"c1","updated_at":"5"})",
         "invalid type: string \"5\", expected i64"},
        {R"(["note-a","h1","c1"])", "invalid type: sequence, expected struct WireCommandNote"},
        {"null", "invalid type: null, expected struct WireCommandNote"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(note_text(c.input), c.expected) << "text: " << c.input;
        EXPECT_EQ(note_value(c.input), c.expected) << "value: " << c.input;
    }
}

TEST(WireCommandNote, ValueFormSortsTheFurtherMembersInAmongTheOwn) {
    auto n = WireCommandNote::deserialize(
        R"({"id":"n","host_id":"h","command_id":"c","pinned":true,"author":null,"color":"red"})");
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(
        json::compact(n->to_value()),
        R"({"author":null,"color":"red","command_id":"c","host_id":"h","id":"n","pinned":true,"sort_key":"","text":"","updated_at":0})");
}

TEST(WireCommandNote, RepeatsOfOwnKeysAreRefusedOthersKeepTheLastValue) {
    EXPECT_EQ(
        error_of(WireCommandNote::deserialize(R"({"id":"n","host_id":"h","command_id":"c","text":"a","text":"b"})")),
        "duplicate field `text` at line 1 column 58");
    EXPECT_EQ(strip_position(error_of(WireCommandNote::deserialize(
                  R"({"id":"n","host_id":"h","command_id":"c","color":null,"color":null})"))),
              "duplicate field `color`");
    auto n = WireCommandNote::deserialize(R"({"id":"n","host_id":"h","command_id":"c","x":1,"x":2})");
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->extra.at("x"), 2);
}

TEST(WireCommandNote, ListIsWrittenAsOneArray) {
    EXPECT_EQ(WireCommandNote::serialize_list({}), "[]");
    WireCommandNote a{"a", "h", "c", "t", std::nullopt, "1", 3, {}};
    WireCommandNote b{"b", "h", "c", "", "blue", "2", 0, {{"z", true}}};
    EXPECT_EQ(
        WireCommandNote::serialize_list({a, b}),
        R"([{"id":"a","host_id":"h","command_id":"c","text":"t","sort_key":"1","updated_at":3},)"
        R"({"id":"b","host_id":"h","command_id":"c","text":"","color":"blue","sort_key":"2","updated_at":0,"z":true}])");
}

TEST(WireCommandNote, AnExtraEntryUnderAnOwnKeyIsNeverWrittenTwice) {
    WireCommandNote n{"a", "h", "c", "t", std::nullopt, "", 0, {{"text", "other"}, {"base_updated_at", 3}, {"k", 1}}};
    EXPECT_EQ(n.serialize(),
              R"({"id":"a","host_id":"h","command_id":"c","text":"t","sort_key":"","updated_at":0,"k":1})");
    EXPECT_EQ(json::compact(n.to_value()),
              R"({"command_id":"c","host_id":"h","id":"a","k":1,"sort_key":"","text":"t","updated_at":0})");
}

TEST(WireCommandNote, ABaseMetOnABareNoteIsNoneOfItsFurtherMembersAndTheNoteReadsBackAsItself) {
    const std::string input = R"({"id":"n","host_id":"h","command_id":"c","base_updated_at":1,"k":2})";
    for (bool from_value : {false, true}) {
        SCOPED_TRACE(from_value ? "from a value" : "from text");
        auto n = from_value ? WireCommandNote::deserialize_value(parse(input)) : WireCommandNote::deserialize(input);
        ASSERT_TRUE(n) << n.error();
        EXPECT_FALSE(n->extra.contains("base_updated_at"));
        EXPECT_EQ(n->extra.at("k"), 2);
        auto by_value = WireCommandNote::deserialize_value(n->to_value());
        ASSERT_TRUE(by_value) << by_value.error();
        EXPECT_EQ(*by_value, *n);
        auto by_text = WireCommandNote::deserialize(n->serialize());
        ASSERT_TRUE(by_text) << by_text.error();
        EXPECT_EQ(*by_text, *n);
    }
}

// ---- Upsert and delete payloads ----

TEST(WireCommandNoteUpsert, RoundTripsAndKeepsTheBaseApart) {
    const std::string text =
        R"({"id":"note-a","host_id":"h1","command_id":"c1","text":"x","sort_key":"a","updated_at":12,"base_updated_at":12})";
    auto tree = json::parse_tree(text);
    ASSERT_TRUE(tree);
    auto up = WireCommandNoteUpsert::read(*tree, json::ReadCtx{json::Source::Text});
    ASSERT_TRUE(up) << up.error().message;
    std::string out;
    up->serialize(out);
    EXPECT_EQ(out, text);
    EXPECT_EQ(
        json::compact(up->to_value()),
        R"({"base_updated_at":12,"command_id":"c1","host_id":"h1","id":"note-a","sort_key":"a","text":"x","updated_at":12})");
    EXPECT_TRUE(up->note.extra.empty());

    auto no_base = WireCommandNoteUpsert::deserialize_value(parse(R"({"id":"n","host_id":"h","command_id":"c"})"));
    ASSERT_TRUE(no_base) << no_base.error();
    EXPECT_EQ(no_base->base_updated_at, 0);

    auto read_text = [](const std::string& t) {
        auto tr = json::parse_tree(t);
        auto r = WireCommandNoteUpsert::read(*tr, json::ReadCtx{json::Source::Text});
        return r ? std::string("<ok>") : r.error().message;
    };
    EXPECT_EQ(read_text(R"({"id":"n","host_id":"h","command_id":"c","base_updated_at":1,"base_updated_at":2})"),
              "duplicate field `base_updated_at`");
    EXPECT_EQ(read_text(R"({"id":"n","host_id":"h","command_id":"c","text":"a","text":"b"})"),
              "duplicate field `text`");
    EXPECT_EQ(read_text(R"({"host_id":"h","command_id":"c"})"), "missing field `id`");
    EXPECT_EQ(read_text(R"([1])"), "invalid type: sequence, expected struct WireCommandNoteUpsert");
    auto kept =
        WireCommandNoteUpsert::read(*json::parse_tree(R"({"id":"n","host_id":"h","command_id":"c","k":1,"k":2})"),
                                    json::ReadCtx{json::Source::Text});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->note.extra.at("k"), 2);
}

TEST(WireCommandNoteDelete, BothFormsAndTheArrayForm) {
    auto d = WireCommandNoteDelete::deserialize_value(parse(R"({"id":"note-a","base_updated_at":-1,"text":"x"})"));
    ASSERT_TRUE(d) << d.error();
    std::string out;
    d->serialize(out);
    EXPECT_EQ(out, R"({"id":"note-a","base_updated_at":-1})");
    EXPECT_EQ(json::compact(d->to_value()), R"({"base_updated_at":-1,"id":"note-a"})");

    const Case cases[] = {
        {R"({"id":"note-a"})", "note-a/0"},
        {R"(["note-a"])", "note-a/0"},
        {R"(["note-a",4])", "note-a/4"},
        {"[]", "invalid length 0, expected struct WireCommandNoteDelete with 2 elements"},
        {R"(["note-a",4,5])", "invalid length 3, expected fewer elements in array"},
        {R"({"base_updated_at":4})", "missing field `id`"},
        {R"({"id":"n","base_updated_at":null})", "invalid type: null, expected i64"},
        {"\"note-a\"", "invalid type: string \"note-a\", expected struct WireCommandNoteDelete"},
    };
    for (const auto& c : cases) {
        auto r = WireCommandNoteDelete::deserialize_value(parse(c.input));
        EXPECT_EQ(r ? r->id + "/" + std::to_string(r->base_updated_at) : r.error(), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace orv
