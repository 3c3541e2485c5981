// The vault commands that reach the account's cloud settings record, through the command table: the cloud
// state a password can be proven against, publishing this device's metadata, the migration by a legacy
// sample, and the push of every local record with the metadata stamped again.
#include <gtest/gtest.h>

#include "core/vault_text.hpp"
#include "services/store/database.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/vault_crypto/vault_key_material.hpp"
#include "support/log_capture.hpp"
#include "unit/sync/sync_fixture.hpp"

namespace orv::testing {
namespace {

using json::Value;

// Runs vault and sync commands by name and checks each outcome in up to three places: the
// command's answer, the settings kept in the local database, and the requests the fake sync server
// received. Tests that expect traffic install `take_all` with `on_sync` before the first command,
// and `pushed()` later reduces the recorded requests to the actions that carry changes. The
// `cloud_settings_v1` setting is the local copy of the cloud record, so tests steer a command by
// writing that setting first. Refusals are tried while no vault exists, because a successful
// unlock or `create_vault()` changes the state that later calls see.
constexpr const char* kPassword = "Quartz-Meadow-1984-x";

// Answers a pull with an empty result and every other action as taken.
HttpResponse take_all(const std::string& body) {
    // Builds one reply item per action, in the order of the request, joined by commas: a pull
    // followed by a host record gives two items.
    std::string items;
    const auto request = Value::parse(body);
    for (const auto& a : request["actions"]) {
        if (!items.empty()) items += ",";
        if (a["action"] == "pull") {
            items += pull_item();
        } else if (a["action"] == "set_settings") {
            // The data of this action is the whole settings document as one string, so it has no
            // `id` for the general branch below to echo.
            items += R"({"action":"set_settings","ok":true,"data":{"mtime":9}})";
        } else {
            // Type and id are copied from the action, so each reply names the record it answers.
            Value r = {{"action", a["action"]},
                       {"type", a["type"]},
                       {"id", a["data"]["id"]},
                       {"ok", true},
                       {"data", {{"mtime", 9}}}};
            items += r.dump();
        }
    }
    return HttpResponse::json(answer(items));
}

// Sets just the id and a verifier derived from it, as in `copy` and `ver-copy`. That is enough to
// tell which source the metadata came from, but not to prove a password against it.
vault::VaultMeta meta(const std::string& id) {
    vault::VaultMeta m;
    m.vault_id = id;
    m.verifier = "ver-" + id;
    return m;
}

class VaultCloudCommands : public SyncCommands {
protected:
    // The actions of every request that carried something besides a pull.
    std::vector<Value> pushed() {
        // Every call parses all recorded requests again and returns one flat list in sending
        // order. Counts therefore add up over a test: after one publish and one refused publish
        // the size is still 1.
        std::vector<Value> out;
        for (const auto& r : sync_requests()) {
            const auto request = Value::parse(r.body);
            for (const auto& a : request["actions"])
                if (a["action"] != "pull") out.push_back(a);
        }
        return out;
    }
};

TEST_F(VaultCloudCommands, CloudStateTakesTheCacheElseTheLocalCopyAndTheFirstLegacySample) {
    Host h;
    h.id = "h1";
    h.label = "h1";
    h.address = "192.0.2.1";
    // The host carries both forms: the `vault:v2:` password must be passed over and the
    // `vault:AES256:` passphrase taken as the sample.
    h.ssh_config.password = "vault:v2:current-form";
    h.ssh_config.passphrase = "vault:AES256:the-sample";
    ASSERT_TRUE(db().insert_host(h).has_value());
    Identity i;
    i.id = "i1";
    i.label = "i1";
    i.private_key = "vault:AES256:an-identity's";
    ASSERT_TRUE(db().insert_identity(i).has_value());

    // Runs the command anew on each use, so every check sees the database as it is at that moment.
    // A refused command makes `value()` throw, which fails the test.
    auto state = [&] { return call("vault_get_cloud_state").value(); };
    EXPECT_EQ(state(), Value::parse(R"({"cloud_vault_meta":null,"local_vault_id":null,)"
                                    R"("migration_sample":"vault:AES256:the-sample"})"));
    // Comparing parsed values ignores key order and spacing; this check fixes the exact text as
    // well.
    EXPECT_EQ(answer_text("vault_get_cloud_state"), R"({"cloud_vault_meta":null,"local_vault_id":null,)"
                                                    R"("migration_sample":"vault:AES256:the-sample"})");

    // Neither text that is not JSON nor an object without `vault_meta` makes the command fail;
    // both give null.
    ASSERT_TRUE(db().set_setting("cloud_settings_v1", "not json").has_value());
    EXPECT_EQ(state()["cloud_vault_meta"], nullptr);
    ASSERT_TRUE(db().set_setting("cloud_settings_v1", R"({"theme":"dark"})").has_value());
    EXPECT_EQ(state()["cloud_vault_meta"], nullptr);
    ASSERT_TRUE(
        db().set_setting("cloud_settings_v1", R"({"vault_meta":)" + meta("copy").serialize() + "}").has_value());
    EXPECT_EQ(state()["cloud_vault_meta"]["vault_id"], "copy");

    CloudVaultStatus cached;
    cached.account = "acct-1";
    cached.cloud_vault_meta = meta("cached");
    // The setting still names `copy`, so the two sources disagree here and the id shows which one
    // was read.
    sync()->replace_cloud_state(cached);
    EXPECT_EQ(state()["cloud_vault_meta"]["vault_id"], "cached") << "the cached state wins over the copy";

    // The host's sample gone, the identity's is next; with none left there is none.
    h.ssh_config.passphrase = "plain";
    // Neither field of the host is in the legacy form now. The identity had its sample all along,
    // so the earlier answers also show that hosts are searched first.
    ASSERT_TRUE(db().update_host(h).has_value());
    EXPECT_EQ(state()["migration_sample"], "vault:AES256:an-identity's");
    i.private_key = "vault:v2:current";
    ASSERT_TRUE(db().update_identity(i).has_value());
    EXPECT_EQ(state()["migration_sample"], nullptr);
}

TEST_F(VaultCloudCommands, PublishNeedsAVaultAndPutsItsMetadataIntoTheSettingsRecord) {
    on_sync(take_all);
    // The server would accept anything, so an empty `pushed()` shows that the command stopped
    // before sending a change.
    auto none = call("vault_publish_meta");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "Vault not set up");
    EXPECT_TRUE(pushed().empty());

    create_vault();
    // The `theme` key is there to show that publishing adds to the document and keeps what it
    // already holds.
    ASSERT_TRUE(db().set_setting("cloud_settings_v1", R"({"theme":"dark"})").has_value());
    auto published = call("vault_publish_meta");
    ASSERT_TRUE(published.has_value()) << published.error();
    EXPECT_EQ((*published)["vault_id"], *vault().vault_id());
    EXPECT_EQ((*published)["verifier_v"], 1);
    // An unset `format` must be left out altogether; a key with a null value would fail here too.
    EXPECT_FALSE(published->contains("format"));

    // Built from the command's own answer, so one expected document checks both the stored copy
    // and the text that was sent.
    const Value document = {{"theme", "dark"}, {"vault_meta", *published}};
    EXPECT_EQ(Value::parse(setting("cloud_settings_v1")), document);
    auto actions = pushed();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0]["action"], "set_settings");
    EXPECT_EQ(actions[0]["data"], document.dump()) << "compact, keys sorted";

    // A local copy that is no document is refused before anything is stored or sent.
    ASSERT_TRUE(db().set_setting("cloud_settings_v1", "[1]").has_value());
    // `[1]` is valid JSON, so the refusal concerns the kind of its root and not its syntax.
    auto refused = call("vault_publish_meta");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Invalid request: cloud_settings root is not an object");
    EXPECT_EQ(setting("cloud_settings_v1"), "[1]");
    EXPECT_EQ(pushed().size(), 1u);
}

TEST_F(VaultCloudCommands, SampleUnlockProvesThePasswordOnTheSampleAndPublishesNewMetadata) {
    on_sync(take_all);
    auto key = vault::legacy_v1_key(kPassword);
    ASSERT_TRUE(key.has_value());
    // The sample is sealed with a key derived from the password alone, so decrypting it is what
    // proves the password. The sealed text itself plays no part in the checks.
    const std::string sample = std::string(kVaultSealV1) + *vault::encrypt_v1("whatever it held", key->material());
    auto unlock = [&](const std::string& password, const std::string& s) {
        return call("vault_unlock_with_sample",
                    {{"password", password}, {"sampleCiphertext", s}, {"timeoutMinutes", 15}});
    };
    const std::string kNotBlob = "Sample is not a vault:AES256: blob";
    struct Case {
        std::string password, sample, error;
    };
    // Without its last colon the prefix is not recognised. With the colon but nothing after it,
    // the sample passes that check and then fails like a wrong password.
    const Case refused[] = {
        {kPassword, "vault:v2:abc", kNotBlob},
        {kPassword, "vault:AES256", kNotBlob},
        {kPassword, "vault:AES256:", "Invalid password"},
        {"Not-The-Password-1", sample, "Invalid password"},
    };
    for (const auto& c : refused) {
        auto r = unlock(c.password, c.sample);
        ASSERT_FALSE(r.has_value()) << c.sample;
        EXPECT_EQ(r.error(), c.error) << c.sample;
        // The cases share one device, so a refusal that left a vault behind would spoil the cases
        // after it and the real unlock below.
        EXPECT_EQ(vault().status(), VaultStatus::NotSetup);
    }

    LogCapture logs;
    auto made = unlock(kPassword, sample);
    ASSERT_TRUE(made.has_value()) << made.error();
    // The size is checked so that a further key, such as `format`, could not slip in beside the
    // three read below.
    EXPECT_EQ(made->size(), 3u) << *made;
    EXPECT_EQ((*made)["vault_id"].get<std::string>().size(), 36u);
    EXPECT_TRUE((*made)["verifier"].get<std::string>().starts_with(kVaultSealV1));
    EXPECT_EQ((*made)["verifier_v"], 1);
    EXPECT_EQ(vault().status(), VaultStatus::Unlocked);
    EXPECT_EQ(vault().vault_id(), (*made)["vault_id"]);
    EXPECT_TRUE(logs.contains("[Vault] vault_unlock_with_sample ok vault_id:" + (*made)["vault_id"].get<std::string>() +
                              " rebuilt:false"));
    EXPECT_EQ(Value::parse(setting("cloud_settings_v1"))["vault_meta"], *made) << "published";

    // Another device proves the same password against what was published.
    auto published = vault::VaultMeta::from_json(*made);
    ASSERT_TRUE(published.has_value());
    EXPECT_TRUE(vault::prove_password(*published, kPassword).has_value());
    EXPECT_EQ(vault::prove_password(*published, "Not-The-Password-1").error(), "Invalid password");
}

TEST_F(VaultCloudCommands, CloudMetaUnlockRefusalsLeaveTheDeviceWithoutAVault) {
    on_sync(take_all);
    // Makes valid metadata without giving this device a vault, as the status checks in the loop
    // confirm.
    auto made = vault_reset::make_key_material(kPassword, true);
    ASSERT_TRUE(made.has_value());
    // Each change works on a fresh copy of valid metadata, so a case differs from the good one
    // just where it says. The result is turned into JSON because that is how the command receives
    // it.
    auto with = [&](auto change) {
        auto m = made->meta;
        change(m);
        return Value::parse(m.serialize());
    };
    const std::string kUnsupported = "Unsupported cloud vault verifier version";
    struct Case {
        const char* name;
        Value meta;
        std::string password;
        std::string error;  // the whole text, or its start when it ends with ": "
    };
    // The unsupported cases use the right password, so their refusal can come from the metadata
    // alone. 2097152 KiB divided by 1048576 is the 2 GiB of the case's name. The last case fails
    // while its arguments are decoded, which is why its error names the argument and the command.
    const Case cases[] = {
        {"wrong password", Value::parse(made->meta.serialize()), "Not-The-Password-1", "Invalid password"},
        {"verifier_v 2, format 1", with([](auto& m) { m.format = 1; }), kPassword, kUnsupported},
        {"11 passes", with([](auto& m) { m.kdf->t = 11; }), kPassword, kUnsupported},
        {"2 GiB", with([](auto& m) { m.kdf->m_kib = 2097152; }), kPassword, kUnsupported},
        {"not metadata", Value("nonsense"), kPassword,
         "invalid args `meta` for command `vault_unlock_with_cloud_meta`: "},
    };
    for (const auto& c : cases) {
        auto r =
            call("vault_unlock_with_cloud_meta", {{"password", c.password}, {"meta", c.meta}, {"timeoutMinutes", 15}});
        ASSERT_FALSE(r.has_value()) << c.name;
        // An expected text ending in a colon and a blank is compared as a start only, since the
        // decoder's own wording follows it.
        if (c.error.ends_with(": "))
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
        else
            EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(vault().status(), VaultStatus::NotSetup) << c.name;
        EXPECT_TRUE(db().is_readable()) << c.name << ": the database is still the plain one";
    }

    // A password change persisted on this device comes first.
    auto transition = vault_rotation::transition_path(db());
    ASSERT_TRUE(transition.has_value());
    // Password and metadata are both good in the next call, so this file is the one thing that
    // stands in its way.
    write_file(*transition, "{}");
    auto pending =
        call("vault_unlock_with_cloud_meta",
             {{"password", kPassword}, {"meta", Value::parse(made->meta.serialize())}, {"timeoutMinutes", 15}});
    ASSERT_FALSE(pending.has_value());
    EXPECT_EQ(pending.error(), "Finish or cancel the vault password change first");
    // The file has to go before the next unlock, which would otherwise get the same refusal.
    std::filesystem::remove(*transition);

    auto unlocked =
        call("vault_unlock_with_cloud_meta",
             {{"password", kPassword}, {"meta", Value::parse(made->meta.serialize())}, {"timeoutMinutes", 7}});
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
    EXPECT_EQ(vault().status(), VaultStatus::Unlocked);
    // The refused calls asked for 15 minutes, so 7 can only come from the call that succeeded.
    EXPECT_EQ(vault().config()->timeout_minutes, 7u);
}

TEST_F(VaultCloudCommands, ForcePushAllLocalSendsEveryRecordAndStampsTheMetadataOnce) {
    on_sync(take_all);
    create_vault();
    Host h;
    h.id = "h1";
    h.label = "h1";
    h.address = "192.0.2.1";
    ASSERT_TRUE(db().insert_host(h).has_value());
    Identity i;
    i.id = "i1";
    i.label = "i1";
    ASSERT_TRUE(db().insert_identity(i).has_value());

    LogCapture logs;
    auto count = call("sync_force_push_all_local", {{"authToken", "t"}});
    ASSERT_TRUE(count.has_value()) << count.error();
    // One host, one identity and the settings action make 3.
    EXPECT_EQ(*count, 3);
    auto actions = pushed();
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0]["type"], "host");
    EXPECT_EQ(actions[1]["type"], "identity");
    EXPECT_EQ(actions[2]["action"], "set_settings");
    EXPECT_EQ(Value::parse(actions[2]["data"].get<std::string>())["vault_meta"]["vault_id"], *vault().vault_id());
    // The metadata is stamped into the document that is sent, while the setting, never written in
    // this test, stays absent.
    EXPECT_EQ(setting("cloud_settings_v1"), "<none>") << "the local copy is not changed";
    EXPECT_TRUE(logs.contains("[Sync] sync_force_push_all_local ok pushed:3"));

    // A local copy that is no document: the records go without the settings action.
    ASSERT_TRUE(db().set_setting("cloud_settings_v1", "not json").has_value());
    count = call("sync_force_push_all_local", {{"authToken", "t"}});
    ASSERT_TRUE(count.has_value()) << count.error();
    // The settings action is dropped and the command still succeeds with the two records; the
    // reason goes to the log. Publishing, in contrast, refuses a copy it cannot use.
    EXPECT_EQ(*count, 2);
    EXPECT_TRUE(
        logs.contains("[Sync] inject_vault_meta failed during force push error:cloud_settings is not valid JSON"));
}

}  // namespace
}  // namespace orv::testing
