// A second device of one account: it unlocks the vault another device set up, with that device's password,
// from the vault metadata the account keeps in the cloud settings record; credentials an older client synced
// in the clear are sealed; a local database under another key is kept aside, not deleted. Two data
// directories, one account, one stand-in service, all through orvterm_invoke.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/vault_text.hpp"
#include "services/store/database.hpp"
#include "services/vault_crypto/vault_crypto.hpp"
#include "support/answers.hpp"
#include "support/dev_service.hpp"
#include "support/device.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"
#include "unit/store/db_fixture.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;
namespace fs = std::filesystem;

constexpr const char* kPassword = "Correct-Horse-Battery-9";
constexpr const char* kOtherPassword = "Another-Device-Password-7";
constexpr const char* kAccount = "acct-1001";

class SecondDeviceVault : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.signed_in);
        ASSERT_TRUE(b.signed_in);
    }

    // Device A sets up its vault (format 2 when asked), saves a host with a password and publishes the
    // vault's metadata; gives that metadata once the service holds it.
    Value set_up_a(bool format2 = false) {
        if (format2) write_file(a.db_file().string() + ".vault-floor", "2");
        EXPECT_TRUE(a.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 15}}).contains("ok"));
        EXPECT_TRUE(a.call("hosts_create", {{"host", host_record("h1", "s3cret-pw")}}).contains("ok"));
        auto meta = ok(a.call("vault_publish_meta"));
        EXPECT_TRUE(eventually([&] { return !cloud()["records"]["hosts"]["h1"].is_null(); }));
        EXPECT_EQ(cloud()["vault_meta"], meta);
        return meta;
    }

    Value cloud() { return svc.control_get(std::string("/state?account=") + kAccount); }

    TempDir dir;
    DevService svc{dir};
    Device a{svc};
    Device b{svc};
};

TEST_F(SecondDeviceVault, AFreshDeviceUnlocksWithTheFirstDevicesPasswordAndOpensItsHosts) {
    auto meta = set_up_a();
    EXPECT_FALSE(meta.contains("format")) << "a format-1 vault: " << meta;
    ASSERT_EQ(b.status(), "not_setup");
    ASSERT_TRUE(b.call("sync_pull", {{"authToken", ""}}).contains("ok"));

    auto state = ok(b.call("vault_get_cloud_state"));
    EXPECT_EQ(state["cloud_vault_meta"], meta);
    EXPECT_EQ(state["local_vault_id"], nullptr);
    ASSERT_TRUE(state["migration_sample"].is_string()) << state;
    EXPECT_TRUE(state["migration_sample"].get<std::string>().starts_with(kVaultSealV1));

    // A wrong password changes nothing: no vault, the plain database as it was.
    const Value wrong = {{"password", "Not-The-Password-1"}, {"meta", meta}, {"timeoutMinutes", 15}};
    EXPECT_EQ(err(b.call("vault_unlock_with_cloud_meta", wrong)), "Invalid password");
    EXPECT_EQ(b.status(), "not_setup");
    EXPECT_FALSE(fs::exists(b.db_file().string() + ".vault-meta"));
    EXPECT_TRUE(b.password_of("h1").value_or("").starts_with(kVaultSealV1)) << "still sealed, still there";

    const Value right = {{"password", kPassword}, {"meta", meta}, {"timeoutMinutes", 15}};
    EXPECT_EQ(ok(b.call("vault_unlock_with_cloud_meta", right)), nullptr);
    EXPECT_EQ(b.status(), "unlocked");
    EXPECT_EQ(b.password_of("h1"), "s3cret-pw");
    EXPECT_EQ(ok(b.call("vault_get_cloud_state"))["local_vault_id"], meta["vault_id"]);

    // B's edits go out under the same vault, which A opens.
    ASSERT_TRUE(b.call("hosts_create", {{"host", host_record("h2", "from-b")}}).contains("ok"));
    ASSERT_TRUE(eventually([&] { return !cloud()["records"]["hosts"]["h2"].is_null(); }));
    ASSERT_TRUE(a.call("sync_pull", {{"authToken", ""}}).contains("ok"));
    EXPECT_EQ(a.password_of("h2"), "from-b");
}

TEST_F(SecondDeviceVault, ADeviceWhoseMetadataFileIsGoneUnlocksFromTheCloudMetadata) {
    auto meta = set_up_a(true);
    ASSERT_EQ(meta["format"], 2) << meta;
    ASSERT_TRUE(b.call("sync_pull", {{"authToken", ""}}).contains("ok"));
    const Value args = {{"password", kPassword}, {"meta", meta}, {"timeoutMinutes", 15}};
    ASSERT_EQ(ok(b.call("vault_unlock_with_cloud_meta", args)), nullptr);
    ASSERT_EQ(b.password_of("h1"), "s3cret-pw");

    const auto meta_file = b.db_file().string() + ".vault-meta";
    b.harness.reset();
    ASSERT_TRUE(fs::remove(meta_file));
    b.start();
    ASSERT_EQ(b.status(), "locked");

    // The metadata is asked for: without the service there is nothing to prove the password against.
    svc.control("/inject", Value({{"path", "/api/terminal/sync"}, {"status", 503}, {"count", 50}}).dump());
    auto offline = err(b.call("vault_unlock", {{"password", kPassword}}));
    EXPECT_TRUE(offline.starts_with("Cannot verify this vault while offline; reconnect and try again (")) << offline;
    EXPECT_EQ(b.status(), "locked");
    svc.control("/clear");

    EXPECT_EQ(err(b.call("vault_unlock", {{"password", "Not-The-Password-1"}})), "Invalid password");
    EXPECT_EQ(b.status(), "locked");
    EXPECT_EQ(ok(b.call("vault_unlock", {{"password", kPassword}})), nullptr);
    EXPECT_EQ(b.status(), "unlocked");
    EXPECT_EQ(b.password_of("h1"), "s3cret-pw");
    EXPECT_TRUE(fs::exists(meta_file)) << "the cloud metadata became the local configuration";
}

TEST_F(SecondDeviceVault, CredentialsAnOlderClientSyncedInTheClearAreSealed) {
    set_up_a();
    auto put = [&](const char* type, Value data) {
        auto view = svc.control("/records", Value({{"account", kAccount}, {"type", type}, {"data", data}}).dump());
        ASSERT_FALSE(view.contains("error")) << view;
    };
    auto old_host = [](const char* id, const char* field, const char* value) {
        return Value{{"id", id},
                     {"label", std::string("old ") + id},
                     {"address", "192.0.2.8"},
                     {"port", 22},
                     {"tags", Value::array()},
                     {"notes", ""},
                     {"os", "linux"},
                     {"ssh_config", {{"username", "root"}, {field, value}}},
                     {"updated_at", 3}};
    };
    put("host", old_host("old1", "password", "plain-old-pw"));
    put("host", old_host("old2", "private_key", "-----BEGIN OLD KEY-----"));
    put("identity", Value{{"id", "oldi"},
                          {"label", "old identity"},
                          {"username", "root"},
                          {"passphrase", "plain-passphrase"},
                          {"updated_at", 3}});
    ASSERT_TRUE(a.call("sync_pull", {{"authToken", ""}}).contains("ok"));

    auto counts = a.call("sync_upgrade_plaintext_credentials", {{"authToken", ""}});
    EXPECT_EQ(ok(counts), Value::array({2, 1}));

    auto records = cloud()["records"];
    std::size_t seen = 0;
    for (const auto& [store, prefix] : {std::pair{"hosts", "ssh_config"}, std::pair{"identities", ""}})
        for (const auto& [id, record] : records[store].items()) {
            const auto& creds = std::string(prefix).empty() ? record : record[prefix];
            for (const char* f : {"password", "private_key", "passphrase"}) {
                if (!creds.contains(f) || creds[f].get<std::string>().empty()) continue;
                ++seen;
                EXPECT_TRUE(is_sealed(std::string_view(creds[f].get<std::string>()))) << store << " " << id << " " << f;
            }
        }
    EXPECT_EQ(seen, 4u) << records;
    EXPECT_EQ(a.password_of("old1"), "plain-old-pw") << "still opens on the device";
    EXPECT_EQ(ok(a.call("sync_upgrade_plaintext_credentials", {{"authToken", ""}})), Value::array({0, 0}));
}

// The database key of a format-1 vault's password, as the sqlcipher tool takes it.
DbKey legacy_db_key(const char* password) {
    auto key = vault::legacy_v1_key(password);
    DbKey k{};
    if (!key) return k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = key->material().data()[i];
    return k;
}

TEST_F(SecondDeviceVault, AVaultThatIsNotTheAccountsIsRelockedRightAfterItsUnlock) {
    // B set up a vault of its own; the account's is A's, which B knows only from its saved settings.
    ASSERT_TRUE(b.call("vault_create", {{"password", kOtherPassword}, {"timeoutMinutes", 15}}).contains("ok"));
    ASSERT_TRUE(b.call("vault_lock").contains("ok"));
    auto meta = set_up_a();
    b.harness.reset();
    const auto settings = Value{{"vault_meta", meta}}.dump();
    ASSERT_EQ(sqlcipher_cli(b.db_file(), key_pragma(legacy_db_key(kOtherPassword)) +
                                             "INSERT OR REPLACE INTO settings VALUES ('cloud_settings_v1', '" +
                                             settings + "');\n"),
              0);
    b.start();

    // Its own password opens it, but it is not the account's current vault: locked again, and told.
    EXPECT_EQ(ok(b.call("vault_unlock", {{"password", kOtherPassword}})), nullptr);
    EXPECT_EQ(b.status(), "locked");
    auto changed = b.harness->event("vault:generationChanged");
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ((*changed)["requires_password"], true) << *changed;
    EXPECT_EQ((*changed)["cloud_vault_meta"]["vault_id"], meta["vault_id"]) << *changed;
}

TEST_F(SecondDeviceVault, ADatabaseUnderAnotherKeyIsKeptAsideAndTheMirrorRebuilt) {
    // B's own vault, with a host the service turned down: it lives only in B's database.
    ASSERT_TRUE(b.call("vault_create", {{"password", kOtherPassword}, {"timeoutMinutes", 15}}).contains("ok"));
    svc.control("/reject", Value({{"type", "host"}, {"id", "b-only"}}).dump());
    ASSERT_TRUE(b.call("hosts_create", {{"host", host_record("b-only", "kept-pw")}}).contains("ok"));
    svc.control("/clear");
    ASSERT_TRUE(b.call("vault_lock").contains("ok"));
    auto meta = set_up_a();

    const Value args = {{"password", kPassword}, {"meta", meta}, {"timeoutMinutes", 15}};
    EXPECT_EQ(ok(b.call("vault_unlock_with_cloud_meta", args)), nullptr);
    EXPECT_EQ(b.password_of("h1"), "s3cret-pw") << "the forced pull refilled the rebuilt mirror";
    EXPECT_EQ(b.password_of("b-only"), std::nullopt);
    const Value forced{{"forced", true}};
    ASSERT_TRUE(eventually([&] { return b.harness->count("sync:pullCompleted") > 0; }));
    EXPECT_EQ(b.harness->events("sync:pullCompleted").back(), forced);

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(b.db_file().parent_path()))
        if (e.path().filename().string().starts_with("data.db.mismatch-") && e.path().extension() == ".bak")
            aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::exists(aside[0].string() + ".vault-meta"));

    // B's old password still opens the kept file, with the host that never reached the service.
    std::string out;
    sqlcipher_cli(aside[0], key_pragma(legacy_db_key(kOtherPassword)) + "SELECT label FROM hosts WHERE id='b-only';\n",
                  &out);
    EXPECT_NE(out.find("web b-only"), std::string::npos) << out;
}

}  // namespace
}  // namespace orv::testing
