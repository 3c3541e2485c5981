#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "env/env.hpp"
#include "services/vault/vault_service.hpp"
#include "support/log_capture.hpp"
#include "unit/registry/registry_fixture.hpp"

namespace orv::testing {
namespace {

// Builds a complete host that hosts_create accepts, so a test can spoil or add one key and know
// that key caused the outcome. The port appears twice, outside and inside sshConfig, and the two
// are checked separately.
json::Value host_arg(const std::string& id, const std::string& label = "web") {
    return json::Value{{"id", id},
                       {"label", label},
                       {"address", "10.0.0.1"},
                       {"port", 22},
                       {"createdAt", 100},
                       {"updatedAt", 200},
                       {"sshConfig", json::Value{{"port", 22}, {"username", "root"}, {"password", "pw"}}}};
}

class HostCommands : public RegistryApp {};

TEST_F(HostCommands, CreateListUpdateDeleteRoundTrip) {
    LogCapture logs;
    auto h = host_arg("h1");
    h["startupCommand"] = "uptime";
    h["tags"] = json::Value::array({"prod"});
    ASSERT_TRUE(call("hosts_create", {{"host", h}}).has_value());
    // A sync_status of 1 marks the row as still waiting for its push. The epoch reads 2 after this
    // single create, so it does not count one per command.
    EXPECT_EQ(sql("SELECT sync_status FROM hosts WHERE id='h1'"), "1");
    EXPECT_EQ(setting("coverage_edit_epoch"), "2");
    EXPECT_TRUE(logs.contains("INFO [DB] hosts_create id:h1 label:web address:10.0.0.1:22"));
    // A plaintext password never leaves the device while no vault key can seal it: logged, the row stays pending.
    pushes_done();
    EXPECT_TRUE(logs.contains(
        "WARN [DB] cloud push failed op:host_create:h1 error:Vault is locked - cannot sync sensitive data"));

    auto list = call("hosts_get_all");
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 1u);
    const auto& got = (*list)[0];
    EXPECT_EQ(got["id"], "h1");
    EXPECT_EQ(got["startupCommand"], "uptime");
    EXPECT_EQ(got["tags"], json::Value::array({"prod"}));
    EXPECT_EQ(got["sshConfig"]["password"], "pw");
    EXPECT_EQ(got["syncStatus"], 1);
    // The entry is keyed by the JSON text of the body's path, spelled startup_command here
    // although the host's own key is startupCommand.
    EXPECT_EQ(got["commandBodies"][R"(["startup_command"])"]["state"], "Plaintext");

    // An update replaces the record instead of merging into it: this host carries no
    // startupCommand, so the earlier "uptime" must come back as null.
    auto renamed = host_arg("h1", "renamed");
    ASSERT_TRUE(call("hosts_update", {{"id", "h1"}, {"host", renamed}}).has_value());
    list = call("hosts_get_all");
    EXPECT_EQ((*list)[0]["label"], "renamed");
    EXPECT_EQ((*list)[0]["startupCommand"], nullptr);

    // Deleting keeps the row and moves sync_status from 1 to 2. The list therefore comes back
    // empty while the row can still be read by SQL.
    ASSERT_TRUE(call("hosts_delete", {{"id", "h1"}}).has_value());
    EXPECT_EQ(call("hosts_get_all")->size(), 0u);
    EXPECT_EQ(sql("SELECT sync_status FROM hosts WHERE id='h1'"), "2");
}

TEST_F(HostCommands, UpdateWithAnotherIdIsRefusedBeforeAnyEdit) {
    LogCapture logs;
    // The id argument says h1 and the host says h2. No row exists for either, so the refusal comes
    // from comparing the arguments and not from a lookup.
    auto r = call("hosts_update", {{"id", "h1"}, {"host", host_arg("h2")}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Host ID mismatch");
    EXPECT_EQ(setting("coverage_edit_epoch"), "<none>");
    EXPECT_TRUE(logs.contains("INFO [DB] hosts_update id:h1 label:web"));
    // Only the opening line may appear under [DB]; its label is taken from the host argument. A
    // second line would mean the command went further than the id check.
    EXPECT_EQ(logs.count("[DB]"), 1u);
}

TEST_F(HostCommands, EditsOfUnknownIdsSucceed) {
    // The update finds no row and still succeeds, but it must not insert one. The count of 0 below
    // is what tells a plain update from an upsert.
    EXPECT_TRUE(call("hosts_update", {{"id", "nope"}, {"host", host_arg("nope")}}).has_value());
    EXPECT_TRUE(call("hosts_delete", {{"id", "nope"}}).has_value());
    EXPECT_EQ(sql("SELECT count(*) FROM hosts"), "0");
}

TEST_F(HostCommands, DuplicateCreateIsRefusedWithTheConstraintText) {
    ASSERT_TRUE(call("hosts_create", {{"host", host_arg("h1")}}).has_value());
    // Capture starts after the first create, so the warning can only belong to the duplicate.
    LogCapture logs;
    auto r = call("hosts_create", {{"host", host_arg("h1")}});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("UNIQUE constraint failed"), std::string::npos) << r.error();
    EXPECT_TRUE(logs.contains("WARN [DB] hosts_create failed id:h1 error:"));
}

TEST_F(HostCommands, MalformedArgumentsAreRefusedByTheCommandLayer) {
    auto missing = call("hosts_create");
    EXPECT_EQ(missing.error(),
              "invalid args `host` for command `hosts_create`: command hosts_create missing required key host");
    auto h = host_arg("h1");
    // 22.0 has no fractional part but is still a floating point value in JSON, and the integer
    // argument does not accept it.
    h["port"] = 22.0;
    auto bad = call("hosts_create", {{"host", h}});
    EXPECT_EQ(bad.error(),
              "invalid args `host` for command `hosts_create`: invalid type: floating point `22.0`, expected i32");
    EXPECT_EQ(sql("SELECT count(*) FROM hosts"), "0");
}

// Values that could never connect are refused by both edits before anything is stored or recorded.
TEST_F(HostCommands, UnusableAddressOrPortIsRefusedBeforeAnyEdit) {
    // One spoiled host: the outer key to overwrite, the value to put there, and the exact error
    // both commands must give.
    struct Case {
        const char* key;
        json::Value value;
        std::string error;
    };
    const std::vector<Case> cases{
        {"address", "", "Host address must not be empty"},
        {"address", " \t ", "Host address must not be empty"},
        {"port", 0, "Port must be an integer between 1 and 65535 (got 0)"},
        {"port", 99999, "Port must be an integer between 1 and 65535 (got 99999)"},
        {"port", -1, "Port must be an integer between 1 and 65535 (got -1)"},
    };
    // Turns a success into the text "<saved>", so a value that slips through shows up as a
    // readable mismatch and error() is never read from a successful result.
    auto refusal = [&](const char* cmd, json::Value args) {
        auto r = call(cmd, std::move(args));
        return r ? std::string("<saved>") : r.error();
    };
    for (const auto& c : cases) {
        auto h = host_arg("h1");
        h[c.key] = c.value;
        EXPECT_EQ(refusal("hosts_create", {{"host", h}}), c.error) << c.key << "=" << c.value.dump();
        // The id argument matches the host's id, which keeps the id mismatch check from answering
        // before the address and port checks.
        EXPECT_EQ(refusal("hosts_update", {{"id", "h1"}, {"host", h}}), c.error) << c.key << "=" << c.value.dump();
    }
    auto inner = host_arg("h1");
    // The outer port stays at 22, so only the check on the port inside sshConfig can produce this
    // error.
    inner["sshConfig"]["port"] = 70000;
    EXPECT_EQ(refusal("hosts_create", {{"host", inner}}), "Port must be an integer between 1 and 65535 (got 70000)");
    EXPECT_EQ(sql("SELECT count(*) FROM hosts"), "0");
    EXPECT_EQ(setting("coverage_edit_epoch"), "<none>");

    // 65535 is the highest port allowed, and it is accepted in both places. Reusing h1 also shows
    // that the refused attempts left no row behind to collide with.
    auto edge = host_arg("h1");
    edge["port"] = 65535;
    edge["sshConfig"]["port"] = 65535;
    EXPECT_TRUE(call("hosts_create", {{"host", edge}}).has_value());
}

// Five hosts are stored and two are listed. p1 is hidden by hostType and p2 by the same text in
// extra.host_type, while p3 stays because its host_type is the boolean true and not that text. Of
// the states set below, 3 stays visible and 4 is hidden.
TEST_F(HostCommands, ListLeavesOutPlatformRecordsAndHiddenStates) {
    auto platform = host_arg("p1");
    platform["hostType"] = "orvantix-platform";
    auto marked = host_arg("p2");
    marked["extra"] = json::Value{{"host_type", "orvantix-platform"}};
    auto flag = host_arg("p3");
    flag["extra"] = json::Value{{"host_type", true}};
    for (const auto& h : {platform, marked, flag, host_arg("h3"), host_arg("h4")})
        ASSERT_TRUE(call("hosts_create", {{"host", h}}).has_value());
    exec_sql(db(), "UPDATE hosts SET sync_status=3 WHERE id='h3'; UPDATE hosts SET sync_status=4 WHERE id='h4'");
    LogCapture logs;
    auto list = call("hosts_get_all");
    ASSERT_TRUE(list.has_value());
    std::set<std::string> ids;
    for (const auto& h : *list) ids.insert(h["id"]);
    EXPECT_EQ(ids, (std::set<std::string>{"p3", "h3"}));
    // The logged number covers p1 and p2 only; h4 is left out because of its state and is not
    // counted as a platform record.
    EXPECT_TRUE(logs.contains("DEBUG [DB] hosts_get_all hidden_platform_records:2"));
    // Hiding happens on reading, so all five rows are still stored.
    EXPECT_EQ(sql("SELECT count(*) FROM hosts"), "5");
}

TEST_F(HostCommands, BadStartupListFailsTheListAsAWhole) {
    ASSERT_TRUE(call("hosts_create", {{"host", host_arg("h1")}}).has_value());
    // startup_commands holds a string where a list belongs. Unlike a row that cannot be read, this
    // shape is not skipped: the healthy h2 is withheld too, and the caller gets the error in place
    // of a shortened list.
    exec_sql(db(), R"(UPDATE hosts SET extra='{"startup_commands":"echo"}' WHERE id='h1')");
    ASSERT_TRUE(call("hosts_create", {{"host", host_arg("h2")}}).has_value());
    EXPECT_EQ(call("hosts_get_all").error(), "COVERAGE_INVALID_SHAPE");
}

TEST_F(HostCommands, UnreadableRowIsSkippedWithAWarning) {
    ASSERT_TRUE(call("hosts_create", {{"host", host_arg("h1")}}).has_value());
    ASSERT_TRUE(call("hosts_create", {{"host", host_arg("h2")}}).has_value());
    // SQLite can keep text in a column meant for numbers, so the row exists but its port cannot be
    // read as an integer. Just this row drops out of the list, with a warning.
    exec_sql(db(), "UPDATE hosts SET port='twenty-two' WHERE id='h1'");
    LogCapture logs;
    auto list = call("hosts_get_all");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["id"], "h2");
    EXPECT_TRUE(logs.contains("WARN [DB] skipped unreadable host row"));
}

// A row is purged when its id starts with "mesh-" in either case but its host type is not the mesh
// one. MESH-abc meets both conditions, mesh-def has the right type, and "other" lacks the prefix,
// so the count is 1.
TEST_F(HostCommands, PurgeRetiresStaleMeshRows) {
    auto stale = host_arg("MESH-abc");
    auto real = host_arg("mesh-def");
    real["hostType"] = "orvantix-mesh";
    for (const auto& h : {stale, real, host_arg("other")}) ASSERT_TRUE(call("hosts_create", {{"host", h}}).has_value());
    LogCapture logs;
    auto r = call("hosts_purge_invalid_mesh_rows");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 1);
    EXPECT_TRUE(logs.contains(R"(WARN [DB] hosts_purge_invalid_mesh_rows purging count:1 ids:["MESH-abc"])"));
    pushes_done();
    EXPECT_TRUE(logs.contains("op:mesh_purge:MESH-abc"));
    EXPECT_EQ(sql("SELECT sync_status FROM hosts WHERE id='MESH-abc'"), "2");
    // The purged row is still stored with status 2, and a second run must not pick it up again.
    EXPECT_EQ(*call("hosts_purge_invalid_mesh_rows"), 0);
}

TEST_F(HostCommands, NewHostWithASealedStartupCommandIsRefused) {
    auto h = host_arg("h1");
    // The text has the form of an already sealed body. A new host may not bring one in, and the
    // refusal leaves no row.
    h["startupCommand"] = "vault:v2:abc";
    EXPECT_EQ(call("hosts_create", {{"host", h}}).error(), "COMMAND_BODY_UNAVAILABLE");
    EXPECT_EQ(sql("SELECT count(*) FROM hosts"), "0");
}

TEST_F(HostCommands, CoveredSaveWithoutVaultKeepsAPlainHostButRefusesBodies) {
    // The coverage file sits beside the database, under the database's path plus a suffix. Once it
    // marks command bodies as covered, a body needs sealing before it is stored, and there is no
    // vault here to do it.
    write_file(db().path() + ".vault-coverage", R"({"revision":1,"enabled":["commands-e2ee-1"],"state":"active"})");
    // This host has a plaintext password but no startup command, so the coverage of command bodies
    // does not stop it. Adding "top" below is enough to have the save refused.
    EXPECT_TRUE(call("hosts_create", {{"host", host_arg("h1")}}).has_value());
    auto h = host_arg("h2");
    h["startupCommand"] = "top";
    EXPECT_EQ(call("hosts_create", {{"host", h}}).error(), "COMMAND_BODY_UNAVAILABLE");
}

TEST_F(HostCommands, RenamingOwnMeshHostUpdatesTheDisplayLabel) {
    auto state_dir = dir_.path() / "mesh-state";
    std::filesystem::create_directories(state_dir);
    // The trailing newline is part of the setup: the stored id must still match "mesh-self" when
    // the host is updated.
    write_file(state_dir / "host_id", "mesh-self\n");
    auto self = host_arg("mesh-self", "old");
    self["hostType"] = "orvantix-mesh";
    auto peer = host_arg("mesh-peer", "peer");
    peer["hostType"] = "orvantix-mesh";
    ASSERT_TRUE(call("hosts_create", {{"host", self}}).has_value());
    ASSERT_TRUE(call("hosts_create", {{"host", peer}}).has_value());
    // The label is trimmed before it is written to display_label, so "  My laptop " becomes "My
    // laptop".
    self["label"] = "  My laptop ";
    ASSERT_TRUE(call("hosts_update", {{"id", "mesh-self"}, {"host", self}}).has_value());
    EXPECT_EQ(read_file(state_dir / "display_label"), "My laptop");
    // Only the host named in host_id may change the display label. The peer has the same host
    // type, so type alone must not be enough.
    peer["label"] = "renamed peer";
    ASSERT_TRUE(call("hosts_update", {{"id", "mesh-peer"}, {"host", peer}}).has_value());
    EXPECT_EQ(read_file(state_dir / "display_label"), "My laptop");
}

TEST_F(HostCommands, WithoutMeshStateTheLabelStepIsSkipped) {
    LogCapture logs;
    auto self = host_arg("mesh-self");
    self["hostType"] = "orvantix-mesh";
    // The host was never created, yet the update succeeds and reaches the label step. Without a
    // host_id file that step stops there and must not create the state directory as a side effect.
    ASSERT_TRUE(call("hosts_update", {{"id", "mesh-self"}, {"host", self}}).has_value());
    EXPECT_TRUE(logs.contains("DEBUG [Mesh] maybe_sync_self_display_label skipped reason:no_host_id"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "mesh-state"));
}

// ---- groups, identities, snippets ----

class RegistryCommands : public RegistryApp {};

TEST_F(RegistryCommands, GroupsRoundTripAndQueueTheirEdits) {
    json::Value g{{"id", "g1"}, {"label", "Prod"}, {"color", "red"}, {"createdAt", 1}, {"updatedAt", 2}};
    ASSERT_TRUE(call("groups_create", {{"group", g}}).has_value());
    // The creation is recorded as a local edit before the row exists (a pull under way keeps it) and again when
    // its push is queued.
    EXPECT_EQ(setting("coverage_edit_epoch"), "3");
    EXPECT_NE(setting("coverage_entity_pending:group:g1").find(R"("action":"upsert")"), std::string::npos);
    auto list = call("groups_get_all");
    ASSERT_TRUE(list.has_value());
    // Optional fields that were not given, parentId and icon, come back as explicit nulls and are
    // not left out.
    EXPECT_EQ(*list, json::Value::array({json::Value{{"id", "g1"},
                                                     {"label", "Prod"},
                                                     {"parentId", nullptr},
                                                     {"color", "red"},
                                                     {"icon", nullptr},
                                                     {"createdAt", 1},
                                                     {"updatedAt", 2}}}));

    LogCapture logs;
    // Groups do not upsert: a second create with the same id fails. The epoch still goes from 3 to
    // 5 below, so a refused insert does not leave the edit counter untouched.
    auto dup = call("groups_create", {{"group", g}});
    ASSERT_FALSE(dup.has_value());
    EXPECT_TRUE(logs.contains("INFO [DB] groups_create id:g1 label:Prod"));
    EXPECT_TRUE(logs.contains("WARN [DB] groups_create failed id:g1 error:"));
    EXPECT_EQ(setting("coverage_edit_epoch"), "5");

    ASSERT_TRUE(call("hosts_create", {{"host",
                                       [] {
                                           auto h = host_arg("h1");
                                           h["groupId"] = "g1";
                                           return h;
                                       }()}})
                    .has_value());
    // Deleting the group also clears the reference in its host, shown as "<null>". The pending
    // entry uses the same key as the earlier upsert, so the delete takes its place instead of
    // being queued beside it.
    ASSERT_TRUE(call("groups_delete", {{"id", "g1"}}).has_value());
    EXPECT_EQ(call("groups_get_all")->size(), 0u);
    EXPECT_EQ(setting("coverage_entity_pending:group:g1"), R"({"action":"delete","type":"group","id":"g1"})");
    EXPECT_EQ(sql("SELECT group_id FROM hosts WHERE id='h1'"), "<null>");
}

// The shared list / create / delete path keeps each family's own log lines, in order.
TEST_F(RegistryCommands, RecordFamiliesLogEachStepOfTheirCommands) {
    // The plural begins the command names and log lines; the singular names the argument and the
    // push operation.
    struct Case {
        std::string plural;
        std::string singular;
        json::Value record;
    };
    const Case cases[] = {
        {"groups", "group", json::Value{{"id", "x1"}, {"label", "L"}, {"createdAt", 1}, {"updatedAt", 2}}},
        {"identities", "identity",
         json::Value{{"id", "x1"}, {"label", "L"}, {"username", "u"}, {"createdAt", 1}, {"updatedAt", 2}}},
        {"snippets", "snippet",
         json::Value{{"id", "x1"}, {"label", "L"}, {"command", "ls"}, {"createdAt", 1}, {"updatedAt", 2}}},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        ASSERT_TRUE(call(c.plural + "_create", {{c.singular, c.record}}).has_value()) << c.plural;
        ASSERT_TRUE(call(c.plural + "_get_all").has_value()) << c.plural;
        ASSERT_TRUE(call(c.plural + "_delete", {{"id", "x1"}}).has_value()) << c.plural;
        // Keeps only lines such as "[DB] groups_...". Push lines go under [DB] too but have other
        // wording, so they cannot disturb the exact comparison whenever they arrive.
        std::vector<std::string> own;
        for (const auto& line : logs.lines())
            if (line.find("[DB] " + c.plural + "_") != std::string::npos) own.push_back(line);
        const std::string p = "INFO [DB] " + c.plural;
        // Comparing whole lists checks order and rules out extra lines as well. The list command
        // runs between create and delete, hence count:1.
        EXPECT_EQ(own,
                  (std::vector<std::string>{p + "_create id:x1 label:L", p + "_create ok id:x1", p + "_get_all",
                                            p + "_get_all ok count:1", p + "_delete id:x1", p + "_delete ok id:x1"}));
        pushes_done();
        EXPECT_TRUE(logs.contains("op:" + c.singular + "_delete:x1")) << c.plural;
    }
}

TEST_F(RegistryCommands, IdentitiesKeepCredentialsAsGiven) {
    // The password looks sealed but is handed back exactly as given, although no key is available.
    // Identities differ here from startup commands, where the same text is refused.
    json::Value i{{"id", "i1"},     {"label", "deploy"}, {"username", "ci"}, {"password", "vault:v2:abc"},
                  {"createdAt", 1}, {"updatedAt", 2}};
    ASSERT_TRUE(call("identities_create", {{"identity", i}}).has_value());
    auto list = call("identities_get_all");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)[0]["password"], "vault:v2:abc");
    EXPECT_EQ((*list)[0]["privateKey"], nullptr);
    ASSERT_TRUE(call("identities_delete", {{"id", "i1"}}).has_value());
    EXPECT_EQ(call("identities_get_all")->size(), 0u);
    EXPECT_EQ(setting("coverage_entity_pending:identity:i1"), R"({"action":"delete","type":"identity","id":"i1"})");
}

TEST_F(RegistryCommands, SnippetsUpsertKeepCreationTimeAndQueueDeletes) {
    json::Value s{{"id", "s1"}, {"label", "disk"}, {"command", "df -h"}, {"createdAt", 1}, {"updatedAt", 2}};
    ASSERT_TRUE(call("snippets_create", {{"snippet", s}}).has_value());
    s["label"] = "disk usage";
    // A second create with the same id updates the snippet. The new createdAt of 99 must be
    // ignored in favour of the stored 1, while the label and target hosts are replaced.
    s["createdAt"] = 99;
    s["updatedAt"] = 3;
    s["targetHosts"] = json::Value::array({"h1"});
    ASSERT_TRUE(call("snippets_create", {{"snippet", s}}).has_value());
    auto list = call("snippets_get_all");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["label"], "disk usage");
    EXPECT_EQ((*list)[0]["createdAt"], 1);
    EXPECT_EQ((*list)[0]["targetHosts"], json::Value::array({"h1"}));
    EXPECT_EQ((*list)[0]["commandBodies"][R"(["command"])"]["state"], "Plaintext");
    EXPECT_NE(setting("coverage_snippet_pending:s1"), "<none>");

    ASSERT_TRUE(call("snippets_delete", {{"id", "s1"}}).has_value());
    EXPECT_EQ(call("snippets_get_all")->size(), 0u);
    EXPECT_EQ(setting("coverage_snippet_pending:s1"), "null");
    ASSERT_TRUE(call("snippets_delete", {{"id", "never"}}).has_value());
    EXPECT_EQ(setting("coverage_snippet_pending:never"), "null");
}

TEST_F(RegistryCommands, SealedSnippetListsAsLockedWithoutAKey) {
    // The body is sealed with a key that only this test holds, so the app can list the snippet but
    // not open it.
    auto key = v2_key(30);
    exec_sql(db(), "INSERT INTO snippets(id,label,command,target_host_ids,created_at,updated_at) VALUES('s1','x','" +
                       seal(key, "secret", "snippets", "s1", snippet_path()) + "','[]',1,2)");
    auto list = call("snippets_get_all");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)[0]["command"], "vault:unavailable");
    EXPECT_EQ((*list)[0]["commandBodies"][R"(["command"])"]["state"], "Locked");
    // Searches the whole answer and not just the command field, so the plaintext may not surface
    // anywhere else in it.
    EXPECT_EQ(list->dump().find("secret"), std::string::npos);
}

// A snippet edit must wait while the rotation gate is held, store nothing in the meantime, and
// finish once the gate is released.
TEST_F(RegistryCommands, EditsWaitForTheRotationGate) {
    auto held = rt::block_on(app_.state->sync->rotation_gate().lock());
    ASSERT_TRUE(held);
    // A promise cannot be copied. Sharing it keeps the callback copyable and keeps the promise
    // alive until the late answer arrives.
    auto done = std::make_shared<std::promise<Result<json::Value>>>();
    json::Value s{{"id", "s1"}, {"label", "x"}, {"command", "ls"}, {"createdAt", 1}, {"updatedAt", 2}};
    // The handler is invoked directly because call() hands back the answer itself and would have
    // to wait for it, while the gate is released only further down.
    commands::invoke_handler(table_, app_,
                             commands::Invocation{"snippets_create", json::Value{{"snippet", s}},
                                                  [done](Result<json::Value> r) { done->set_value(std::move(r)); }});
    auto answer = done->get_future();
    // The timeout is the expected result: an answer within 150 ms would mean the edit went past
    // the gate. The empty table confirms that nothing was stored early.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    EXPECT_EQ(sql("SELECT count(*) FROM snippets"), "0");
    // Group edits do not take the gate.
    EXPECT_TRUE(
        call("groups_create", {{"group", json::Value{{"id", "g"}, {"label", "g"}, {"createdAt", 1}, {"updatedAt", 2}}}})
            .has_value());
    held.release();
    // The wait is bounded, so an edit that never resumes fails the test and does not hang it.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(answer.get().has_value());
    EXPECT_EQ(sql("SELECT count(*) FROM snippets"), "1");
}

// ---- with a real vault ----

TEST_F(RegistryCommands, LockedVaultDefersTheHostListAndOpensSealedValuesWhenUnlocked) {
    auto created = app_.state->vault->create("correct horse battery staple", 15);
    ASSERT_TRUE(created.has_value()) << created.error();
    // The context names the table, the row and the path of the field being sealed. It has to
    // describe the place where the value ends up, here the password of host h1, with ssh_config in
    // its stored spelling.
    vault::FieldContext pw{"hosts", "h1", {vault::PathSegment::key("ssh_config"), vault::PathSegment::key("password")}};
    auto sealed_pw = app_.state->vault->seal_field("hunter2", pw);
    ASSERT_TRUE(sealed_pw.has_value()) << sealed_pw.error();
    auto h = host_arg("h1");
    h["sshConfig"]["password"] = *sealed_pw;
    ASSERT_TRUE(call("hosts_create", {{"host", h}}).has_value());
    auto open = call("hosts_get_all");
    ASSERT_TRUE(open.has_value()) << open.error();
    // The host was saved with the sealed text, so reading "hunter2" shows that the list opens it
    // while the vault is unlocked.
    EXPECT_EQ((*open)[0]["sshConfig"]["password"], "hunter2");

    ASSERT_TRUE(app_.state->vault->lock().has_value());
    LogCapture logs;
    auto locked = call("hosts_get_all");
    ASSERT_FALSE(locked.has_value());
    // With the vault locked the database cannot be read and its own error reaches the caller. For
    // the list this is an expected state, so it is logged as deferred and not as a warning.
    EXPECT_EQ(locked.error(), "file is not a database");
    EXPECT_TRUE(logs.contains("INFO [DB] hosts_get_all deferred reason:vault_locked"));
    EXPECT_FALSE(logs.contains("WARN [DB] hosts_get_all error"));
    // The edits fail with the database's text and store nothing.
    EXPECT_EQ(call("hosts_create", {{"host", host_arg("h2")}}).error(), "file is not a database");
}

// ---- settings and recents ----

class SettingsCommands : public RegistryApp {};

TEST_F(SettingsCommands, NativeOnlyKeysNeverPassThrough) {
    // Only the lowercase prefix "coverage_", underscore included, makes a key native-only.
    // "coverage" lacks the underscore and "Coverage_x" differs in case, so both are ordinary
    // settings.
    exec_sql(db(),
             "INSERT INTO settings(key,value) VALUES('theme','dark'),('coverage_edit_epoch','4'),"
             "('coverage','plain'),('Coverage_x','upper')");
    auto all = call("settings_get_all");
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, (json::Value{{"theme", "dark"}, {"coverage", "plain"}, {"Coverage_x", "upper"}}));
    LogCapture logs;
    EXPECT_EQ(call("settings_get", {{"key", "coverage_edit_epoch"}}).error(), "Native-only setting");
    EXPECT_TRUE(logs.contains("INFO [Settings] settings_get key:coverage_edit_epoch"));
    EXPECT_EQ(*call("settings_get", {{"key", "coverage"}}), "plain");
    EXPECT_EQ(*call("settings_get", {{"key", "Coverage_x"}}), "upper");
    // A key that does not exist is answered with null and is not an error.
    EXPECT_EQ(*call("settings_get", {{"key", "missing"}}), nullptr);
}

TEST_F(SettingsCommands, SetNeedsAnAccountAndRecordsAnEdit) {
    // Without an account the write is refused before the value or the edit is stored. After
    // signing in, the native-only check must likewise come before the epoch moves.
    EXPECT_EQ(call("settings_set", {{"key", "theme"}, {"value", "dark"}}).error(), "Not authenticated");
    EXPECT_EQ(setting("theme"), "<none>");
    EXPECT_EQ(setting("coverage_edit_epoch"), "<none>");
    sign_in();
    EXPECT_EQ(call("settings_set", {{"key", "coverage_fresh_pull"}, {"value", "true"}}).error(), "Native-only setting");
    EXPECT_EQ(setting("coverage_edit_epoch"), "<none>");
    LogCapture logs;
    ASSERT_TRUE(call("settings_set", {{"key", "theme"}, {"value", ""}}).has_value());
    EXPECT_EQ(setting("theme"), "");
    EXPECT_EQ(setting("coverage_edit_epoch"), "1");
    // A successful write also leaves coverage_fresh_pull at "false", a key the caller is not
    // allowed to set.
    EXPECT_EQ(setting("coverage_fresh_pull"), "false");
    EXPECT_TRUE(logs.contains("INFO [Settings] settings_set key:theme value_len:0"));
}

TEST_F(SettingsCommands, UpdateChannelTakesEffectAtOnce) {
    sign_in();
    // The setting keeps the text as given, while the channel in effect is trimmed and lowercased:
    // "  BETA " acts as "beta".
    ASSERT_TRUE(call("settings_set", {{"key", "update_channel"}, {"value", "  BETA "}}).has_value());
    EXPECT_EQ(setting("update_channel"), "  BETA ");
    EXPECT_EQ(env::current_update_channel(), "beta");
    // An unknown channel is stored, but the one in effect stays "beta".
    ASSERT_TRUE(call("settings_set", {{"key", "update_channel"}, {"value", "nightly"}}).has_value());
    EXPECT_EQ(setting("update_channel"), "nightly");
    EXPECT_EQ(env::current_update_channel(), "beta");
    // Keys are case-sensitive, so this writes a different setting and "stable" has no effect. An
    // empty value under the real key then puts the channel back to "auto".
    ASSERT_TRUE(call("settings_set", {{"key", "Update_Channel"}, {"value", "stable"}}).has_value());
    EXPECT_EQ(env::current_update_channel(), "beta");
    ASSERT_TRUE(call("settings_set", {{"key", "update_channel"}, {"value", ""}}).has_value());
    EXPECT_EQ(env::current_update_channel(), "auto");
}

// Builds a closed tab; closed_at decides its place in the recents and which entry is dropped.
json::Value tab(const std::string& id, std::int64_t closed_at, const std::string& label = "t") {
    return json::Value{{"id", id}, {"type", "ssh"}, {"label", label}, {"closedAt", closed_at}};
}

TEST_F(SettingsCommands, RecentsKeepTheTwentyNewestInOrder) {
    // Adding needs an account, while loading works without one and gives an empty array.
    EXPECT_EQ(call("recents_add", {{"tab", tab("t0", 0)}}).error(), "Not authenticated");
    EXPECT_EQ(*call("recents_load"), json::Value::array());
    sign_in();
    // The tabs close at 10, 20, up to 210. The limit of 20 pushes out t1, leaving t21 first and t2
    // last.
    for (int i = 1; i <= 21; ++i)
        ASSERT_TRUE(call("recents_add", {{"tab", tab("t" + std::to_string(i), i * 10)}}).has_value());
    auto list = call("recents_load");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 20u);
    EXPECT_EQ((*list)[0]["id"], "t21");
    EXPECT_EQ((*list)[19]["id"], "t2");

    // Older than every kept entry: stored and dropped again at once.
    ASSERT_TRUE(call("recents_add", {{"tab", tab("old", 1)}}).has_value());
    EXPECT_EQ(*call("recents_load"), *list);

    // The same id replaces the entry instead of adding one, so the count stays at 20. Keys the
    // command has no use for, such as extra, must survive storage.
    auto same = tab("t21", 210, "second");
    same["extra"] = 5;
    ASSERT_TRUE(call("recents_add", {{"tab", same}}).has_value());
    list = call("recents_load");
    EXPECT_EQ((*list)[0]["label"], "second");
    EXPECT_EQ((*list)[0]["extra"], 5);
    EXPECT_EQ(list->size(), 20u);
    // Changes to recents are not local edits in the sense of the epoch, unlike settings_set.
    EXPECT_EQ(setting("coverage_edit_epoch"), "<none>");

    ASSERT_TRUE(call("recents_remove", {{"id", "t21"}}).has_value());
    // Removing an unknown id succeeds and changes nothing, so only t21 is gone and 19 entries
    // remain.
    ASSERT_TRUE(call("recents_remove", {{"id", "nope"}}).has_value());
    EXPECT_EQ(call("recents_load")->size(), 19u);
    ASSERT_TRUE(call("recents_clear").has_value());
    EXPECT_EQ(*call("recents_load"), json::Value::array());
}

// An unnamed tab (a failed attempt) is answered but not kept, so it never takes the place of a real entry.
TEST_F(SettingsCommands, RecentsSkipTabsWithoutAName) {
    sign_in();
    for (int i = 1; i <= 20; ++i)
        ASSERT_TRUE(call("recents_add", {{"tab", tab("t" + std::to_string(i), i * 10)}}).has_value());
    auto before = call("recents_load");
    ASSERT_TRUE(before.has_value());
    for (const char* label : {"", "   ", "\t\n"}) {
        // The label lengths 0, 3 and 2 give three distinct ids. A closing time of 1000 is newer
        // than t20's 200, so a blank tab that was kept would land at the front and push out t1.
        auto added =
            call("recents_add", {{"tab", tab(std::string("blank") + std::to_string(std::strlen(label)), 1000, label)}});
        ASSERT_TRUE(added.has_value()) << added.error();
        EXPECT_EQ(*added, nullptr);
    }
    EXPECT_EQ(*call("recents_load"), *before);
    // Trimming only decides whether a label is blank; the stored label keeps its spaces. This tab
    // does take a place, so the count stays at 20.
    ASSERT_TRUE(call("recents_add", {{"tab", tab("named", 1000, " web ")}}).has_value());
    auto after = call("recents_load");
    EXPECT_EQ((*after)[0]["id"], "named");
    EXPECT_EQ((*after)[0]["label"], " web ");
    EXPECT_EQ(after->size(), 20u);
}

}  // namespace
}  // namespace orv::testing
