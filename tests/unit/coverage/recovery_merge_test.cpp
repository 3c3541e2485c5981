// The recovery's three-way merge of covered records (bodies compared by plaintext, mine winning conflicts) and
// the re-keying of a record under a new id.
#include <gtest/gtest.h>

#include "services/coverage/command_bodies.hpp"
#include "services/coverage/recovery_merge.hpp"
#include "services/sync_wire/sync_wire_host.hpp"
#include "unit/registry/registry_fixture.hpp"

namespace orv::testing {
namespace {

using command_coverage::merge_for_recovery;
using command_coverage::merge_three_way;
using command_coverage::OptValue;
using command_coverage::rekey_record;
using json::Value;

// A host record in its wire form, used as the common starting point that each test then edits into
// base, mine and theirs.
Value wire_host(const std::string& id) { return WireHost::from_host(make_host(id)).to_value(); }

// Opens a sealed value as the given store, id and path, and returns a failure as text in angle
// brackets. Tests can then compare a plaintext or the exact error with one EXPECT_EQ, and a value
// that is not a text does not throw.
std::string opened(const vault::VaultKey& key, const Value& sealed, const std::string& store, const std::string& id,
                   Path path) {
    if (!sealed.is_string()) return "<not a text>";
    auto r = vault::decrypt_field(key, sealed.get<std::string>(), {store, id, std::move(path)});
    return r ? *r : "<" + r.error() + ">";
}

TEST(RecoveryMerge, ThreeWayCases) {
    const Value b{{"a", 1}, {"b", 1}, {"gone", 1}};
    struct Case {
        const char* name;
        // std::nullopt means that the side has no record at all, which is not the same as a JSON
        // null.
        OptValue base, mine, theirs, expected;
    };
    // In "key by key", a changed on both sides, so mine's 2 beats theirs' 3; b changed only in
    // theirs, so 7 is taken; gone was removed by mine and untouched in theirs, so it stays
    // removed; each side's new key is kept. "nested objects" applies the same rule one level down:
    // x comes from mine and y from theirs.
    const std::vector<Case> cases = {
        {"mine deleted, base present", b, std::nullopt, Value{{"a", 9}}, std::nullopt},
        {"nothing before or here", std::nullopt, std::nullopt, Value{{"a", 2}}, Value{{"a", 2}}},
        {"all absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"mine new", std::nullopt, Value{{"a", 3}}, Value{{"a", 4}}, Value{{"a", 3}}},
        {"mine untouched takes theirs", b, b, Value{{"a", 5}}, Value{{"a", 5}}},
        {"mine untouched, theirs deleted", b, b, std::nullopt, std::nullopt},
        {"theirs deleted, mine changed", b, Value{{"a", 2}}, std::nullopt, Value{{"a", 2}}},
        {"theirs untouched", b, Value{{"a", 2}}, b, Value{{"a", 2}}},
        {"key by key", b, Value{{"a", 2}, {"b", 1}, {"mine_new", 1}},
         Value{{"a", 3}, {"b", 7}, {"gone", 1}, {"theirs_new", 1}},
         Value{{"a", 2}, {"b", 7}, {"mine_new", 1}, {"theirs_new", 1}}},
        {"conflict of non-objects", Value(1), Value(2), Value(3), Value(2)},
        {"nested objects", Value{{"o", Value{{"x", 1}, {"y", 1}}}}, Value{{"o", Value{{"x", 2}, {"y", 1}}}},
         Value{{"o", Value{{"x", 1}, {"y", 3}}}}, Value{{"o", Value{{"x", 2}, {"y", 3}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(merge_three_way(c.base, c.mine, c.theirs), c.expected) << c.name;
}

TEST(RecoveryMerge, MinesLabelTheirsPortAndTheirsNewKeysAllSurviveSealed) {
    const auto key = v2_key(7);
    Value base = wire_host("h1");
    base["startup_command"] = seal(key, "htop", "hosts", "h1", startup_path());
    Value mine = base;
    mine["label"] = "mine";
    mine["startup_command"] = "htop";  // the local row may still hold the plaintext
    // theirs starts as a copy of base, so its startup command is the very same sealed text, and
    // only the fields set below count as changes on that side.
    Value theirs = base;
    theirs["port"] = 2222;
    theirs["label"] = base["label"];
    theirs["added_by_newer_client"] = Value{{"x", 1}};
    theirs["_etag"] = "e1";

    // The result has two layers: the outer one tells a refusal from a finished merge, the inner
    // optional tells a deleted record from a kept one. Both must be checked before the double
    // dereference.
    auto merged = merge_for_recovery("hosts", base, mine, theirs, key);
    ASSERT_TRUE(merged.has_value()) << merged.error();
    ASSERT_TRUE(merged->has_value());
    const Value& r = **merged;
    EXPECT_EQ(r["label"], "mine");
    EXPECT_EQ(r["port"], 2222);
    EXPECT_EQ(r["added_by_newer_client"], (Value{{"x", 1}}));
    // _etag comes in with theirs but is not carried into the merged record, unlike the other key
    // that base does not have.
    EXPECT_FALSE(r.contains("_etag"));
    // Compared as raw text, mine's "htop" would differ from the sealed base, count as a change and
    // win, leaving plaintext in the merged record.
    EXPECT_EQ(r["startup_command"], theirs["startup_command"]) << "an equal body keeps theirs' sealed text";

    // Both changed the label: mine wins.
    theirs["label"] = "theirs";
    auto conflict = merge_for_recovery("hosts", base, mine, theirs, key);
    ASSERT_TRUE(conflict.has_value()) << conflict.error();
    EXPECT_EQ((**conflict)["label"], "mine");
}

TEST(RecoveryMerge, DeletesNewRecordsAndUnreadableBodies) {
    const auto key = v2_key(7);
    Value base = wire_host("h1");
    Value theirs = base;
    theirs["label"] = "changed there";

    // The merge succeeds with an empty optional, so a caller must not take an absent record for an
    // error.
    auto deleted = merge_for_recovery("hosts", base, std::nullopt, theirs, key);
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_FALSE(deleted->has_value()) << "mine's delete wins over theirs' change";

    Value mine = base;
    mine["startup_command"] = "uptime";
    Value their_new = base;
    their_new["only_theirs"] = true;
    // Without a base nothing shows that mine removed a key, so one found only in theirs is kept.
    // Mine's body wins and comes out sealed for hosts/h1, although it went in as plaintext.
    auto created = merge_for_recovery("hosts", std::nullopt, mine, their_new, key);
    ASSERT_TRUE(created.has_value()) << created.error();
    ASSERT_TRUE(created->has_value());
    EXPECT_EQ((**created)["only_theirs"], true);
    EXPECT_EQ(opened(key, (**created)["startup_command"], "hosts", "h1", startup_path()), "uptime");

    // The body is the same "uptime" as in mine, but it is sealed under another key and cannot be
    // compared, so the whole merge is refused instead of letting mine win.
    Value foreign = base;
    foreign["startup_command"] = seal(v2_key(9, "vault-9"), "uptime", "hosts", "h1", startup_path());
    auto refused = merge_for_recovery("hosts", base, mine, foreign, key);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "COMMAND_BODY_UNAVAILABLE");

    // A host whose single startup command is not in its list cannot be merged without losing it.
    Value split = mine;
    // The list holds only "ls" while the single startup command copied from mine is "uptime", so
    // the two disagree.
    split["extra"] = Value{{"startup_commands", Value::array({Value{{"id", "c1"}, {"name", ""}, {"command", "ls"}}})}};
    auto scalar = merge_for_recovery("hosts", base, split, theirs, key);
    ASSERT_FALSE(scalar.has_value());
    EXPECT_EQ(scalar.error(), "COVERAGE_SCALAR_CONFLICT");
}

// Sealed values are bound to the record's id, so changing the id alone would leave every one of
// them unreadable. Each must be opened under h1 and sealed again under h2, at whatever depth it
// sits.
TEST(RecoveryMerge, RekeyingMovesEverySealedValueToTheNewId) {
    const auto key = v2_key(7);
    Value host = wire_host("h1");
    host["ssh_config"]["password"] =
        seal(key, "pw-1", "hosts", "h1", {vault::PathSegment::key("ssh_config"), vault::PathSegment::key("password")});
    host["ssh_config"]["private_key"] = seal(
        key, "KEY", "hosts", "h1", {vault::PathSegment::key("ssh_config"), vault::PathSegment::key("private_key")});
    host["startup_command"] = nullptr;
    host["extra"] =
        Value{{"startup_commands",
               Value::array(
                   {Value{{"id", "c1"}, {"name", "n"}, {"command", seal(key, "make", "hosts", "h1", list_path(0))}}})}};
    // notes is a text that itself contains JSON. The null segment stands between that text field
    // and the key inside its parsed content, so the inner value has a path of its own.
    const Path inner{vault::PathSegment::key("extra"), vault::PathSegment::key("notes"), vault::PathSegment::null(),
                     vault::PathSegment::key("secret")};
    host["extra"]["notes"] = json::compact(Value{{"secret", seal(key, "inner", "hosts", "h1", inner)}});

    auto forked = rekey_record("hosts", host, "h2", key);
    ASSERT_TRUE(forked.has_value()) << forked.error();
    const Value& r = *forked;
    EXPECT_EQ(r["id"], "h2");
    const Path pw{vault::PathSegment::key("ssh_config"), vault::PathSegment::key("password")};
    EXPECT_EQ(opened(key, r["ssh_config"]["password"], "hosts", "h2", pw), "pw-1");
    // Failing under the old id proves that the value was sealed anew and not just copied along.
    EXPECT_EQ(opened(key, r["ssh_config"]["password"], "hosts", "h1", pw), "<Decryption failed>");
    EXPECT_EQ(opened(key, r["extra"]["startup_commands"][0]["command"], "hosts", "h2", list_path(0)), "make");
    EXPECT_EQ(opened(key, r["extra"]["startup_commands"][0]["command"], "hosts", "h1", list_path(0)),
              "<Decryption failed>");
    // The text must still be strict JSON after the value inside it was replaced; only then can the
    // inner secret be reached and opened under h2.
    auto notes = json::parse_strict(r["extra"]["notes"].get<std::string>());
    ASSERT_TRUE(notes.has_value());
    EXPECT_EQ(opened(key, (*notes)["secret"], "hosts", "h2", inner), "inner");

    Value broken = host;
    // The text carries a sealed marker but does not parse as JSON, so the value in it cannot be
    // moved to the new id. The whole record is refused, since passing the text on would leave a
    // body that no longer opens.
    broken["extra"]["notes"] = std::string("not json vault:v2:AAAA");
    auto refused = rekey_record("hosts", broken, "h2", key);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "COMMAND_BODY_UNAVAILABLE");
    // A record without an id has nothing to be moved from, which is a fault of shape and not of a
    // body.
    Value no_id = host;
    no_id.erase("id");
    EXPECT_EQ(rekey_record("hosts", no_id, "h2", key).error(), "COVERAGE_INVALID_SHAPE");
}

}  // namespace
}  // namespace orv::testing
