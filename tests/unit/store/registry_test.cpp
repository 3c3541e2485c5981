// Groups, identities, snippets, recents, workspaces and notes: their rows, list decoding and front-end forms.
#include "db_fixture.hpp"

namespace orv::testing {
namespace {

using json::Value;

Group group(const std::string& id) { return Group{id, "G " + id, std::nullopt, "#fff", std::nullopt, 1, 2}; }
Identity identity(const std::string& id) {
    return Identity{id, "I " + id, "root", "pw", std::nullopt, std::nullopt, 10, 20};
}
ClosedTab tab(const std::string& id, std::int64_t closed_at) {
    ClosedTab t;
    t.id = id;
    t.type = "ssh";
    t.label = "Tab " + id;
    t.closed_at = closed_at;
    return t;
}

class RegistryTest : public DbTest {};

TEST_F(RegistryTest, GroupWritesAlwaysMarkALocalEdit) {
    ASSERT_TRUE(db().insert_group(group("g1")));
    auto dup = db().insert_group(group("g1"));
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error(), "UNIQUE constraint failed: groups.id");
    EXPECT_EQ(epoch(), "2");
    ASSERT_TRUE(db().delete_group("missing"));
    EXPECT_EQ(epoch(), "3");
}

TEST_F(RegistryTest, SnippetDeleteIsALocalEditEvenForAnUnknownId) {
    exec_sql(db(), "INSERT INTO snippets(id,label,command,created_at,updated_at) VALUES('s1','S','ls',1,1)");
    ASSERT_TRUE(db().delete_snippet("s1"));
    ASSERT_TRUE(db().delete_snippet("s1"));
    EXPECT_TRUE(db().list_snippets()->empty());
    EXPECT_EQ(epoch(), "2");
}

TEST_F(RegistryTest, DeletingAGroupOrIdentityUnlinksRowsWithoutTouchingTheirSyncState) {
    ASSERT_TRUE(db().insert_group(group("g1")));
    ASSERT_TRUE(db().insert_identity(identity("i1")));
    exec_sql(db(), "INSERT INTO groups(id,label,parent_id,created_at,updated_at) VALUES('child','C','g1',1,1)");
    exec_sql(db(),
             "INSERT INTO hosts(id,label,address,group_id,identity_id,created_at,updated_at,sync_status) "
             "VALUES('h1','H','a','g1','i1',1,5,0)");
    exec_sql(db(),
             "INSERT INTO snippets(id,label,command,group_id,created_at,updated_at) VALUES('s1','S','ls','g1',1,1)");
    exec_sql(db(),
             "INSERT INTO closed_tabs(id,type,label,host_id,host_address,host_port,closed_at) "
             "VALUES('t1','ssh','T','h1','a',22,1)");
    ASSERT_TRUE(db().delete_group("g1"));
    ASSERT_TRUE(db().delete_identity("i1"));
    auto hosts = db().get_all_hosts();
    ASSERT_EQ(hosts->size(), 1u);
    EXPECT_FALSE(hosts->front().group_id.has_value());
    EXPECT_FALSE(hosts->front().identity_id.has_value());
    EXPECT_EQ(hosts->front().sync_status, 0);
    EXPECT_EQ(hosts->front().updated_at, 5);
    EXPECT_FALSE(db().list_snippets()->front().group_id.has_value());
    EXPECT_EQ(query_one(db(), "SELECT parent_id FROM groups WHERE id='child'"), "g1");

    // Deleting the host leaves the recents entry with its snapshot.
    ASSERT_TRUE(db().delete_host("h1"));
    auto tabs = db().list_closed_tabs();
    ASSERT_EQ(tabs->size(), 1u);
    EXPECT_FALSE(tabs->front().host_id.has_value());
    EXPECT_EQ(tabs->front().host_address, "a");
    EXPECT_EQ(tabs->front().host_port, 22);
}

TEST_F(RegistryTest, IdentityUpdateKeepsCreationAndClearsAbsentCredentials) {
    ASSERT_TRUE(db().insert_identity(identity("i1")));
    Identity changed = identity("i1");
    changed.created_at = 999;
    changed.password.reset();
    changed.label = "New";
    ASSERT_TRUE(db().update_identity(changed));
    auto list = db().list_identities();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().created_at, 10);
    EXPECT_EQ(list->front().label, "New");
    EXPECT_FALSE(list->front().password.has_value());
    EXPECT_EQ(epoch(), "2");
}

TEST_F(RegistryTest, PoisonedLockRefusesWritesWithTheirText) {
    (void)db().with_connection([](sql::Connection&) -> Status { throw std::runtime_error("x"); });
    EXPECT_EQ(db().insert_identity(identity("i1")).error(), "Database lock poisoned");
    EXPECT_EQ(db().insert_group(group("g1")).error(), "Database lock poisoned");
    EXPECT_EQ(db().delete_setting_if("k", "v").error(), "Database lock poisoned");
}

// Each registry list: which stored rows are left out (and that the others stay), or fail the list.
TEST_F(RegistryTest, RegistryListsLeaveOutRowsThatDoNotConvert) {
    exec_sql(
        db(),
        "INSERT INTO groups VALUES('ok','G',NULL,NULL,NULL,1,2,0,NULL),"
        "('bad-created','G',NULL,NULL,NULL,'x',2,0,NULL),('bad-label',CAST('G' AS BLOB),NULL,NULL,NULL,1,2,0,NULL)");
    exec_sql(db(),
             "INSERT INTO identities VALUES('ok','I','u','vault:v2:sealed',NULL,NULL,1,2,0,NULL),"
             "('bad-created','I','u',NULL,NULL,NULL,'x',2,0,NULL),"
             "('bad-user','I',CAST('u' AS BLOB),NULL,NULL,NULL,1,2,0,NULL)");
    exec_sql(db(),
             "INSERT INTO snippets(id,label,command,target_host_ids,created_at,updated_at) VALUES"
             "('ok','S','ls','[\"h1\",\"h2\"]',1,2),('empty-targets','S','ls','',1,2),"
             "('number-target','S','ls','[\"h1\",3]',1,2),('cut','S','ls','[\"h1\"',1,2),"
             "('bad-updated','S','ls',NULL,1,2.5)");

    auto groups = db().list_groups();
    ASSERT_TRUE(groups.has_value());
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ(groups->front().id, "ok");

    auto identities = db().list_identities();
    ASSERT_EQ(identities->size(), 1u);
    EXPECT_EQ(identities->front().password, "vault:v2:sealed");

    auto snippets = db().list_snippets();
    std::map<std::string, std::vector<std::string>> targets;
    for (auto& s : *snippets) targets[s.id] = s.target_hosts;
    EXPECT_EQ(targets, (std::map<std::string, std::vector<std::string>>{
                           {"ok", {"h1", "h2"}}, {"empty-targets", {}}, {"number-target", {}}, {"cut", {}}}));
}

TEST_F(RegistryTest, RecentsListDecodesExtraAndFailsWholeOnABadRow) {
    struct Good {
        const char* extra_sql;
        std::optional<Value> extra;
    };
    const Good good[] = {
        {"'{\"k\":[1]}'", Value::parse(R"({"k":[1]})")},
        {"'[1,2]'", Value::parse("[1,2]")},
        {"'oops'", std::nullopt},
        {"'null'", Value(nullptr)},
        {"NULL", std::nullopt},
    };
    int n = 0;
    for (const auto& g : good) {
        exec_sql(db(), "INSERT INTO closed_tabs(id,type,label,closed_at,extra) VALUES('t" + std::to_string(n) +
                           "','local','L'," + std::to_string(100 + n) + "," + g.extra_sql + ")");
        ++n;
    }
    auto tabs = db().list_closed_tabs();
    ASSERT_TRUE(tabs.has_value()) << tabs.error();
    ASSERT_EQ(tabs->size(), std::size(good));
    for (std::size_t i = 0; i < std::size(good); ++i) {
        // Newest first.
        const auto& t = (*tabs)[std::size(good) - 1 - i];
        EXPECT_EQ(t.id, "t" + std::to_string(i));
        EXPECT_EQ(t.extra, good[i].extra) << good[i].extra_sql;
    }

    const char* bad[] = {"host_port = 3000000000", "closed_at = 'x'", "closed_at = 1.5", "label = CAST('L' AS BLOB)"};
    for (auto assignment : bad) {
        exec_sql(db(), "SAVEPOINT c");
        exec_sql(db(), std::string("UPDATE closed_tabs SET ") + assignment + " WHERE id='t2'");
        auto r = db().list_closed_tabs();
        EXPECT_FALSE(r.has_value()) << assignment;
        exec_sql(db(), "ROLLBACK TO c; RELEASE c");
    }
    EXPECT_EQ(db().list_closed_tabs()->size(), std::size(good));
}

TEST_F(RegistryTest, RecentsKeepTheTwentyNewest) {
    for (int i = 1; i <= 20; ++i) ASSERT_TRUE(db().add_closed_tab(tab("t" + std::to_string(i), i * 10)));
    ASSERT_TRUE(db().add_closed_tab(tab("t21", 210)));
    auto tabs = db().list_closed_tabs();
    ASSERT_EQ(tabs->size(), 20u);
    EXPECT_EQ(tabs->front().id, "t21");
    EXPECT_EQ(tabs->back().id, "t2");

    // Older than every other: gone at once.
    ASSERT_TRUE(db().add_closed_tab(tab("old", 1)));
    EXPECT_EQ(query_one(db(), "SELECT count(*) FROM closed_tabs WHERE id='old'"), "0");

    // Same id: replaced, not added.
    ClosedTab again = tab("t21", 500);
    again.label = "Again";
    again.extra = Value::parse(R"({"a":1})");
    ASSERT_TRUE(db().add_closed_tab(again));
    tabs = db().list_closed_tabs();
    ASSERT_EQ(tabs->size(), 20u);
    EXPECT_EQ(tabs->front().label, "Again");
    EXPECT_EQ(tabs->front().extra, again.extra);

    ClosedTab dangling = tab("x", 600);
    dangling.host_id = "no-such-host";
    EXPECT_EQ(db().add_closed_tab(dangling).error(), "FOREIGN KEY constraint failed");

    ASSERT_TRUE(db().delete_closed_tab("t21"));
    ASSERT_TRUE(db().delete_closed_tab("unknown"));
    EXPECT_EQ(db().list_closed_tabs()->size(), 19u);
    ASSERT_TRUE(db().clear_closed_tabs());
    EXPECT_TRUE(db().list_closed_tabs()->empty());
}

TEST_F(RegistryTest, Workspaces) {
    ASSERT_TRUE(db().insert_workspace({"a", "A", "/w/a", std::nullopt, 1000, std::nullopt}));
    ASSERT_TRUE(db().insert_workspace({"b", "B", "/w/b", R"({"model":"x"})", 500, 2000}));
    ASSERT_TRUE(db().insert_workspace({"c", "C", "/w/c", std::nullopt, 900, std::nullopt}));
    auto list = db().list_workspaces();
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> order;
    for (auto& w : *list) order.push_back(w.id);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));

    auto dup = db().insert_workspace({"d", "D", "/w/a", std::nullopt, 1, std::nullopt});
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error(), "UNIQUE constraint failed: opencode_workspaces.path");
    EXPECT_EQ((*db().get_workspace_by_path("/w/a"))->label, "A");

    EXPECT_EQ(*db().get_workspace("nope"), std::nullopt);
    EXPECT_EQ(*db().get_workspace_by_path("/W/A"), std::nullopt);
    EXPECT_EQ(*db().get_workspace_by_path("/w/a/"), std::nullopt);
    ASSERT_TRUE(db().touch_workspace("nope", 5));
    ASSERT_TRUE(db().touch_workspace("c", 3000));
    EXPECT_EQ(db().list_workspaces()->front().id, "c");
    ASSERT_TRUE(db().rename_workspace("nope", "X"));
    ASSERT_TRUE(db().rename_workspace("a", "Alpha"));
    EXPECT_EQ((*db().get_workspace("a"))->label, "Alpha");
    ASSERT_TRUE(db().delete_workspace("a"));
    EXPECT_EQ(*db().get_workspace("a"), std::nullopt);

    exec_sql(db(), "UPDATE opencode_workspaces SET created_at='x' WHERE id='b'");
    EXPECT_FALSE(db().list_workspaces().has_value());
    EXPECT_FALSE(db().get_workspace("b").has_value());
}

TEST_F(RegistryTest, CommandNotesOfOneCommand) {
    exec_sql(db(),
             "INSERT INTO command_notes(id,host_id,command_id,text,sort_key,sync_status,extra) VALUES"
             "('n0','h','c','zero','b',0,'{\"x\":1}'),('n1','h','c','one','a',1,NULL),"
             "('n2','h','c','two','a',2,NULL),('n3','h','c','three','b',3,'[1]'),"
             "('n4','h','c','four','a',4,NULL),('m0','h','c','tie','b',0,NULL),"
             "('other','h','d','x','a',0,NULL),('bad','h','c','x','a',0,NULL)");
    exec_sql(db(), "UPDATE command_notes SET text=CAST('t' AS BLOB) WHERE id='bad'");
    auto notes = db().list_command_notes("h", "c");
    ASSERT_TRUE(notes.has_value());
    std::vector<std::string> ids;
    for (auto& n : *notes) ids.push_back(n.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"n1", "m0", "n0", "n3"}));
    EXPECT_EQ((*notes)[2].extra, Value::parse(R"({"x":1})"));
    EXPECT_EQ((*notes)[3].extra, Value::object());

    exec_sql(db(), "INSERT INTO command_note_conflicts VALUES('n1','cas_conflict',NULL,'m')");
    auto pending = db().pending_command_notes();
    std::set<std::string> pending_ids;
    for (auto& n : *pending) pending_ids.insert(n.id);
    EXPECT_EQ(pending_ids, (std::set<std::string>{"n2"}));
    EXPECT_EQ(db().all_command_notes()->size(), 7u);
}

TEST(RecordForms, IdentityAndGroupWriteNullsClosedTabAndWorkspaceOmitKeys) {
    Identity i{"i1", "Ops", "root", std::nullopt, std::nullopt, std::nullopt, 1, 2};
    EXPECT_EQ(json::compact(identity_json(i)),
              R"({"id":"i1","label":"Ops","username":"root","password":null,"privateKey":null,"passphrase":null,)"
              R"("createdAt":1,"updatedAt":2})");
    Group g{"g1", "Prod", std::nullopt, "#f00", std::nullopt, 3, 4};
    EXPECT_EQ(json::compact(group_json(g)),
              R"({"id":"g1","label":"Prod","parentId":null,"color":"#f00","icon":null,"createdAt":3,"updatedAt":4})");
    ClosedTab t = tab("t1", 9);
    EXPECT_EQ(json::compact(closed_tab_json(t)), R"({"id":"t1","type":"ssh","label":"Tab t1","closedAt":9})");
    t.host_port = 22;
    t.extra = Value(nullptr);
    EXPECT_EQ(json::compact(closed_tab_json(t)),
              R"({"id":"t1","type":"ssh","label":"Tab t1","hostPort":22,"closedAt":9,"extra":null})");
    OpencodeWorkspace w{"w", "W", "/p", std::nullopt, 5, std::nullopt};
    EXPECT_EQ(json::compact(workspace_json(w)), R"({"id":"w","label":"W","path":"/p","createdAt":5})");
    auto list = list_json(std::vector<Group>{g, g}, group_json);
    EXPECT_EQ(list.size(), 2u);
}

TEST(RecordForms, HostAndSnippetAreSortedObjectsWithEveryKey) {
    Host h;
    h.id = "h";
    h.label = "L";
    h.address = "a";
    h.port = 22;
    h.ssh_config.username = "u";
    auto v = host_json(h);
    EXPECT_EQ(json::compact(v),
              R"({"address":"a","createdAt":0,"credentialsLocked":false,"extra":{},"groupId":null,"hostType":"ssh",)"
              R"("id":"h","identityId":null,"label":"L","notes":null,"os":null,"port":22,"sshConfig":{)"
              R"("keepaliveInterval":null,"passphrase":null,"password":null,"port":22,"privateKey":null,)"
              R"("username":"u"},"startupCommand":null,"startupSnippetId":null,"syncStatus":0,"tags":[],)"
              R"("updatedAt":0,"vaultProtected":false})");
    Snippet s{"s", "L", "ls", std::nullopt, "g", std::nullopt, {"h1"}, 1, 2};
    EXPECT_EQ(json::compact(snippet_json(s)),
              R"({"command":"ls","createdAt":1,"description":null,"groupId":"g","id":"s","label":"L",)"
              R"("packageId":null,"targetHosts":["h1"],"updatedAt":2})");
}

}  // namespace
}  // namespace orv::testing
