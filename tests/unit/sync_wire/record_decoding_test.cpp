// Front-end registry records decoded from command arguments: defaults, the array form and every error text.
#include <gtest/gtest.h>

#include <string>

#include "services/registry/record_decoding.hpp"
#include "services/sync_wire/sync_wire_entities.hpp"
#include "wire_test_util.hpp"

namespace orv {
namespace {

using wire_test::error_of;
using wire_test::parse;

// Must stay above kHostBase, which is built from it: within one source file these strings are
// initialized in the order they are written, so swapping the two would read a string that has not
// been constructed yet.
const std::string kSsh = R"("sshConfig":{"port":22,"username":"root"})";
// Enough members for a host to decode. There are no braces and no trailing comma, so a test can
// either wrap it directly or let host_with continue the list.
const std::string kHostBase = R"("id":"h1","label":"L","address":"a","port":22,"createdAt":1,"updatedAt":2,)" + kSsh;

// Adds members after the base ones. Repeating a base key overrides it, because the later of two
// equal keys is the one the decoder sees: `"port":-5` replaces the base's 22. Passing an empty
// string would leave a comma before the closing brace, so the defaults test wraps kHostBase
// itself.
std::string host_with(const std::string& members) { return "{" + kHostBase + "," + members + "}"; }

struct Case {
    std::string input;
    // The whole message, compared character by character.
    std::string error;
};

TEST(RecordDecoding, HostDefaults) {
    auto h = decode_host(parse("{" + kHostBase + "}"));
    ASSERT_TRUE(h) << h.error();
    EXPECT_TRUE(h->tags.empty());
    // An absent optional member comes out as no value, while tags and extra come out as empty
    // containers.
    EXPECT_FALSE(h->startup_command);
    EXPECT_FALSE(h->vault_protected);
    EXPECT_FALSE(h->credentials_locked);
    EXPECT_EQ(h->host_type, "ssh");
    EXPECT_EQ(h->sync_status, 0);
    EXPECT_TRUE(h->extra.empty());
    EXPECT_FALSE(h->notes);
    EXPECT_FALSE(h->os);
    EXPECT_EQ(h->ssh_config.username, "root");

    auto full = decode_host(parse(host_with(
        R"("groupId":null,"group_id":"g9","identityId":"i1","tags":["a"],"notes":"","os":"linux","startupSnippetId":"s",)"
        R"("startupCommand":"ls","vaultProtected":true,"credentialsLocked":true,"hostType":"orvantix-mesh","syncStatus":3,)"
        R"("extra":{"startup_commands":[],"k":null},"port":-5)")));
    ASSERT_TRUE(full) << full.error();
    // The null under groupId decides. The value `g9` under group_id is not taken as another
    // spelling of the same member.
    EXPECT_FALSE(full->group_id);
    EXPECT_EQ(full->identity_id, "i1");
    // An empty string counts as a value, unlike the absent notes of the first host.
    EXPECT_EQ(full->notes, "");
    EXPECT_EQ(full->startup_command, "ls");
    EXPECT_TRUE(full->vault_protected);
    EXPECT_EQ(full->host_type, "orvantix-mesh");
    EXPECT_EQ(full->sync_status, 3);
    // The decoder holds the port to the i32 range, not to the numbers a network port can have, so
    // -5 passes.
    EXPECT_EQ(full->port, -5);
    // A null inside extra is kept as an entry, so it counts towards the size of 2.
    EXPECT_EQ(full->extra.size(), 2u);
    EXPECT_TRUE(full->extra.at("k").is_null());
}

TEST(RecordDecoding, HostErrors) {
    // Some inputs hold two faults to fix which one is reported. With `{"address":5,"port":"x"}` it
    // is the address, ahead of the port and of the missing id. When both times are strings,
    // createdAt is named although updatedAt is written first, so the order in the text does not
    // decide.
    const Case cases[] = {
        {host_with(R"("hostType":null)"), "invalid type: null, expected a string"},
        {host_with(R"("extra":null)"), "invalid type: null, expected a map"},
        {host_with(R"("extra":[])"), "invalid type: sequence, expected a map"},
        {host_with(R"("tags":null)"), "invalid type: null, expected a sequence"},
        {host_with(R"("tags":[1])"), "invalid type: integer `1`, expected a string"},
        {host_with(R"("port":"22")"), "invalid type: string \"22\", expected i32"},
        {host_with(R"("port":22.0)"), "invalid type: floating point `22.0`, expected i32"},
        {host_with(R"("port":3000000000)"), "invalid value: integer `3000000000`, expected i32"},
        {host_with(R"("createdAt":1.5)"), "invalid type: floating point `1.5`, expected i64"},
        {host_with(R"("updatedAt":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64"},
        {host_with(R"("vaultProtected":"true")"), "invalid type: string \"true\", expected a boolean"},
        {host_with(R"("syncStatus":null)"), "invalid type: null, expected i64"},
        {R"({"id":"h1"})", "missing field `label`"},
        {R"({"address":5,"port":"x"})", "invalid type: integer `5`, expected a string"},
        {host_with(R"("updatedAt":"x","createdAt":"y")"), "invalid type: string \"y\", expected i64"},
        {R"({"id":"h1","label":"L","address":"a","port":22,"createdAt":1,"updatedAt":2,"sshConfig":{"port":22}})",
         "missing field `username`"},
        {R"({"id":"h1","label":"L","address":"a","port":22,"createdAt":1,"updatedAt":2,"sshConfig":null})",
         "invalid type: null, expected struct SshConfig"},
        {R"({"id":"h1","label":"L","address":"a","port":22,"createdAt":1,"updatedAt":2})", "missing field `sshConfig`"},
        {R"({"id":"h1","label":"L","address":"a","port":22,"sshConfig":{"port":22,"username":"u"},"updatedAt":2})",
         "missing field `createdAt`"},
        {host_with(R"("sshConfig":{"port":22,"username":"u","keepaliveInterval":"30"})"),
         "invalid type: string \"30\", expected i32"},
        {"null", "invalid type: null, expected struct Host"},
        {"\"h1\"", "invalid type: string \"h1\", expected struct Host"},
        {"true", "invalid type: boolean `true`, expected struct Host"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(decode_host(parse(c.input))), c.error) << c.input;
}

TEST(RecordDecoding, HostArrayForm) {
    const std::string ssh = R"([22,"root",null,null,null,null])";
    // Fourteen elements, the last being the update time; the five members after it have defaults
    // and may be left off. Position alone tells which member an element belongs to, so the nulls
    // are needed to hold the places of unset ones.
    const std::string fourteen = R"(["h1","L","a",22,null,null,[],null,null,null,null,)" + ssh + ",1,2]";
    auto h = decode_host(parse(fourteen));
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->host_type, "ssh");
    EXPECT_EQ(h->ssh_config.username, "root");
    EXPECT_EQ(h->updated_at, 2);
    // The same fourteen followed by the five defaulted members, with vault_protected at place 15
    // and host_type at place 17.
    const std::string nineteen = R"(["h1","L","a",22,null,null,[],null,null,null,null,)" + ssh +
                                 R"(,1,2,true,false,"orvantix-platform",1,{"a":1}])";
    auto full = decode_host(parse(nineteen));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->host_type, "orvantix-platform");
    EXPECT_TRUE(full->vault_protected);
    // One element fewer than the shortest accepted list: the update time at index 13 has no
    // default, hence `invalid length 13`.
    EXPECT_EQ(error_of(decode_host(parse(R"(["h1","L","a",22,null,null,[],null,null,null,null,)" + ssh + ",1]"))),
              "invalid length 13, expected struct Host with 19 elements");
    // Drops the closing bracket and appends a twentieth element. Too many elements gives a
    // different wording from too few.
    EXPECT_EQ(error_of(decode_host(parse(nineteen.substr(0, nineteen.size() - 1) + ",0]"))),
              "invalid length 20, expected fewer elements in array");
    // Being nullable is not the same as having a default here: five elements are refused, while
    // the list used above, with a null in sixth place, decodes.
    EXPECT_EQ(error_of(decode_ssh_config(parse(R"([22,"root",null,null,null])"))),
              "invalid length 5, expected struct SshConfig with 6 elements");
}

TEST(RecordDecoding, OtherRecords) {
    auto i =
        decode_identity(parse(R"({"id":"i","label":"L","username":"u","password":null,"createdAt":1,"updatedAt":2})"));
    ASSERT_TRUE(i) << i.error();
    EXPECT_FALSE(i->password);
    // A group in its array form, where the color is the fourth element.
    auto g = decode_group(parse(R"(["g","L",null,"red",null,1,2])"));
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->color, "red");
    auto s = decode_snippet(
        parse(R"({"id":"s","label":"L","command":"ls","targetHosts":["h1"],"createdAt":1,"updatedAt":2})"));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->target_hosts, std::vector<std::string>{"h1"});
    auto t = decode_closed_tab(parse(R"({"id":"t","type":"ssh","label":"L","hostPort":70000,"closedAt":3,"extra":5})"));
    ASSERT_TRUE(t) << t.error();
    // 70000 is above the largest network port and is still kept, as the limit is that of i32.
    EXPECT_EQ(t->host_port, 70000);
    // The extra of a closed tab may be any JSON value, here a bare number, whereas a host's extra
    // must be a map.
    EXPECT_EQ(t->extra, json::Value(5));
    auto t2 = decode_closed_tab(parse(R"({"id":"t","type":"ssh","label":"L","closedAt":3,"extra":null})"));
    ASSERT_TRUE(t2) << t2.error();
    // An explicit null is read as no value, not as a stored JSON null.
    EXPECT_FALSE(t2->extra);

    using Decoder = std::string (*)(const json::Value&);
    // These lambdas capture nothing, so they convert to the plain function pointer type and one
    // table can hold decoders of different record types.
    const Decoder snippet = [](const json::Value& v) { return error_of(decode_snippet(v)); };
    const Decoder identity = [](const json::Value& v) { return error_of(decode_identity(v)); };
    const Decoder group = [](const json::Value& v) { return error_of(decode_group(v)); };
    const Decoder tab = [](const json::Value& v) { return error_of(decode_closed_tab(v)); };
    struct Row {
        Decoder decode;
        std::string input;
        std::string error;
    };
    // The length in a message is the index of the first needed element that is absent, which can
    // exceed the number given. The snippet row has six elements; the seventh may be missing, the
    // eighth, at index 7, may not, so the text says 7.
    const Row rows[] = {
        {snippet, R"(["s","L","ls","",null,null])", "invalid length 7, expected struct Snippet with 9 elements"},
        {identity, R"(["i","L","u",null,null,null,1])", "invalid length 7, expected struct Identity with 8 elements"},
        {group, R"(["g","L",null,null,null,1,2,3])", "invalid length 8, expected fewer elements in array"},
        {tab, R"(["t","ssh","L",null,null,null,null,null,3])",
         "invalid length 9, expected struct ClosedTab with 10 elements"},
        {identity, R"({"id":"i","label":"L","createdAt":1,"updatedAt":2})", "missing field `username`"},
        {snippet, R"({"id":"s","label":"L","command":"c","createdAt":1})", "missing field `updatedAt`"},
        {snippet, "{}", "missing field `id`"},
        {tab, R"({"id":"t","type":"ssh","label":"L"})", "missing field `closedAt`"},
        {tab, R"({"id":"t","type":"ssh","label":"L","hostPort":"22","closedAt":1})",
         "invalid type: string \"22\", expected i32"},
        {group, R"({"id":"g","label":"L","color":5,"createdAt":1,"updatedAt":2})",
         "invalid type: integer `5`, expected a string"},
        {identity, "null", "invalid type: null, expected struct Identity"},
        {group, "1", "invalid type: integer `1`, expected struct Group"},
        {tab, "\"x\"", "invalid type: string \"x\", expected struct ClosedTab"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.decode(parse(r.input)), r.error) << r.input;
}

TEST(RecordDecoding, CommandNoteKeepsEveryOtherKey) {
    auto n = decode_command_note(parse(R"({"id":"n","host_id":"h","command_id":"c","pinned":true,"extra":{"a":1}})"));
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->text, "");
    EXPECT_EQ(n->sort_key, "");
    EXPECT_EQ(n->updated_at, 0);
    // A key the record does not know is gathered into extra under its own name.
    EXPECT_EQ(n->extra.at("pinned"), true);
    // A member that is itself called `extra` is treated as one more unknown key, so it ends up
    // nested one level down and is not merged.
    EXPECT_EQ(json::compact(n->extra.at("extra")), R"({"a":1})");
    EXPECT_EQ(error_of(decode_command_note(parse(R"(["n","h","c"])"))),
              "invalid type: sequence, expected struct WireCommandNote");
    // The optional `theirs` argument: null is no record.
    auto none = json::decode<std::optional<WireCommandNote>>(json::Value(nullptr));
    // Two layers are checked: the decoding succeeded, and what it gave is an empty optional.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(json::decode<WireCommandNote>(parse(R"({"id":"n","host_id":"h","command_id":"c"})")));
}

TEST(RecordDecoding, DecodeHooksGiveTheSameTexts) {
    EXPECT_EQ(error_of(json::decode<Host>(parse(R"({"id":"h1"})"))), "missing field `label`");
    // The fault of a list element comes through unchanged, with no index or prefix added.
    EXPECT_EQ(error_of(json::decode<std::vector<Group>>(parse(R"([{"id":"g","label":"L","createdAt":1}])"))),
              "missing field `updatedAt`");
    EXPECT_TRUE(json::decode<Snippet>(parse(R"({"id":"s","label":"L","command":"ls","createdAt":1,"updatedAt":2})")));
}

TEST(RecordDecoding, FromGroupForTheSyncUpsert) {
    auto g = decode_group(parse(R"({"id":"g1","label":"Servers","createdAt":1,"updatedAt":5})"));
    ASSERT_TRUE(g);
    auto w = WireGroup::from_group(*g);
    // The group had no color and no icon; the wire record holds plain strings for them, so both
    // become empty. The parent stays optional and remains without a value.
    EXPECT_EQ(w.color, "");
    EXPECT_EQ(w.icon, "");
    EXPECT_FALSE(w.parent_id);
    EXPECT_TRUE(w.extra.empty());
    EXPECT_EQ(w.updated_at, 5u);
}

}  // namespace
}  // namespace orv
