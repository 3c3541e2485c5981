// The stored rows that the record field tables describe: the columns they read against the schema, and the
// row reader's choice of error when more than one column is bad.
#include <set>

#include "db_fixture.hpp"
#include "services/store/database_rows.hpp"
#include "support/log_capture.hpp"

namespace orv::testing {
namespace {

std::set<std::string> listed(const std::string& list) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(", ", start);
        if (end == std::string::npos) end = list.size();
        out.insert(list.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

class RecordRows : public DbTest {};

// A column the schema gains without a table entry would never be read back; a misspelt entry would fail
// every read.
TEST_F(RecordRows, TablesReadEveryColumnOfTheirSchemaTable) {
    struct Case {
        std::string table;
        std::string read;
        std::set<std::string> not_read;
    };
    const Case cases[] = {
        {"hosts", database::column_list<Host>(), {}},
        // The sync bookkeeping of groups, identities and snippets is the sync engine's, not the record's.
        {"groups", database::column_list<Group>(), {"sync_status", "extra"}},
        {"identities", database::column_list<Identity>(), {"sync_status", "extra"}},
        {"snippets", database::column_list<Snippet>(), {"sync_status", "extra"}},
        {"closed_tabs", database::column_list<ClosedTab>(), {}},
        {"opencode_workspaces", database::column_list<OpencodeWorkspace>(), {}},
    };
    for (const auto& c : cases) {
        const auto schema = column_names(db(), c.table);
        std::set<std::string> expected(schema.begin(), schema.end());
        for (const auto& col : c.not_read) expected.erase(col);
        EXPECT_EQ(listed(c.read), expected) << c.table;
    }
}

// The host row keeps the order its columns were added in, not the record's field order; the first bad column
// in that order is the one reported.
TEST_F(RecordRows, HostRowReportsTheFirstBadColumnInRowOrder) {
    EXPECT_EQ(database::column_list<Host>(),
              "id, label, address, port, group_id, identity_id, ssh_username, ssh_password, ssh_private_key, "
              "ssh_passphrase, ssh_keepalive, tags, notes, created_at, updated_at, startup_snippet_id, "
              "vault_protected, host_type, sync_status, startup_command, extra, os");
    Host h;
    h.id = "h1";
    h.label = "web";
    h.address = "10.0.0.1";
    ASSERT_TRUE(db().insert_host(h).has_value());
    // os comes before the SSH configuration in the record, after it in the row.
    exec_sql(db(), "UPDATE hosts SET os = X'41', ssh_username = X'42' WHERE id = 'h1'");
    LogCapture logs;
    auto hosts = db().get_all_hosts();
    ASSERT_TRUE(hosts.has_value());
    EXPECT_TRUE(hosts->empty());
    EXPECT_TRUE(logs.contains(
        "WARN [DB] skipped unreadable host row error:Invalid column type Blob at index: 6, name: ssh_username"))
        << ::testing::PrintToString(logs.lines());
}

}  // namespace
}  // namespace orv::testing
