// The host registry, settings and recents through the command harness, signed in against the stand-in
// service: the JSON forms of every record, the refusals, the vault's lock, and the per-account settings.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/dev_service.hpp"
#include "support/invoke_driver.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

constexpr const char* kPassword = "Correct-Horse-Battery-9";

json::Value host(const std::string& id, const std::string& label) {
    return json::Value{{"id", id},
                       {"label", label},
                       {"address", "192.0.2.7"},
                       {"port", 2222},
                       {"tags", json::Value::array({"prod"})},
                       {"startupCommand", "uptime"},
                       {"createdAt", 1000},
                       {"updatedAt", 2000},
                       {"sshConfig", json::Value{{"port", 2222}, {"username", "deploy"}, {"password", "pw-1"}}}};
}

json::Value ok(const json::Value& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer;
    return answer.value("ok", json::Value());
}

std::string err(const json::Value& answer) {
    EXPECT_TRUE(answer.contains("err")) << answer;
    return answer.value("err", std::string());
}

// The signed-in account's database file.
std::filesystem::path user_db(const SignedIn& s) {
    for (auto& e : std::filesystem::recursive_directory_iterator(s.data_dir() / "users"))
        if (e.path().filename() == "data.db") return e.path();
    return {};
}

class RegistryE2e : public ::testing::Test {
protected:
    SignedIn s;
    InvokeDriver& h = s.harness;
};

TEST_F(RegistryE2e, HostsRoundTripWithTheirJsonForm) {
    ASSERT_TRUE(s.account.has_value());
    EXPECT_EQ(ok(h.call("hosts_create", {{"host", host("h1", "web")}})), nullptr);
    auto list = ok(h.call("hosts_get_all"));
    ASSERT_EQ(list.size(), 1u);
    json::Value expected{
        {"id", "h1"},
        {"label", "web"},
        {"address", "192.0.2.7"},
        {"port", 2222},
        {"groupId", nullptr},
        {"identityId", nullptr},
        {"tags", json::Value::array({"prod"})},
        {"notes", nullptr},
        {"os", nullptr},
        {"startupSnippetId", nullptr},
        {"startupCommand", "uptime"},
        {"sshConfig", json::Value{{"port", 2222},
                                  {"username", "deploy"},
                                  {"password", "pw-1"},
                                  {"privateKey", nullptr},
                                  {"passphrase", nullptr},
                                  {"keepaliveInterval", nullptr}}},
        {"createdAt", 1000},
        {"updatedAt", 2000},
        {"vaultProtected", false},
        {"credentialsLocked", false},
        {"hostType", "ssh"},
        {"syncStatus", 1},
        {"extra", json::Value::object()},
        {"commandBodies",
         json::Value{{R"(["startup_command"])",
                      json::Value{{"raw", "uptime"}, {"state", "Plaintext"}, {"plaintext", "uptime"}}}}}};
    EXPECT_EQ(list[0], expected);

    EXPECT_EQ(err(h.call("hosts_update", {{"id", "h1"}, {"host", host("h2", "web")}})), "Host ID mismatch");
    EXPECT_EQ(ok(h.call("hosts_update", {{"id", "h1"}, {"host", host("h1", "renamed")}})), nullptr);
    EXPECT_EQ(ok(h.call("hosts_get_all"))[0]["label"], "renamed");

    auto dup = err(h.call("hosts_create", {{"host", host("h1", "again")}}));
    EXPECT_NE(dup.find("UNIQUE constraint failed: hosts.id"), std::string::npos) << dup;

    EXPECT_EQ(ok(h.call("hosts_delete", {{"id", "h1"}})), nullptr);
    EXPECT_EQ(ok(h.call("hosts_get_all")), json::Value::array());
    EXPECT_EQ(ok(h.call("hosts_purge_invalid_mesh_rows")), 0);
}

TEST_F(RegistryE2e, GroupsIdentitiesAndSnippetsRoundTrip) {
    ASSERT_TRUE(s.account.has_value());
    json::Value group{{"id", "g1"}, {"label", "Prod"}, {"color", "#f00"}, {"createdAt", 1}, {"updatedAt", 2}};
    json::Value identity{{"id", "i1"},          {"label", "ci"},  {"username", "ci"},
                         {"privateKey", "KEY"}, {"createdAt", 3}, {"updatedAt", 4}};
    json::Value snippet{{"id", "s1"},      {"label", "disk"}, {"command", "df -h"},
                        {"groupId", "g1"}, {"createdAt", 5},  {"updatedAt", 6}};
    EXPECT_EQ(ok(h.call("groups_create", {{"group", group}})), nullptr);
    EXPECT_EQ(ok(h.call("identities_create", {{"identity", identity}})), nullptr);
    EXPECT_EQ(ok(h.call("snippets_create", {{"snippet", snippet}})), nullptr);

    EXPECT_EQ(ok(h.call("groups_get_all")), json::Value::array({json::Value{{"id", "g1"},
                                                                            {"label", "Prod"},
                                                                            {"parentId", nullptr},
                                                                            {"color", "#f00"},
                                                                            {"icon", nullptr},
                                                                            {"createdAt", 1},
                                                                            {"updatedAt", 2}}}));
    EXPECT_EQ(ok(h.call("identities_get_all")), json::Value::array({json::Value{{"id", "i1"},
                                                                                {"label", "ci"},
                                                                                {"username", "ci"},
                                                                                {"password", nullptr},
                                                                                {"privateKey", "KEY"},
                                                                                {"passphrase", nullptr},
                                                                                {"createdAt", 3},
                                                                                {"updatedAt", 4}}}));
    EXPECT_EQ(ok(h.call("snippets_get_all")),
              json::Value::array({json::Value{
                  {"id", "s1"},
                  {"label", "disk"},
                  {"command", "df -h"},
                  {"description", nullptr},
                  {"groupId", "g1"},
                  {"packageId", nullptr},
                  {"targetHosts", json::Value::array()},
                  {"createdAt", 5},
                  {"updatedAt", 6},
                  {"commandBodies",
                   json::Value{{R"(["command"])",
                                json::Value{{"raw", "df -h"}, {"state", "Plaintext"}, {"plaintext", "df -h"}}}}}}}));

    EXPECT_EQ(err(h.call("groups_create", {{"group", group}})).find("UNIQUE constraint failed"), 0u);
    EXPECT_EQ(err(h.call("snippets_create", {{"snippet", {{"id", "s2"}}}})),
              "invalid args `snippet` for command `snippets_create`: missing field `label`");

    EXPECT_EQ(ok(h.call("groups_delete", {{"id", "g1"}})), nullptr);
    EXPECT_EQ(ok(h.call("snippets_get_all"))[0]["groupId"], nullptr);
    EXPECT_EQ(ok(h.call("identities_delete", {{"id", "i1"}})), nullptr);
    EXPECT_EQ(ok(h.call("snippets_delete", {{"id", "s1"}})), nullptr);
    EXPECT_EQ(ok(h.call("groups_get_all")), json::Value::array());
    EXPECT_EQ(ok(h.call("identities_get_all")), json::Value::array());
    EXPECT_EQ(ok(h.call("snippets_get_all")), json::Value::array());
}

TEST_F(RegistryE2e, LockedVaultKeepsEverySealedValueOutOfReach) {
    ASSERT_TRUE(s.account.has_value());
    ASSERT_TRUE(h.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 15}}).contains("ok"));
    // Put the account's command bodies under the vault.
    auto db = user_db(s);
    ASSERT_FALSE(db.empty());
    write_file(db.string() + ".vault-coverage", R"({"revision":1,"enabled":["commands-e2ee-1"],"state":"active"})");

    EXPECT_EQ(ok(h.call("hosts_create", {{"host", host("h1", "web")}})), nullptr);
    json::Value snippet{{"id", "s1"}, {"label", "who"}, {"command", "whoami"}, {"createdAt", 1}, {"updatedAt", 2}};
    EXPECT_EQ(ok(h.call("snippets_create", {{"snippet", snippet}})), nullptr);
    auto hosts = ok(h.call("hosts_get_all"));
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]["startupCommand"], "uptime");
    const auto& body = hosts[0]["commandBodies"][R"(["startup_command"])"];
    EXPECT_EQ(body["state"], "Opened");
    // Sealed under the new vault's key (the first vault format on a device without a floor).
    EXPECT_TRUE(body["raw"].get<std::string>().starts_with("vault:AES256:")) << body;
    EXPECT_EQ(ok(h.call("snippets_get_all"))[0]["commandBodies"][R"(["command"])"]["state"], "Opened");

    ASSERT_TRUE(h.call("vault_lock").contains("ok"));
    const auto locked_from = h.lines().size();
    EXPECT_EQ(err(h.call("hosts_get_all")), "file is not a database");
    EXPECT_EQ(err(h.call("snippets_get_all")), "file is not a database");
    EXPECT_EQ(err(h.call("identities_get_all")), "file is not a database");
    // Covered saves need the key: nothing is stored while locked.
    EXPECT_EQ(err(h.call("hosts_create", {{"host", host("h2", "db")}})), "file is not a database");
    snippet["id"] = "s2";
    EXPECT_EQ(err(h.call("snippets_create", {{"snippet", snippet}})), "file is not a database");
    // Nothing the locked vault covers came out in clear.
    const auto lines = h.lines();
    for (std::size_t i = locked_from; i < lines.size(); ++i) {
        const auto text = lines[i].dump();
        EXPECT_EQ(text.find("whoami"), std::string::npos) << text;
        EXPECT_EQ(text.find("pw-1"), std::string::npos) << text;
    }

    ASSERT_TRUE(h.call("vault_unlock", {{"password", kPassword}}).contains("ok"));
    hosts = ok(h.call("hosts_get_all"));
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]["startupCommand"], "uptime");
    EXPECT_EQ(hosts[0]["sshConfig"]["password"], "pw-1");
}

TEST_F(RegistryE2e, SettingsAreKeptPerAccountWithoutNativeKeys) {
    ASSERT_TRUE(s.account.has_value());
    EXPECT_EQ(ok(h.call("settings_set", {{"key", "theme"}, {"value", "dark"}})), nullptr);
    EXPECT_EQ(ok(h.call("settings_get", {{"key", "theme"}})), "dark");
    EXPECT_EQ(ok(h.call("settings_get", {{"key", "missing"}})), nullptr);
    EXPECT_EQ(err(h.call("settings_set", {{"key", "coverage_fresh_pull"}, {"value", "true"}})), "Native-only setting");
    EXPECT_EQ(err(h.call("settings_get", {{"key", "coverage_edit_epoch"}})), "Native-only setting");
    auto all = ok(h.call("settings_get_all"));
    EXPECT_EQ(all, (json::Value{{"theme", "dark"}}));
}

TEST(RegistryE2eSignedOut, SettingsSetAndRecentsAddRefuse) {
    TempDir home;
    InvokeDriver h(home);
    EXPECT_EQ(err(h.call("settings_set", {{"key", "theme"}, {"value", "dark"}})), "Not authenticated");
    EXPECT_EQ(ok(h.call("settings_get", {{"key", "theme"}})), nullptr);
    json::Value tab{{"id", "t1"}, {"type", "local"}, {"label", "bash"}, {"closedAt", 5}};
    EXPECT_EQ(err(h.call("recents_add", {{"tab", tab}})), "Not authenticated");
    EXPECT_EQ(ok(h.call("recents_load")), json::Value::array());
}

TEST_F(RegistryE2e, RecentsKeepTheirLimitAndOrder) {
    ASSERT_TRUE(s.account.has_value());
    for (int i = 1; i <= 22; ++i) {
        json::Value tab{{"id", "t" + std::to_string(i)}, {"type", "ssh"}, {"label", "tab"}, {"closedAt", i},
                        {"hostAddress", "192.0.2.7"},    {"hostPort", 22}};
        ASSERT_EQ(ok(h.call("recents_add", {{"tab", tab}})), nullptr);
    }
    auto list = ok(h.call("recents_load"));
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list[0], (json::Value{{"id", "t22"},
                                    {"type", "ssh"},
                                    {"label", "tab"},
                                    {"hostAddress", "192.0.2.7"},
                                    {"hostPort", 22},
                                    {"closedAt", 22}}));
    EXPECT_EQ(list[19]["id"], "t3");
    EXPECT_EQ(ok(h.call("recents_remove", {{"id", "t22"}})), nullptr);
    EXPECT_EQ(ok(h.call("recents_load"))[0]["id"], "t21");
    EXPECT_EQ(ok(h.call("recents_clear")), nullptr);
    EXPECT_EQ(ok(h.call("recents_load")), json::Value::array());
}

}  // namespace
}  // namespace orv::testing
