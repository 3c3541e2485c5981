// Identity, group and snippet wire records.
#include <gtest/gtest.h>

#include <string>

#include "core/json_record.hpp"
#include "services/sync_wire/sync_wire.hpp"
#include "wire_test_util.hpp"

namespace orv {
namespace {

using wire_test::error_of;
using wire_test::parse;
using wire_test::strip_position;

// Reads `text` as a T from a tree of the given source and gives its text form, or the reader's message.
template <typename T>
std::string read_as(const std::string& text, json::Source source = json::Source::Text) {
    auto tree = json::parse_tree(text);
    if (!tree) return "syntax: " + tree.error().message;
    if (source == json::Source::Value) tree = json::to_node(json::to_value(*tree));
    auto r = T::read(*tree, json::ReadCtx{source});
    return r ? r->serialize() : r.error().message;
}

// The same through every way in: text, buffered members and a generic value (where no repeat can arise).
template <typename T>
void expect_all_ways(const std::string& input, const std::string& expected) {
    EXPECT_EQ(read_as<T>(input, json::Source::Text), expected) << "text: " << input;
    EXPECT_EQ(read_as<T>(input, json::Source::Buffered), expected) << "buffered: " << input;
    EXPECT_EQ(read_as<T>(input, json::Source::Value), expected) << "value: " << input;
}

struct Case {
    std::string input;
    std::string expected;
};

// ---- Identity ----

TEST(WireIdentity, ReadsAndWritesByTheRules) {
    const std::string base = R"("id":"i1","label":"L","username":"root","updated_at":5)";
    const std::string plain = R"({"id":"i1","label":"L","username":"root","updated_at":5})";
    const Case cases[] = {
        {"{" + base + "}", plain},
        {"{" + base + R"(,"password":null})", plain},
        {"{" + base + R"(,"password":""})",
         R"({"id":"i1","label":"L","username":"root","password":"","updated_at":5})"},
        {"{" + base + R"(,"passphrase":"vault:v2:P","private_key":"vault:v2:K","password":"vault:v2:W"})",
         R"({"id":"i1","label":"L","username":"root","password":"vault:v2:W","private_key":"vault:v2:K",)"
         R"("passphrase":"vault:v2:P","updated_at":5})"},
        {"{" + base + R"(,"extra":null})", plain},
        {"{" + base + R"(,"extra":"x"})", plain},
        {"{" + base + R"(,"extra":5})", plain},
        {"{" + base + R"(,"extra":[1]})", plain},
        {"{" + base + R"(,"extra":{}})", plain},
        {"{" + base + R"(,"extra":{"k":[1,{"b":2,"a":1}]}})",
         R"({"id":"i1","label":"L","username":"root","extra":{"k":[1,{"a":1,"b":2}]},"updated_at":5})"},
        {"{" + base + R"(,"created_at":1})", plain},
        {R"({"id":"i1","label":"L","username":"root","updated_at":0})",
         R"({"id":"i1","label":"L","username":"root","updated_at":0})"},
        {R"({"id":"i1","label":"L","username":"root"})", "missing field `updated_at`"},
        {R"({"username":"root","updated_at":5})", "missing field `id`"},
        {R"({"id":"i1","label":"L","username":"root","updated_at":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"id":"i1","label":"L","username":"root","updated_at":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"id":"i1","label":"L","username":"root","updated_at":"5"})", "invalid type: string \"5\", expected u64"},
        {R"({"id":"i1","label":"L","username":null,"updated_at":5})", "invalid type: null, expected a string"},
        {"{" + base + R"(,"password":1})", "invalid type: integer `1`, expected a string"},
        {R"(["i1","L","root",null,null,null,{"a":1},5])",
         R"({"id":"i1","label":"L","username":"root","extra":{"a":1},"updated_at":5})"},
        {R"(["i1","L","root",null,null,null])", "invalid length 7, expected struct WireIdentity with 8 elements"},
        {R"(["i1","L","root",null,null,null,{}])", "invalid length 7, expected struct WireIdentity with 8 elements"},
        {R"(["i1","L","root",null,null])", "invalid length 5, expected struct WireIdentity with 8 elements"},
        {"null", "invalid type: null, expected struct WireIdentity"},
    };
    for (const auto& c : cases) expect_all_ways<WireIdentity>(c.input, c.expected);
}

TEST(WireIdentity, RepeatsAndArrayLengthsDependOnTheSource) {
    const std::string twice = R"({"id":"i1","label":"A","label":"B","username":"u","updated_at":5})";
    EXPECT_EQ(read_as<WireIdentity>(twice), "duplicate field `label`");
    EXPECT_EQ(read_as<WireIdentity>(twice, json::Source::Buffered), "duplicate field `label`");
    EXPECT_EQ(read_as<WireIdentity>(twice, json::Source::Value),
              R"({"id":"i1","label":"B","username":"u","updated_at":5})");
    EXPECT_EQ(read_as<WireIdentity>(R"({"id":"i","label":"l","username":"u","extra":1,"extra":{},"updated_at":5})"),
              "duplicate field `extra`");

    const std::string nine = R"(["i1","L","root",null,null,null,{},5,0])";
    EXPECT_EQ(read_as<WireIdentity>(nine, json::Source::Buffered), "invalid length 9, expected 8 elements in sequence");
    EXPECT_EQ(read_as<WireIdentity>(nine, json::Source::Value), "invalid length 9, expected fewer elements in array");
    EXPECT_EQ(read_as<WireIdentity>(nine, json::Source::Text), "trailing characters");
}

TEST(WireIdentity, ValueFormSortsKeys) {
    WireIdentity i{"i1", "L", "root", std::nullopt, "vault:v2:K", std::nullopt, {}, 5};
    EXPECT_EQ(json::compact(i.to_value()),
              R"({"id":"i1","label":"L","private_key":"vault:v2:K","updated_at":5,"username":"root"})");
    i.extra["z"] = 1;
    i.extra["a"] = "x";
    EXPECT_EQ(
        json::compact(i.to_value()),
        R"({"extra":{"a":"x","z":1},"id":"i1","label":"L","private_key":"vault:v2:K","updated_at":5,"username":"root"})");
    EXPECT_EQ(
        i.serialize(),
        R"({"id":"i1","label":"L","username":"root","private_key":"vault:v2:K","extra":{"a":"x","z":1},"updated_at":5})");
}

// ---- Group ----

TEST(WireGroup, ReadsAndWritesByTheRules) {
    const std::string plain = R"({"id":"g1","label":"Servers","color":"","icon":"","updated_at":5})";
    const Case cases[] = {
        {R"({"id":"g1","label":"Servers","updated_at":5})", plain},
        {R"({"id":"g1","label":"Servers","parent_id":null,"updated_at":5})", plain},
        {R"({"id":"g1","label":"Servers","sort":3,"updated_at":5})", plain},
        {R"({"id":"g1","label":"Servers","extra":{"a":1},"updated_at":5})",
         R"({"id":"g1","label":"Servers","color":"","icon":"","extra":{"a":1},"updated_at":5})"},
        {R"({"id":"g1","label":"Servers","extra":{},"updated_at":5})", plain},
        {R"({"id":"g1","label":"Servers","extra":"x","updated_at":5})", plain},
        {R"({"updated_at":0,"label":"Servers","id":"g1"})",
         R"({"id":"g1","label":"Servers","color":"","icon":"","updated_at":0})"},
        {R"({"id":"g1","label":"Servers","updated_at":18446744073709551615})",
         R"({"id":"g1","label":"Servers","color":"","icon":"","updated_at":18446744073709551615})"},
        {R"({"id":"g1","label":"Servers","updated_at":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"id":"g1","label":"Servers","updated_at":1.0})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"id":"g1","label":"Servers","updated_at":1e3})", "invalid type: floating point `1000.0`, expected u64"},
        {R"({"id":"g1","label":"Servers","updated_at":"5"})", "invalid type: string \"5\", expected u64"},
        {R"({"id":"g1","label":"Servers","color":null,"updated_at":5})", "invalid type: null, expected a string"},
        {R"({"label":"Servers","updated_at":5})", "missing field `id`"},
        {R"({"id":"g1","updated_at":5})", "missing field `label`"},
        {R"({"id":"g1","label":"Servers"})", "missing field `updated_at`"},
        {R"(["g1","Servers","p1","red","folder",{"x":true},9])",
         R"({"id":"g1","label":"Servers","parent_id":"p1","color":"red","icon":"folder","extra":{"x":true},"updated_at":9})"},
        {"[]", "invalid length 0, expected struct WireGroup with 7 elements"},
        {R"(["g1"])", "invalid length 1, expected struct WireGroup with 7 elements"},
        {R"(["g1","L"])", "invalid length 2, expected struct WireGroup with 7 elements"},
        {R"(["g1","L",null])", "invalid length 6, expected struct WireGroup with 7 elements"},
        {R"(["g1","L",null,"c","i",{}])", "invalid length 6, expected struct WireGroup with 7 elements"},
        {"5", "invalid type: integer `5`, expected struct WireGroup"},
    };
    for (const auto& c : cases) expect_all_ways<WireGroup>(c.input, c.expected);
}

TEST(WireGroup, RepeatsInTextAreRefused) {
    EXPECT_EQ(read_as<WireGroup>(R"({"id":"g1","label":"A","label":"B","updated_at":5})"), "duplicate field `label`");
    EXPECT_EQ(read_as<WireGroup>(R"({"id":"g1","label":"A","parent_id":null,"parent_id":null,"updated_at":5})"),
              "duplicate field `parent_id`");
    EXPECT_EQ(read_as<WireGroup>(R"({"id":"g1","label":"A","extra":[],"extra":{"a":1},"updated_at":5})"),
              "duplicate field `extra`");
    EXPECT_EQ(read_as<WireGroup>(R"(["g1","L",null,"","",{},5,6])", json::Source::Buffered),
              "invalid length 8, expected 7 elements in sequence");
    auto full = WireGroup::deserialize(R"({"id":"g1","label":"L","extra":{"a":{"b":1,"b":2}},"updated_at":5})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(json::compact(full->extra["a"]), R"({"b":2})");
    EXPECT_EQ(error_of(WireGroup::deserialize(R"({"id":"g1","label":"A","label":"B","updated_at":5})")),
              "duplicate field `label` at line 1 column 30");
}

TEST(WireGroup, BothFormsKeepTheirKeyOrder) {
    WireGroup g{"g1", "Servers", "p0", "red", "folder", {{"a", 1}}, 5};
    EXPECT_EQ(
        json::compact(g.to_value()),
        R"({"color":"red","extra":{"a":1},"icon":"folder","id":"g1","label":"Servers","parent_id":"p0","updated_at":5})");
    EXPECT_EQ(
        g.serialize(),
        R"({"id":"g1","label":"Servers","parent_id":"p0","color":"red","icon":"folder","extra":{"a":1},"updated_at":5})");
}

TEST(WireGroup, FromGroupFillsEmptyColourAndIcon) {
    Group group;
    group.id = "g1";
    group.label = "Servers";
    group.created_at = 1;
    group.updated_at = 5;
    auto w = WireGroup::from_group(group);
    EXPECT_EQ(w.serialize(), R"({"id":"g1","label":"Servers","color":"","icon":"","updated_at":5})");
    EXPECT_FALSE(w.parent_id);
    EXPECT_TRUE(w.extra.empty());
    group.parent_id = "p";
    group.color = "red";
    group.icon = "i";
    w = WireGroup::from_group(group);
    EXPECT_EQ(w.serialize(),
              R"({"id":"g1","label":"Servers","parent_id":"p","color":"red","icon":"i","updated_at":5})");
}

TEST(WireIdentity, FromIdentityCarriesCredentialsAsGivenAndNoCreationTime) {
    const Identity i{"i1", "deploy", "ci", "vault:v2:abc", std::nullopt, "pp", 5, -1};
    auto w = WireIdentity::from_identity(i);
    EXPECT_EQ(
        w.serialize(),
        R"({"id":"i1","label":"deploy","username":"ci","password":"vault:v2:abc","passphrase":"pp","updated_at":0})");
}

// ---- Snippet ----

TEST(WireSnippet, ReadsAndWritesByTheRules) {
    const std::string base = R"("id":"s1","label":"Disk","command":"df -h","updated_at":7)";
    const std::string plain =
        R"({"id":"s1","label":"Disk","command":"df -h","description":"","target_host_ids":[],"updated_at":7})";
    const Case cases[] = {
        {"{" + base + "}", plain},
        {"{" + base + R"(,"group_id":null,"package_id":null})", plain},
        {"{" + base + R"(,"group_id":""})",
         R"({"id":"s1","label":"Disk","command":"df -h","description":"","group_id":"","target_host_ids":[],"updated_at":7})"},
        {"{" + base + R"(,"target_host_ids":[]})", plain},
        {"{" + base + R"(,"target_host_ids":["h1","h2"],"description":"d","package_id":"p"})",
         R"({"id":"s1","label":"Disk","command":"df -h","description":"d","package_id":"p","target_host_ids":["h1","h2"],"updated_at":7})"},
        {"{" + base + R"(,"extra":{"pinned":true}})",
         R"({"id":"s1","label":"Disk","command":"df -h","description":"","target_host_ids":[],"extra":{"pinned":true},"updated_at":7})"},
        {"{" + base + R"(,"extra":{}})", plain},
        {"{" + base + R"(,"extra":null})", plain},
        {"{" + base + R"(,"extra":[]})", plain},
        {"{" + base + R"(,"extra":"x"})", plain},
        {"{" + base + R"(,"extra":5})", plain},
        {"{" + base + R"(,"created_at":5,"Label":"x"})", plain},
        {R"({"id":"s1","label":"Disk","command":"vault:v2:AAECAwQ=","updated_at":0})",
         R"({"id":"s1","label":"Disk","command":"vault:v2:AAECAwQ=","description":"","target_host_ids":[],"updated_at":0})"},
        {R"({"id":"s1","label":"Disk","command":"c","updated_at":18446744073709551615})",
         R"({"id":"s1","label":"Disk","command":"c","description":"","target_host_ids":[],"updated_at":18446744073709551615})"},
        {R"({"id":"s1","label":"Disk","updated_at":7})", "missing field `command`"},
        {R"({"id":"s1","command":"df -h"})", "missing field `label`"},
        {"{" + base + R"(,"description":null})", "invalid type: null, expected a string"},
        {"{" + base + R"(,"target_host_ids":null})", "invalid type: null, expected a sequence"},
        {"{" + base + R"(,"target_host_ids":"h1"})", "invalid type: string \"h1\", expected a sequence"},
        {"{" + base + R"(,"target_host_ids":["h1",2]})", "invalid type: integer `2`, expected a string"},
        {R"({"id":"s1","label":"Disk","command":"c","updated_at":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"id":"s1","label":"Disk","command":"c","updated_at":7.0})",
         "invalid type: floating point `7.0`, expected u64"},
        {R"({"id":"s1","label":"Disk","command":"c","updated_at":1e3})",
         "invalid type: floating point `1000.0`, expected u64"},
        {R"({"id":"s1","label":"Disk","command":"c","updated_at":"7"})", "invalid type: string \"7\", expected u64"},
        {R"(["s1","Disk","df -h","",null,null,[],{},7])", plain},
        {R"(["s1","Disk","df -h","",null,null,[],{}])",
         "invalid length 8, expected struct WireSnippet with 9 elements"},
        {"[]", "invalid length 0, expected struct WireSnippet with 9 elements"},
        {"null", "invalid type: null, expected struct WireSnippet"},
    };
    for (const auto& c : cases) expect_all_ways<WireSnippet>(c.input, c.expected);
}

TEST(WireSnippet, ToSnippetKeepsEveryWireMember) {
    WireSnippet w;
    w.id = "s1";
    w.label = "Disk";
    w.command = "df -h";
    w.description = "d";
    w.group_id = "g";
    w.package_id = "p";
    w.target_host_ids = {"h1", "h2"};
    w.updated_at = 7;
    const Snippet s = w.to_snippet();
    EXPECT_EQ(json::compact(snippet_json(s)),
              R"({"command":"df -h","createdAt":0,"description":"d","groupId":"g","id":"s1","label":"Disk",)"
              R"("packageId":"p","targetHosts":["h1","h2"],"updatedAt":7})");
}

TEST(WireSnippet, ValueFormAndRepeats) {
    auto s = WireSnippet::deserialize(R"({"id":"s1","label":"Disk","command":"df -h","updated_at":7})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(json::compact(s->to_value()),
              R"({"command":"df -h","description":"","id":"s1","label":"Disk","target_host_ids":[],"updated_at":7})");
    const std::string twice = R"({"id":"s1","label":"A","command":"c","label":"B","updated_at":7})";
    EXPECT_EQ(strip_position(error_of(WireSnippet::deserialize(twice))), "duplicate field `label`");
    EXPECT_EQ(WireSnippet::deserialize_value(parse(twice)).value().label, "B");
    EXPECT_EQ(
        read_as<WireSnippet>(R"({"id":"s1","label":"A","command":"c","group_id":null,"group_id":null,"updated_at":7})"),
        "duplicate field `group_id`");
    const std::string ten = R"(["s1","Disk","df -h","",null,null,[],{},7,8])";
    EXPECT_EQ(error_of(WireSnippet::deserialize_value(parse(ten))),
              "invalid length 10, expected fewer elements in array");
    EXPECT_EQ(read_as<WireSnippet>(ten, json::Source::Buffered), "invalid length 10, expected 9 elements in sequence");
    // A snippet written as a value reads back equal, so coverage compares equal records as equal.
    EXPECT_EQ(WireSnippet::deserialize_value(s->to_value()).value().to_value(), s->to_value());
}

}  // namespace
}  // namespace orv
