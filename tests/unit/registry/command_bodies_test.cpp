#include <gtest/gtest.h>

#include "services/coverage/command_bodies.hpp"
#include "services/sync_wire/sync_wire_host.hpp"
#include "unit/registry/registry_fixture.hpp"

namespace orv::testing {
namespace {

using command_coverage::decode_command_bodies;
using command_coverage::merge_command_bodies;
using command_coverage::seal_host_commands;

json::Value wire(const Host& h) { return WireHost::from_host(h).to_value(); }

json::Value list_entry(std::string id, std::string command) {
    return json::Value{{"id", std::move(id)}, {"name", "n"}, {"command", std::move(command)}};
}

TEST(CommandBodies, DecodeGivesEachStateAndPlaceholder) {
    auto key = v2_key(1);
    auto other = v2_key(2);
    auto sealed = seal(key, "uptime", "hosts", "h1", startup_path());
    struct Case {
        std::string stored;
        const vault::VaultKey* key;
        std::string state;
        json::Value shown;
        json::Value plaintext;
    };
    const std::vector<Case> cases = {
        {"ls -la", nullptr, "Plaintext", "ls -la", "ls -la"},
        {"", nullptr, "Plaintext", "", ""},
        {sealed, &key, "Opened", "uptime", "uptime"},
        {sealed, nullptr, "Locked", "vault:unavailable", nullptr},
        {sealed, &other, "AuthenticationFailed", "vault:unavailable", nullptr},
        {" " + sealed, &key, "Unsupported", "vault:unavailable", nullptr},
        {"vault:v3:abc", &key, "Unsupported", "vault:unavailable", nullptr},
    };
    for (const auto& c : cases) {
        auto h = make_host("h1");
        h.startup_command = c.stored;
        auto out = decode_command_bodies("hosts", wire(h), c.key);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ((*out)["startup_command"], c.shown) << c.stored;
        const auto& body = (*out)["commandBodies"][R"(["startup_command"])"];
        EXPECT_EQ(body["raw"], c.stored);
        EXPECT_EQ(body["state"], c.state) << c.stored;
        EXPECT_EQ(body["plaintext"], c.plaintext) << c.stored;
    }
}

TEST(CommandBodies, SealedValueHoldingASealedValueIsUnsupported) {
    auto key = v2_key(1);
    auto inner = seal(key, "id", "snippets", "s1", snippet_path());
    auto outer = seal(key, inner, "snippets", "s1", snippet_path());
    auto out = decode_command_bodies("snippets", json::Value{{"id", "s1"}, {"command", outer}}, &key);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)["command"], "vault:unavailable");
    EXPECT_EQ((*out)["commandBodies"][R"(["command"])"]["state"], "Unsupported");
}

TEST(CommandBodies, StartupListBodiesOpenInPlaceAndOddElementsPassThrough) {
    auto key = v2_key(3);
    auto h = make_host("h2");
    h.extra["startup_commands"] =
        json::Value::array({list_entry("a", seal(key, "top", "hosts", "h2", list_path(0))), "bare text",
                            json::Value{{"id", "c"}}, json::Value{{"id", "d"}, {"command", 5}}});
    auto out = decode_command_bodies("hosts", wire(h), &key);
    ASSERT_TRUE(out.has_value()) << out.error();
    const auto& list = (*out)["extra"]["startup_commands"];
    EXPECT_EQ(list[0]["command"], "top");
    EXPECT_EQ(list[1], "bare text");
    EXPECT_EQ(list[2], (json::Value{{"id", "c"}}));
    EXPECT_EQ(list[3]["command"], 5);
    const auto& bodies = (*out)["commandBodies"];
    EXPECT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[R"(["extra","startup_commands",0,"command"])"]["state"], "Opened");
}

TEST(CommandBodies, ListThatIsNotAnArrayIsRefused) {
    auto h = make_host("h3");
    h.extra["startup_commands"] = "echo";
    auto out = decode_command_bodies("hosts", wire(h), nullptr);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "COVERAGE_INVALID_SHAPE");
    EXPECT_EQ(decode_command_bodies("hosts", json::Value{{"id", 5}}, nullptr).error(), "COVERAGE_INVALID_SHAPE");
}

TEST(OpenHostCommands, LockedHostKeepsEverythingButItsBodies) {
    auto key = v2_key(4);
    auto locked = make_host("h1");
    locked.startup_command = seal(key, "top", "hosts", "h1", startup_path());
    locked.ssh_config.password = "vault:v2:sealed-password";
    locked.credentials_locked = true;
    locked.sync_status = 1;
    auto plain = make_host("h2");
    plain.startup_command = "htop";
    auto bare = make_host("h3");

    auto out = open_host_commands({locked, plain, bare}, nullptr);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->size(), 3u);

    auto expected = host_json(locked);
    expected["startupCommand"] = "vault:unavailable";
    expected["commandBodies"] =
        json::Value{{R"(["startup_command"])",
                     json::Value{{"raw", *locked.startup_command}, {"state", "Locked"}, {"plaintext", nullptr}}}};
    EXPECT_EQ((*out)[0], expected);

    EXPECT_EQ((*out)[1]["startupCommand"], "htop");
    EXPECT_EQ((*out)[1]["commandBodies"][R"(["startup_command"])"]["state"], "Plaintext");
    // No wire defaults leak into the front-end form.
    EXPECT_EQ((*out)[2]["startupCommand"], nullptr);
    EXPECT_EQ((*out)[2]["notes"], nullptr);
    EXPECT_EQ((*out)[2]["os"], nullptr);
    EXPECT_EQ((*out)[2]["commandBodies"], json::Value::object());
    EXPECT_EQ((*out)[2]["extra"], json::Value::object());

    EXPECT_TRUE(open_host_commands({}, nullptr)->empty());
}

TEST(OpenHostCommands, OneBadListFailsTheWholeList) {
    auto good = make_host("h1");
    auto bad = make_host("h2");
    bad.extra["startup_commands"] = "not a list";
    auto out = open_host_commands({good, bad}, nullptr);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "COVERAGE_INVALID_SHAPE");
}

TEST(OpenSnippetCommands, OpensWithTheRightKeyOnly) {
    auto key = v2_key(5);
    Snippet s{"s1",         "disk", seal(key, "df -h", "snippets", "s1", snippet_path()),
              std::nullopt, "g",    std::nullopt,
              {"h1"},       1,      2};
    auto opened = open_snippet_commands({s}, &key);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)[0]["command"], "df -h");
    EXPECT_EQ((*opened)[0]["commandBodies"][R"(["command"])"]["state"], "Opened");
    EXPECT_EQ((*opened)[0]["targetHosts"], json::Value::array({"h1"}));
    EXPECT_EQ((*opened)[0]["description"], nullptr);

    auto wrong = v2_key(6);
    auto failed = open_snippet_commands({s}, &wrong);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)[0]["command"], "vault:unavailable");
    EXPECT_EQ((*failed)[0]["commandBodies"][R"(["command"])"]["state"], "AuthenticationFailed");
}

// ---- merge ----

TEST(MergeCommandBodies, PlaceholderOfALockedBodyGetsTheStoredTextBack) {
    auto key = v2_key(7);
    auto stored = make_host("h1");
    stored.startup_command = seal(key, "top", "hosts", "h1", startup_path());
    auto incoming = stored;
    incoming.label = "renamed";
    incoming.startup_command = "vault:unavailable";
    auto merged = merge_command_bodies("hosts", wire(stored), wire(incoming), nullptr);
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_EQ((*merged)["startup_command"], *stored.startup_command);
    EXPECT_EQ((*merged)["label"], "renamed");
}

TEST(MergeCommandBodies, LockedBodyCanBeNeitherRemovedNorChangedButCanOnceOpened) {
    auto key = v2_key(8);
    auto stored = make_host("h1");
    stored.startup_command = seal(key, "top", "hosts", "h1", startup_path());
    auto cleared = stored;
    cleared.startup_command.reset();
    auto changed = stored;
    changed.startup_command = "htop";

    EXPECT_EQ(merge_command_bodies("hosts", wire(stored), wire(cleared), nullptr).error(), "COMMAND_BODY_UNAVAILABLE");
    EXPECT_EQ(merge_command_bodies("hosts", wire(stored), wire(changed), nullptr).error(), "COMMAND_BODY_UNAVAILABLE");

    auto removed = merge_command_bodies("hosts", wire(stored), wire(cleared), &key);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_FALSE(removed->contains("startup_command"));
    auto edited = merge_command_bodies("hosts", wire(stored), wire(changed), &key);
    ASSERT_TRUE(edited.has_value());
    EXPECT_EQ((*edited)["startup_command"], "htop");
}

TEST(MergeCommandBodies, UntouchedOpenedBodyKeepsItsSealedForm) {
    auto key = v2_key(9);
    auto stored = make_host("h1");
    stored.startup_command = seal(key, "top", "hosts", "h1", startup_path());
    auto incoming = stored;
    incoming.startup_command = "top";  // what the front end was shown
    auto merged = merge_command_bodies("hosts", wire(stored), wire(incoming), &key);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ((*merged)["startup_command"], *stored.startup_command);
}

TEST(MergeCommandBodies, ReorderedListKeepsEachElementsSealedCommandAndExtraKeys) {
    auto key = v2_key(10);
    auto stored = make_host("h1");
    auto a = seal(key, "one", "hosts", "h1", list_path(0));
    auto b = seal(key, "two", "hosts", "h1", list_path(1));
    auto first = list_entry("a", a);
    first["pinned"] = true;
    stored.extra["startup_commands"] = json::Value::array({first, list_entry("b", b)});
    stored.extra["theme"] = "dark";

    auto incoming = stored;
    incoming.extra.clear();
    incoming.extra["startup_commands"] =
        json::Value::array({list_entry("b", "vault:unavailable"), list_entry("a", "vault:unavailable")});
    auto merged = merge_command_bodies("hosts", wire(stored), wire(incoming), nullptr);
    ASSERT_TRUE(merged.has_value()) << merged.error();
    const auto& list = (*merged)["extra"]["startup_commands"];
    EXPECT_EQ(list[0]["command"], b);
    EXPECT_EQ(list[1]["command"], a);
    EXPECT_EQ(list[1]["pinned"], true);
    EXPECT_EQ((*merged)["extra"]["theme"], "dark");
}

TEST(MergeCommandBodies, EmptyExtraKeepsTheStoredOneButAnEmptyListDropsIt) {
    auto key = v2_key(11);
    auto stored = make_host("h1");
    stored.extra["startup_commands"] =
        json::Value::array({list_entry("a", seal(key, "x", "hosts", "h1", list_path(0)))});
    auto no_extra = stored;
    no_extra.extra.clear();
    auto merged = merge_command_bodies("hosts", wire(stored), wire(no_extra), &key);
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_EQ((*merged)["extra"], wire(stored)["extra"]);

    auto empty_list = stored;
    empty_list.extra["startup_commands"] = json::Value::array();
    EXPECT_EQ(merge_command_bodies("hosts", wire(stored), wire(empty_list), nullptr).error(),
              "COMMAND_BODY_UNAVAILABLE");
    auto dropped = merge_command_bodies("hosts", wire(stored), wire(empty_list), &key);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ((*dropped)["extra"]["startup_commands"], json::Value::array());
}

// ---- sealing ----

TEST(SealHostCommands, PlaintextBodiesAreSealedUnderTheirPlaces) {
    auto key = v2_key(12);
    auto h = make_host("h1");
    h.startup_command = "uptime";
    auto sealed = seal_host_commands("hosts", wire(h), &key, true);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    const auto text = (*sealed)["startup_command"].get<std::string>();
    EXPECT_TRUE(text.starts_with("vault:v2:"));
    auto opened = decode_command_bodies("hosts", *sealed, &key);
    EXPECT_EQ((*opened)["startup_command"], "uptime");

    // Already sealed in the key's own form and opening: kept as is.
    auto again = seal_host_commands("hosts", *sealed, &key, true);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["startup_command"], text);
}

TEST(SealHostCommands, FoldsTheSingleCommandIntoAMatchingList) {
    auto key = v2_key(13);
    auto h = make_host("h1");
    h.startup_command = "top";
    h.extra["startup_commands"] = json::Value::array({list_entry("a", "top")});
    auto sealed = seal_host_commands("hosts", wire(h), &key, true);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    EXPECT_EQ((*sealed)["startup_command"], nullptr);
    EXPECT_TRUE((*sealed)["extra"]["startup_commands"][0]["command"].get<std::string>().starts_with("vault:v2:"));

    h.extra["startup_commands"] = json::Value::array({list_entry("a", "htop")});
    EXPECT_EQ(seal_host_commands("hosts", wire(h), &key, true).error(), "COVERAGE_SCALAR_CONFLICT");
}

TEST(SealHostCommands, RefusesBadShapesAndForeignSealsButNotWhenOff) {
    auto key = v2_key(14);
    struct Case {
        json::Value list;
        std::string error;
    };
    const std::vector<Case> cases = {
        {json::Value::array({json::Value{{"command", "a"}}}), "COVERAGE_INVALID_SHAPE"},
        {json::Value::array({list_entry("", "a")}), "COVERAGE_INVALID_SHAPE"},
        {json::Value::array({"bare"}), "COVERAGE_INVALID_SHAPE"},
        {json::Value::array({list_entry("a", "x"), list_entry("a", "y")}), "COVERAGE_DUPLICATE_ID"},
        {json::Value::array({json::Value{{"id", "a"}, {"command", 5}}}), "COVERAGE_INVALID_SHAPE"},
        {json::Value::array({list_entry("a", seal(v1_key(1), "x", "hosts", "h1", list_path(0)))}),
         "COMMAND_BODY_UNAVAILABLE"},
        {json::Value::array({list_entry("a", seal(key, "x", "hosts", "other", list_path(0)))}),
         "COMMAND_BODY_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        auto h = make_host("h1");
        h.extra["startup_commands"] = c.list;
        auto r = seal_host_commands("hosts", wire(h), &key, true);
        ASSERT_FALSE(r.has_value()) << c.list.dump();
        EXPECT_EQ(r.error(), c.error) << c.list.dump();
        auto off = seal_host_commands("hosts", wire(h), &key, false);
        ASSERT_TRUE(off.has_value());
        EXPECT_EQ(*off, wire(h));
    }
}

TEST(SealHostCommands, EmptyAndNullBodiesAreLeftAlone) {
    auto key = v2_key(15);
    auto h = make_host("h1");
    h.extra["startup_commands"] =
        json::Value::array({json::Value{{"id", "a"}, {"command", ""}}, json::Value{{"id", "b"}, {"command", nullptr}}});
    auto r = seal_host_commands("hosts", wire(h), &key, true);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["extra"]["startup_commands"][0]["command"], "");
    EXPECT_EQ((*r)["extra"]["startup_commands"][1]["command"], nullptr);
}

}  // namespace
}  // namespace orv::testing
