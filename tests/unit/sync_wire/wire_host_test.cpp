// Host and SSH configuration wire records: reading from text and from values, both written forms, the array
// form and every refusal.
#include <gtest/gtest.h>

#include <string>

#include "services/sync_wire/sync_wire.hpp"
#include "wire_test_util.hpp"

namespace orv {
namespace {

using wire_test::error_of;
using wire_test::parse;
using wire_test::strip_position;

const std::string kMinimal = R"({"id":"h1","label":"L","address":"a","port":22,"updated_at":0})";
const std::string kMinimalText = R"({"id":"h1","label":"L","address":"a","port":22,"tags":[],"notes":"","os":"linux",)"
                                 R"("ssh_config":{"port":22,"username":""},"updated_at":0})";

// The text form the record writes after reading `input` from text, or the reader's message.
std::string via_text(const std::string& input) {
    auto r = WireHost::deserialize(input);
    return r ? r->serialize() : strip_position(r.error());
}

// The same, reading from an already parsed value.
std::string via_value(const std::string& input) {
    auto r = WireHost::deserialize_value(parse(input));
    return r ? r->serialize() : r.error();
}

std::string with(const std::string& members) {
    return R"({"id":"h1","label":"L","address":"a","port":22,"updated_at":0,)" + members + "}";
}

struct Case {
    std::string input;
    std::string expected;  // text form after reading, or the error
};

TEST(WireHost, ReadsAndWritesBackByTheRules) {
    const Case cases[] = {
        {kMinimal, kMinimalText},
        {with(R"("group_id":null)"), kMinimalText},
        {with(R"("group_id":"")"),
         R"({"id":"h1","label":"L","address":"a","port":22,"group_id":"","tags":[],"notes":"","os":"linux",)"
         R"("ssh_config":{"port":22,"username":""},"updated_at":0})"},
        {with(R"("os":"")"), R"({"id":"h1","label":"L","address":"a","port":22,"tags":[],"notes":"","os":"",)"
                             R"("ssh_config":{"port":22,"username":""},"updated_at":0})"},
        {with(R"("os":"windows")"),
         R"({"id":"h1","label":"L","address":"a","port":22,"tags":[],"notes":"","os":"windows",)"
         R"("ssh_config":{"port":22,"username":""},"updated_at":0})"},
        {with(R"("extra":{})"), kMinimalText},
        {with(R"("extra":null)"), kMinimalText},
        {with(R"("extra":[1])"), kMinimalText},
        {with(R"("extra":"x")"), kMinimalText},
        {with(R"("extra":5)"), kMinimalText},
        {with(R"("extra":{"z":1,"startup_commands":[{"id":"c1","command":"ls"}]})"),
         R"({"id":"h1","label":"L","address":"a","port":22,"tags":[],"notes":"","os":"linux",)"
         R"("ssh_config":{"port":22,"username":""},)"
         R"("extra":{"startup_commands":[{"command":"ls","id":"c1"}],"z":1},"updated_at":0})"},
        {R"({"id":"h1","label":"L","address":"a","port":-1,"updated_at":0})",
         R"({"id":"h1","label":"L","address":"a","port":-1,"tags":[],"notes":"","os":"linux",)"
         R"("ssh_config":{"port":22,"username":""},"updated_at":0})"},
        {R"({"id":"h1","label":"L","address":"a","port":22,"updated_at":18446744073709551615})",
         R"({"id":"h1","label":"L","address":"a","port":22,"tags":[],"notes":"","os":"linux",)"
         R"("ssh_config":{"port":22,"username":""},"updated_at":18446744073709551615})"},
        {with(R"("created_at":5,"Label":"x")"), kMinimalText},
        {with(R"("ssh_config":null)"), kMinimalText},
        {with(R"("ssh_config":{})"), kMinimalText},
        // Refusals.
        {R"({"id":"h1","label":"L","address":"a","port":2147483648,"updated_at":0})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"id":"h1","label":"L","address":"a","port":22.0,"updated_at":0})",
         "invalid type: floating point `22.0`, expected i32"},
        {R"({"id":"h1","label":"L","address":"a","port":"22","updated_at":0})",
         "invalid type: string \"22\", expected i32"},
        {R"({"id":"h1","label":"L","address":"a","port":22,"updated_at":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"id":"h1","label":"L","address":"a","port":22,"updated_at":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"id":"h1","label":"L","address":"a","port":22,"updated_at":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"id":"h1","label":"L","address":"a","port":22,"updated_at":null})", "invalid type: null, expected u64"},
        {with(R"("tags":null)"), "invalid type: null, expected a sequence"},
        {with(R"("tags":["a",1])"), "invalid type: integer `1`, expected a string"},
        {with(R"("notes":null)"), "invalid type: null, expected a string"},
        {with(R"("os":null)"), "invalid type: null, expected a string"},
        {R"({"id":null,"label":"L","address":"a","port":22,"updated_at":0})", "invalid type: null, expected a string"},
        {R"({"ID":"h1","label":"L","address":"a","port":22,"updated_at":0})", "missing field `id`"},
        {R"({"id":"h1","Label":"L","address":"a","port":22,"updated_at":0})", "missing field `label`"},
        {R"({"id":"h1","label":"L","address":"a"})", "missing field `port`"},
        {R"({"id":"h1","label":"L","address":"a","port":22})", "missing field `updated_at`"},
        {"null", "invalid type: null, expected struct WireHost"},
        {"\"x\"", "invalid type: string \"x\", expected struct WireHost"},
        {"7", "invalid type: integer `7`, expected struct WireHost"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(via_text(c.input), c.expected) << "text: " << c.input;
        EXPECT_EQ(via_value(c.input), c.expected) << "value: " << c.input;
    }
}

TEST(WireHost, RepeatedFieldIsRefusedInTextButTheLastWinsInAValue) {
    const std::string twice = R"({"id":"h1","label":"A","address":"a","label":"B","port":22,"updated_at":0})";
    EXPECT_EQ(error_of(WireHost::deserialize(twice)), "duplicate field `label` at line 1 column 44");
    auto v = WireHost::deserialize_value(parse(twice));
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->label, "B");
    // A repeated key the record does not name is skipped like any unknown key.
    EXPECT_TRUE(WireHost::deserialize(with(R"("x":1,"x":2)")));
    // `ssh_config` named twice is a repeat of the host's own key.
    EXPECT_EQ(strip_position(error_of(WireHost::deserialize(with(R"("ssh_config":null,"ssh_config":null)")))),
              "duplicate field `ssh_config`");
}

TEST(WireHost, TheSshConfigurationIsReadAsItsGenericValue) {
    // Its repeated key keeps the last value, in text as in a value.
    const std::string repeated = with(R"("ssh_config":{"username":"a","port":2222,"username":"b"})");
    for (const auto& r : {WireHost::deserialize(repeated), WireHost::deserialize_value(parse(repeated))}) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->ssh_config.username, "b");
        EXPECT_EQ(r->ssh_config.port, 2222);
    }
    // Of two faults, the one of the first key in key order is reported, whatever the text's order.
    const auto faults =
        strip_position(error_of(WireHost::deserialize(with(R"("ssh_config":{"username":5,"port":"x","username":6})"))));
    EXPECT_NE(faults.find("\"x\""), std::string::npos) << faults;
    EXPECT_EQ(faults.find("integer `6`"), std::string::npos) << faults;
}

TEST(WireHost, BothFormsOfAFullHost) {
    const std::string full =
        R"({"id":"h1","label":"Web","address":"10.0.0.5","port":2222,"group_id":"g1","identity_id":"i1",)"
        R"("tags":["prod","eu"],"notes":"n","os":"linux","startup_snippet_id":"s1","startup_command":"uptime",)"
        R"("ssh_config":{"port":2222,"username":"root","password":"vault:v2:AAAA","private_key":"vault:AES256:BBBB",)"
        R"("passphrase":"","keepalive_interval":30},"extra":{"b":[1,2],"a":{"y":true,"x":null}},"updated_at":42})";
    auto h = WireHost::deserialize(full);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->serialize(),
              R"({"id":"h1","label":"Web","address":"10.0.0.5","port":2222,"group_id":"g1","identity_id":"i1",)"
              R"("tags":["prod","eu"],"notes":"n","os":"linux","startup_snippet_id":"s1","startup_command":"uptime",)"
              R"("ssh_config":{"port":2222,"username":"root","password":"vault:v2:AAAA",)"
              R"("private_key":"vault:AES256:BBBB","passphrase":"","keepalive_interval":30},)"
              R"("extra":{"a":{"x":null,"y":true},"b":[1,2]},"updated_at":42})");
    EXPECT_EQ(json::compact(h->to_value()),
              R"({"address":"10.0.0.5","extra":{"a":{"x":null,"y":true},"b":[1,2]},"group_id":"g1","id":"h1",)"
              R"("identity_id":"i1","label":"Web","notes":"n","os":"linux","port":2222,)"
              R"("ssh_config":{"keepalive_interval":30,"passphrase":"","password":"vault:v2:AAAA","port":2222,)"
              R"("private_key":"vault:AES256:BBBB","username":"root"},"startup_command":"uptime",)"
              R"("startup_snippet_id":"s1","tags":["prod","eu"],"updated_at":42})");
    // Writing twice gives the same bytes; reading the value form back gives the same record.
    EXPECT_EQ(h->serialize(), h->serialize());
    EXPECT_EQ(WireHost::deserialize_value(h->to_value()).value(), *h);
    EXPECT_EQ(WireHost::deserialize(h->serialize()).value(), *h);
}

TEST(WireHost, ArrayFormReadsByPosition) {
    const std::string fourteen = R"(["h1","L","a",22,null,"i1",["t"],"","linux",null,null,null,{"k":1},7])";
    auto h = WireHost::deserialize(fourteen);
    ASSERT_TRUE(h) << h.error();
    auto o = WireHost::deserialize(
        R"({"id":"h1","label":"L","address":"a","port":22,"identity_id":"i1","tags":["t"],"extra":{"k":1},"updated_at":7})");
    EXPECT_EQ(*h, o.value());

    const std::string thirteen = R"(["h1","L","a",22,null,null,[],"","linux",null,null,null,{}])";
    EXPECT_EQ(strip_position(error_of(WireHost::deserialize(thirteen))),
              "invalid length 13, expected struct WireHost with 14 elements");
    EXPECT_EQ(error_of(WireHost::deserialize_value(parse(thirteen))),
              "invalid length 13, expected struct WireHost with 14 elements");
    const std::string fifteen = R"(["h1","L","a",22,null,null,[],"","linux",null,null,null,{},1,2])";
    EXPECT_EQ(error_of(WireHost::deserialize_value(parse(fifteen))),
              "invalid length 15, expected fewer elements in array");
    EXPECT_EQ(error_of(WireHost::deserialize(fifteen)), "trailing characters at line 1 column 62");
    // Port range is that of a signed 32-bit integer.
    EXPECT_TRUE(
        WireHost::deserialize_value(parse(R"(["h1","L","a",70000,null,null,[],"","linux",null,null,null,{},1])")));
    EXPECT_EQ(error_of(WireHost::deserialize_value(
                  parse(R"(["h1","L","a",3000000000,null,null,[],"","linux",null,null,null,{},1])"))),
              "invalid value: integer `3000000000`, expected i32");
    EXPECT_EQ(error_of(WireHost::deserialize_value(
                  parse(R"(["h1","L","a",22,null,null,[],null,"linux",null,null,null,{},1])"))),
              "invalid type: null, expected a string");
}

TEST(WireHost, FromHostFillsTheWireDefaults) {
    Host host;
    host.id = "h1";
    host.label = "L";
    host.address = "a";
    host.port = 22;
    host.ssh_config.username = "root";
    host.ssh_config.password = "vault:v2:xyz";
    host.extra["startup_commands"] = json::Value::array();
    host.updated_at = 9;
    auto w = WireHost::from_host(host);
    EXPECT_EQ(w.notes, "");
    EXPECT_EQ(w.os, "linux");
    EXPECT_EQ(w.ssh_config.password, "vault:v2:xyz");
    EXPECT_EQ(w.updated_at, 9u);
    EXPECT_EQ(w.extra.size(), 1u);
    host.notes = "n";
    host.os = "windows";
    host.updated_at = -4;
    w = WireHost::from_host(host);
    EXPECT_EQ(w.notes, "n");
    EXPECT_EQ(w.os, "windows");
    EXPECT_EQ(w.updated_at, 0u);
}

// Every member the wire carries survives the trip through the stored host and back; a wire key that the
// host's field table does not name would come back empty.
TEST(WireHost, EveryWireMemberRoundTripsThroughTheHost) {
    WireHost w;
    w.id = "h1";
    w.label = "L";
    w.address = "a";
    w.port = 2222;
    w.group_id = "g";
    w.identity_id = "i";
    w.tags = {"t1", "t2"};
    w.notes = "n";
    w.os = "macos";
    w.startup_snippet_id = "s";
    w.startup_command = "uptime";
    w.ssh_config = WireSshConfig{2222, "root", "pw", "key", "phrase", 30};
    w.extra["k"] = json::Value::array({1});
    w.updated_at = 77;
    const Host h = w.to_host();
    EXPECT_EQ(h.notes, "n");
    EXPECT_EQ(h.ssh_config.keepalive_interval, 30);
    EXPECT_EQ(h.created_at, 0);
    EXPECT_EQ(h.host_type, "ssh");
    EXPECT_EQ(WireHost::from_host(h), w);
}

// ---- SSH configuration ----

std::string ssh_text(const std::string& input) {
    auto r = WireSshConfig::from_value(parse(input));
    if (!r) return r.error();
    std::string out;
    r->serialize(out);
    return out;
}

TEST(WireSshConfig, ReadsAndWritesByTheRules) {
    const Case cases[] = {
        {"null", R"({"port":22,"username":""})"},
        {"{}", R"({"port":22,"username":""})"},
        {R"({"port":2222,"username":"root"})", R"({"port":2222,"username":"root"})"},
        {R"({"keepalive_interval":30})", R"({"port":22,"username":"","keepalive_interval":30})"},
        {R"({"port":-1})", R"({"port":-1,"username":""})"},
        {R"({"password":null})", R"({"port":22,"username":""})"},
        {R"({"password":""})", R"({"port":22,"username":"","password":""})"},
        {R"({"passphrase":"p","private_key":"k","password":"w"})",
         R"({"port":22,"username":"","password":"w","private_key":"k","passphrase":"p"})"},
        {R"({"port":22,"port":2200})", R"({"port":2200,"username":""})"},
        {R"({"port":"x","port":2200})", R"({"port":2200,"username":""})"},
        {R"({"host":"example"})", R"({"port":22,"username":""})"},
        {R"({"keepalive_interval":null})", R"({"port":22,"username":""})"},
        {R"([22,"u",null,null,null,null])", R"({"port":22,"username":"u"})"},
        {R"({"port":"22"})", "invalid type: string \"22\", expected i32"},
        {R"({"port":22.0})", "invalid type: floating point `22.0`, expected i32"},
        {R"({"port":null})", "invalid type: null, expected i32"},
        {R"({"port":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"username":null})", "invalid type: null, expected a string"},
        {R"({"keepalive_interval":"30"})", "invalid type: string \"30\", expected i32"},
        {"[]", "invalid length 2, expected struct WireSshConfig with 6 elements"},
        {"[22]", "invalid length 2, expected struct WireSshConfig with 6 elements"},
        {R"([22,"u",null,null])", "invalid length 4, expected struct WireSshConfig with 6 elements"},
        {R"([22,"u",null,null,null,null,null])", "invalid length 7, expected fewer elements in array"},
        {"\"x\"", "invalid type: string \"x\", expected struct WireSshConfig"},
        {"true", "invalid type: boolean `true`, expected struct WireSshConfig"},
    };
    for (const auto& c : cases) EXPECT_EQ(ssh_text(c.input), c.expected) << c.input;
}

TEST(WireSshConfig, ValueFormSortsKeys) {
    auto c = WireSshConfig::from_value(parse(R"({"keepalive_interval":30,"username":"u"})")).value();
    EXPECT_EQ(json::compact(c.to_value()), R"({"keepalive_interval":30,"port":22,"username":"u"})");
}

TEST(WireSshConfig, InsideAHostItsFaultsFailTheHostWithTheSameText) {
    // Even inside a host read from text, the configuration is taken whole as a value first.
    EXPECT_EQ(via_text(with(R"("ssh_config":[])")), "invalid length 2, expected struct WireSshConfig with 6 elements");
    EXPECT_EQ(via_text(with(R"("ssh_config":[1,"u",null,null,null,null,7])")),
              "invalid length 7, expected fewer elements in array");
    EXPECT_EQ(via_text(with(R"("ssh_config":{"username":null})")), "invalid type: null, expected a string");
    EXPECT_EQ(via_text(with(R"("ssh_config":"root@h")")),
              "invalid type: string \"root@h\", expected struct WireSshConfig");
    auto e = WireHost::deserialize(
        R"({"id":"h1","label":"L","address":"a","port":22,"ssh_config":{"port":"x"},"updated_at":0})");
    EXPECT_EQ(error_of(e), "invalid type: string \"x\", expected i32 at line 1 column 72");
}

// ---- Plaintext credentials ----

TEST(WireCredentials, OnlySealedOrEmptyCredentialsMayTravel) {
    struct C {
        std::optional<std::string> value;
        bool plaintext;
    };
    const C cases[] = {{std::nullopt, false}, {"", false},           {"secret", true},
                       {"vault:v2", true},    {"vault:v2:x", false}, {"vault:AES256:", false},
                       {"Vault:v2:x", true},  {"vault:AES256", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_plaintext_credential(c.value), c.plaintext) << c.value.value_or("<none>");
        WireHost h;
        h.ssh_config.passphrase = c.value;
        EXPECT_EQ(has_plaintext_credential(h), c.plaintext);
        WireIdentity i;
        i.private_key = c.value;
        EXPECT_EQ(has_plaintext_credential(i), c.plaintext);
    }

    WireHost sealed_host;
    sealed_host.id = "h1";
    sealed_host.ssh_config.password = "vault:v2:AAAA";
    WireHost plain_host = sealed_host;
    plain_host.ssh_config.private_key = "-----BEGIN OPENSSH PRIVATE KEY-----";
    WireIdentity plain_identity;
    plain_identity.id = "i1";
    plain_identity.password = "hunter2";

    EXPECT_TRUE(ensure_credentials_sealed({SyncAction::upsert({sealed_host}), SyncAction{SyncAction::Pull{}}}));
    EXPECT_EQ(
        error_of(ensure_credentials_sealed({SyncAction::upsert({sealed_host}), SyncAction::upsert({plain_host})})),
        "Vault must be unlocked to sync this host.");
    EXPECT_EQ(
        error_of(ensure_credentials_sealed({SyncAction::upsert({plain_identity}), SyncAction::upsert({plain_host})})),
        "Vault must be unlocked to sync this identity.");
    // A sealed value is carried byte for byte in both directions.
    auto back = WireHost::deserialize(sealed_host.serialize());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->ssh_config.password, "vault:v2:AAAA");
}

}  // namespace
}  // namespace orv
