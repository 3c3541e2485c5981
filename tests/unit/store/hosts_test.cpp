// Host rows: local edits and what they leave for the sync engine, the listings and the host row decoder.
#include <functional>

#include "db_fixture.hpp"

namespace orv::testing {
namespace {

Host sample_host(const std::string& id) {
    Host h;
    h.id = id;
    h.label = "Web " + id;
    h.address = "10.0.0.1";
    h.port = 2222;
    h.tags = {"prod", "eu"};
    h.ssh_config.port = 9999;  // differs on input; the row keeps the host's own port
    h.ssh_config.username = "deploy";
    h.ssh_config.password = "secret";
    h.ssh_config.keepalive_interval = 30;
    h.created_at = 1000;
    h.updated_at = 2000;
    h.sync_status = 0;
    return h;
}

class HostsTest : public DbTest {
protected:
    std::vector<Host> all() {
        auto r = db().get_all_hosts();
        EXPECT_TRUE(r.has_value());
        return r.value_or(std::vector<Host>{});
    }
    std::vector<Host> pending() {
        auto r = db().get_pending_hosts();
        EXPECT_TRUE(r.has_value());
        return r.value_or(std::vector<Host>{});
    }
};

TEST_F(HostsTest, LocalEditsLeaveTheRowPendingAndCountAsEdits) {
    ASSERT_TRUE(db().insert_host(sample_host("h1")));
    EXPECT_EQ(epoch(), "1");
    EXPECT_EQ(setting("coverage_fresh_pull"), "false");
    auto listed = all();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].sync_status, 1);
    EXPECT_EQ(listed[0].port, 2222);
    EXPECT_EQ(listed[0].ssh_config.port, 2222);
    EXPECT_EQ(listed[0].tags, (std::vector<std::string>{"prod", "eu"}));
    EXPECT_EQ(pending().size(), 1u);
    EXPECT_EQ(query_one(db(), "SELECT quote(extra) FROM hosts"), "NULL");

    ASSERT_TRUE(db().soft_delete_host("h1"));
    EXPECT_TRUE(all().empty());
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0].sync_status, 2);
    EXPECT_EQ(db().get_host_sync_status("h1"), 2);

    Host edited = sample_host("h1");
    edited.label = "Renamed";
    edited.created_at = 1;
    edited.vault_protected = true;
    edited.tags = {};
    ASSERT_TRUE(db().update_host(edited));
    listed = all();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].label, "Renamed");
    EXPECT_EQ(listed[0].sync_status, 1);
    EXPECT_EQ(listed[0].created_at, 1000);
    EXPECT_FALSE(listed[0].vault_protected);
    EXPECT_EQ(query_one(db(), "SELECT tags FROM hosts"), "[]");
    EXPECT_EQ(epoch(), "3");

    // Unknown ids succeed and still count as edits; a failing insert counts too.
    ASSERT_TRUE(db().update_host(sample_host("nope")));
    ASSERT_TRUE(db().soft_delete_host("nope"));
    auto dup = db().insert_host(sample_host("h1"));
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error(), "UNIQUE constraint failed: hosts.id");
    EXPECT_EQ(epoch(), "6");

    // The sync engine's writes are not local edits.
    exec_sql(db(), "UPDATE hosts SET startup_command='htop'");
    ASSERT_TRUE(db().clear_host_startup_command("h1"));
    EXPECT_EQ(query_one(db(), "SELECT quote(startup_command)||sync_status FROM hosts"), "NULL1");
    ASSERT_TRUE(db().delete_host("h1"));
    ASSERT_TRUE(db().delete_host("h1"));
    EXPECT_EQ(epoch(), "6");
    EXPECT_TRUE(pending().empty());
}

TEST_F(HostsTest, StaleHostsGoTogetherAndOneThatCannotGoIsReported) {
    for (const char* id : {"a", "b", "c"}) {
        Host h;
        h.id = id;
        h.label = id;
        h.address = "10.0.0.1";
        ASSERT_TRUE(db().insert_host(h));
    }
    const auto epoch_before = epoch();
    const std::vector<std::string> stale{"a", "missing", "c"};
    EXPECT_TRUE(db().hard_delete_hosts(stale).empty());
    ASSERT_EQ(all().size(), 1u);
    EXPECT_EQ(all()[0].id, "b");
    EXPECT_EQ(epoch(), epoch_before);  // not a local edit

    // The file refuses writes: the host stays and is reported with the reason.
    ASSERT_TRUE(db().set_query_only(true));
    const std::vector<std::string> last{"b"};
    const auto skipped = db().hard_delete_hosts(last);
    ASSERT_TRUE(db().set_query_only(false));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].first, "b");
    EXPECT_FALSE(skipped[0].second.empty());
    EXPECT_EQ(all().size(), 1u);
}

TEST(HostExtra, ColumnTextOfTheExtraMap) {
    EXPECT_EQ(database::extra_to_json({}), std::nullopt);
    EXPECT_EQ(database::extra_to_json({{"a", 1}}), R"({"a":1})");
    EXPECT_EQ(database::extra_to_json({{"b", true}, {"a", json::Value::parse("[1]")}}), R"({"a":[1],"b":true})");
}

TEST_F(HostsTest, UnknownGroupOrIdentityIsRefusedByTheForeignKey) {
    Host h = sample_host("h1");
    h.group_id = "missing";
    auto st = db().insert_host(h);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "FOREIGN KEY constraint failed");
}

TEST_F(HostsTest, SingleHostReads) {
    Host h = sample_host("h1");
    h.extra = {{"startup_commands", json::Value::parse(R"([{"command":"ls"}])")}, {"n", 1}};
    h.startup_snippet_id = "s1";
    h.startup_command = "htop";
    h.notes = "n";
    ASSERT_TRUE(db().insert_host(h));
    EXPECT_EQ(db().get_host_extra("h1"), h.extra);
    EXPECT_EQ(db().get_host_label("h1"), "Web h1");
    EXPECT_EQ(db().get_host_sync_status("h1"), 1);
    auto links = db().get_host_links("h1");
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->tags, h.tags);
    EXPECT_EQ(links->startup_command, "htop");
    EXPECT_EQ(links->startup_snippet_id, "s1");
    EXPECT_EQ(links->notes, "n");

    EXPECT_TRUE(db().get_host_extra("nope").empty());
    EXPECT_EQ(db().get_host_label("nope"), std::nullopt);
    EXPECT_EQ(db().get_host_links("nope"), std::nullopt);
    exec_sql(db(), "UPDATE hosts SET extra='[1]', tags='not json'");
    EXPECT_TRUE(db().get_host_extra("h1").empty());
    EXPECT_TRUE(db().get_host_links("h1")->tags.empty());
}

// Rows written by other means, and what the host list makes of each.
TEST_F(HostsTest, RowDecodingSkipsUnreadableRowsAndFallsBackOnJsonColumns) {
    struct Case {
        const char* name;
        const char* columns;  // assignments applied to a valid base row
        bool listed;
    };
    const Case cases[] = {
        {"label blob", "label = CAST('x' AS BLOB)", false},
        {"port real", "port = 22.5", false},
        {"port text", "port = 'ssh'", false},
        {"username blob", "ssh_username = CAST(X'75' AS BLOB)", false},
        {"updated real", "updated_at = 1.5", false},
        {"created text", "created_at = 'x'", false},
        {"bad utf8 address", "address = CAST(X'C328' AS TEXT)", false},
        {"keepalive text", "ssh_keepalive = 'x'", false},
        {"tags not json", "tags = 'a,b'", true},
        {"tags null", "tags = NULL", true},
        {"extra array", "extra = '[]'", true},
        {"host type empty", "host_type = ''", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto id = "r" + std::to_string(n++);
        exec_sql(db(), "INSERT INTO hosts(id,label,address,created_at,updated_at) VALUES('" + id + "','L','a',1,1)");
        exec_sql(db(), std::string("UPDATE hosts SET ") + c.columns + " WHERE id='" + id + "'");
    }
    std::set<std::string> listed;
    for (const auto& h : all()) listed.insert(h.id);
    n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(listed.contains("r" + std::to_string(n++)), c.listed) << c.name;
    }
}

TEST_F(HostsTest, RowDecodingOfFlagsAndJsonColumns) {
    struct Case {
        const char* name;
        const char* columns;
        std::function<void(const Host&)> check;
    };
    const Case cases[] = {
        {"passphrase alone sealed", "ssh_password = NULL, ssh_passphrase = 'vault:v2:abc'",
         [](const Host& h) { EXPECT_TRUE(h.credentials_locked); }},
        {"prefix alone sealed", "ssh_password = 'vault:v2:'", [](const Host& h) { EXPECT_TRUE(h.credentials_locked); }},
        {"short prefix not sealed", "ssh_password = 'vault:AES25'",
         [](const Host& h) { EXPECT_FALSE(h.credentials_locked); }},
        {"prefix later not sealed", "ssh_password = 'x vault:v2:abc'",
         [](const Host& h) { EXPECT_FALSE(h.credentials_locked); }},
        {"capital V not sealed", "ssh_private_key = 'Vault:v2:abc'",
         [](const Host& h) { EXPECT_FALSE(h.credentials_locked); }},
        {"protected flag apart from sealing", "vault_protected = 0, ssh_password = 'vault:AES256:x'",
         [](const Host& h) {
             EXPECT_FALSE(h.vault_protected);
             EXPECT_TRUE(h.credentials_locked);
         }},
        {"protected plain credentials", "vault_protected = 7",
         [](const Host& h) {
             EXPECT_TRUE(h.vault_protected);
             EXPECT_FALSE(h.credentials_locked);
         }},
        {"tags with spaces", "tags = ' [\"a\", \"b\"] '",
         [](const Host& h) {
             EXPECT_EQ(h.tags, (std::vector<std::string>{"a", "b"}));
         }},
        {"tags with a number", "tags = '[\"a\", 1]'", [](const Host& h) { EXPECT_TRUE(h.tags.empty()); }},
        {"tags null text", "tags = 'null'", [](const Host& h) { EXPECT_TRUE(h.tags.empty()); }},
        {"tags empty text", "tags = ''", [](const Host& h) { EXPECT_TRUE(h.tags.empty()); }},
        {"extra object", "extra = '{\"k\":\"v\"}'",
         [](const Host& h) {
             EXPECT_EQ(h.extra, (ExtraMap{{"k", "v"}}));
         }},
        {"extra string", "extra = '\"s\"'", [](const Host& h) { EXPECT_TRUE(h.extra.empty()); }},
        {"extra null", "extra = 'null'", [](const Host& h) { EXPECT_TRUE(h.extra.empty()); }},
        {"host type empty stays", "host_type = ''", [](const Host& h) { EXPECT_EQ(h.host_type, ""); }},
        {"keepalive absent", "ssh_keepalive = NULL",
         [](const Host& h) { EXPECT_FALSE(h.ssh_config.keepalive_interval.has_value()); }},
        {"keepalive 30", "ssh_keepalive = 30", [](const Host& h) { EXPECT_EQ(h.ssh_config.keepalive_interval, 30); }},
        {"port low 32 bits", "port = 4294967318",
         [](const Host& h) {
             EXPECT_EQ(h.port, 22);
             EXPECT_EQ(h.ssh_config.port, 22);
         }},
    };
    for (const auto& c : cases) {
        exec_sql(db(), "DELETE FROM hosts");
        exec_sql(db(),
                 "INSERT INTO hosts(id,label,address,created_at,updated_at,ssh_password) "
                 "VALUES('h','L','a',1,1,'plain')");
        exec_sql(db(), std::string("UPDATE hosts SET ") + c.columns);
        auto hosts = all();
        ASSERT_EQ(hosts.size(), 1u) << c.name;
        SCOPED_TRACE(c.name);
        c.check(hosts[0]);
    }
}

}  // namespace
}  // namespace orv::testing
