// Unlocking by password, the password proofs, opening host credentials and the re-key.
#include <gtest/gtest.h>

#include "services/vault_crypto/vault_key_material.hpp"
#include "unit/vault/vault_fixture.hpp"

namespace orv::testing {
namespace {

TEST_F(VaultTest, FirstFormatUnlockAfterRestart) {
    auto cfg = create();
    open();
    EXPECT_EQ(vault().status(), VaultStatus::Locked);
    // The configuration row lies inside the encrypted file, so after a restart it is out of reach
    // until the right key opens the database.
    EXPECT_FALSE(vault().config().has_value());
    // A locked device still knows its vault id from the file beside the database.
    EXPECT_EQ(vault().vault_id(), cfg.vault_id);

    auto wrong = vault().unlock(kOtherPassword);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Invalid password");
    EXPECT_EQ(vault().status(), VaultStatus::Locked);
    // A failed unlock must leave the file as closed as it was before the attempt.
    EXPECT_FALSE(db().is_readable());

    LogCapture logs;
    ASSERT_TRUE(vault().unlock(kVaultPassword));
    EXPECT_EQ(vault().status(), VaultStatus::Unlocked);
    EXPECT_EQ(vault().config()->vault_id, cfg.vault_id);
    EXPECT_TRUE(logs.contains("[Vault] Vault unlocked"));
    EXPECT_TRUE(db().is_readable());
    EXPECT_TRUE(db().get_all_hosts().has_value());
}

// Unlike a restart, lock() keeps the configuration in memory. A wrong password then fails with a
// decryption error and not with "Invalid password".
TEST_F(VaultTest, FirstFormatWrongPasswordWithConfigurationInMemory) {
    create();
    ASSERT_TRUE(vault().lock());
    auto wrong = vault().unlock(kOtherPassword);
    ASSERT_FALSE(wrong);
    // rfind() with position 0 tests for a prefix: the wording after it may vary.
    EXPECT_EQ(wrong.error().rfind("Decryption failed: ", 0), 0u) << wrong.error();
    EXPECT_EQ(vault().status(), VaultStatus::Locked);
    ASSERT_TRUE(vault().unlock(kVaultPassword));
    EXPECT_TRUE(vault().key_held());
}

TEST_F(VaultTest, NothingStoredAndAKeyThatDoesNotOpenTheFile) {
    create();
    // With this file gone, the one remaining copy of the configuration is inside the encrypted
    // database, which the wrong password cannot open. The unlock therefore reports missing
    // metadata and cannot judge the password.
    std::filesystem::remove(meta_path());
    open();
    EXPECT_EQ(vault().unlock(kOtherPassword).error(), "Local vault metadata is missing");
}

TEST_F(VaultTest, FirstFormatRowMissingIsRebuiltFromTheProvenKey) {
    create();
    // The delete needs the keyed connection and so has to come before open(). Together with the
    // removed file it destroys both copies of the configuration.
    exec_sql(db(), "DELETE FROM vault_config");
    std::filesystem::remove(meta_path());
    open();
    LogCapture logs;
    ASSERT_TRUE(vault().unlock(kVaultPassword));
    EXPECT_TRUE(logs.contains("rebuilt from the proven key"));
    auto cfg = vault().config();
    ASSERT_TRUE(cfg.has_value());
    // The password opens the file, which proves the key; the rest is filled with defaults. The
    // timeout becomes 15, and the vault id stays empty because it cannot be derived from the key.
    EXPECT_EQ(cfg->timeout_minutes, 15u);
    EXPECT_EQ(cfg->format, 0u);
    EXPECT_FALSE(cfg->vault_id.has_value());
    EXPECT_TRUE(std::filesystem::exists(meta_path()));
    // The row in the database has to equal the configuration in memory. The first star opens the
    // result, the second the optional row.
    EXPECT_EQ(**db().load_vault_config(), *cfg);
}

TEST_F(VaultTest, FirstFormatConfigurationOverAPlaintextFileEncryptsIt) {
    // A set-up whose conversion never ran: configuration saved, file still plain.
    vault::VaultConfig cfg;
    cfg.verifier = *vault::make_check_value(vault::legacy_v1_key(kVaultPassword)->material());
    cfg.vault_id = "2f1c6f1e-2a7b-4c55-9d1e-1f5c2a3b4c5d";
    ASSERT_TRUE(db().save_vault_config(cfg));
    open();
    // The saved configuration alone makes the device count as locked, even though the file is
    // still plain and readable.
    EXPECT_EQ(vault().status(), VaultStatus::Locked);
    LogCapture logs;
    ASSERT_TRUE(vault().unlock(kVaultPassword));
    EXPECT_TRUE(logs.contains("[Vault] Upgrading plaintext DB to SQLCipher with vault key"));
    std::string out;
    // A failing read without a key shows that the unlock really converted the file.
    EXPECT_NE(cli_count_hosts(nullptr, &out), 0) << out;
}

// In this format the password only unwraps a stored key, so the wrapped key must be known before
// the database can be opened. After a restart it comes from the file beside the database.
TEST_F(VaultTest, SecondFormatUnlockFromTheMetaFile) {
    set_floor("2");
    auto cfg = create();
    open();
    EXPECT_EQ(vault().unlock(kOtherPassword).error(), "Invalid password");
    EXPECT_FALSE(db().is_readable());
    LogCapture logs;
    ASSERT_TRUE(vault().unlock(kVaultPassword));
    EXPECT_TRUE(logs.contains("[Vault] Vault unlocked format:2"));
    EXPECT_EQ(vault().config()->wrapped_dek, cfg.wrapped_dek);
    EXPECT_EQ(vault().held_key()->vault_id(), *cfg.vault_id);
}

TEST_F(VaultTest, PasswordProofs) {
    EXPECT_EQ(vault().is_current_password(kVaultPassword).error(), "Vault is locked");
    // Nothing stored: any password gives a format-1 key.
    auto any = vault().key_for_password("whatever");
    // With no verifier to check against, the password is not judged at all; the key is simply
    // derived from it.
    ASSERT_TRUE(any.has_value());
    EXPECT_EQ(any->format(), 1u);

    set_floor("2");
    create();
    // The answer has two levels: true or false is a verdict on the password, while an error means
    // that no verdict was possible because the vault is locked.
    EXPECT_TRUE(*vault().is_current_password(kVaultPassword));
    EXPECT_FALSE(*vault().is_current_password(kOtherPassword));
    EXPECT_EQ(vault().key_for_password(kOtherPassword).error(), "Invalid password");
    ASSERT_TRUE(vault().lock());
    // Even the right password gets the error here, as the comparison needs an open vault.
    EXPECT_EQ(vault().is_current_password(kVaultPassword).error(), "Vault is locked");
}

TEST_F(VaultTest, HostCredentialsSealedWhileUnlockedOpenAgainAfterLockAndUnlock) {
    create();
    Host h = sample_host("h1");
    h.ssh_config.password = *vault().seal_field(
        "s3cret", {"hosts", "h1", {vault::PathSegment::key("ssh_config"), vault::PathSegment::key("password")}});
    h.ssh_config.passphrase = "plain-phrase";
    ASSERT_TRUE(db().insert_host(h));
    // The sealed text is stored as it is; the prefix belongs to the first format, which create()
    // uses without a floor file.
    EXPECT_EQ(query_one(db(), "SELECT ssh_password FROM hosts").rfind("vault:AES256:", 0), 0u);

    ASSERT_TRUE(vault().lock());
    // While locked nothing can be read at all; after the unlock the value opens.
    ASSERT_TRUE(vault().unlock(kVaultPassword));
    auto hosts = db().get_all_hosts();
    ASSERT_TRUE(hosts && hosts->size() == 1);
    // Returns a record with the credentials opened. The plain passphrase passes through and does
    // not set credentials_locked.
    auto opened = vault_service::open_host_credentials(vault(), (*hosts)[0]);
    EXPECT_EQ(opened.ssh_config.password, "s3cret");
    EXPECT_EQ(opened.ssh_config.passphrase, "plain-phrase");
    EXPECT_FALSE(opened.credentials_locked);

    // Without a key the sealed value stays and the record says so; a plain value passes through.
    auto row = (*hosts)[0];
    ASSERT_TRUE(vault().lock_blocking());
    LogCapture logs;
    auto locked = vault_service::open_host_credentials(vault(), row);
    EXPECT_EQ(locked.ssh_config.password, row.ssh_config.password);
    EXPECT_TRUE(locked.credentials_locked);
    EXPECT_TRUE(logs.contains("[Vault] decrypt_credential skipped: vault locked"));
}

TEST_F(VaultTest, CredentialOpeningEdgeCases) {
    set_floor("2");
    create();
    const vault::FieldContext pw_ctx{
        "hosts", "h1", {vault::PathSegment::key("ssh_config"), vault::PathSegment::key("password")}};
    auto sealed_pw = *vault().seal_field("pw", pw_ctx);
    // Sealed for another record: stays sealed.
    auto other = *vault().seal_field(
        "phrase", {"hosts", "h2", {vault::PathSegment::key("ssh_config"), vault::PathSegment::key("passphrase")}});
    Host h = sample_host("h1");
    h.ssh_config.password = sealed_pw;
    h.ssh_config.passphrase = other;
    LogCapture logs;
    auto opened = vault_service::open_host_credentials(vault(), h);
    // The credentials are opened one by one: the bad passphrase keeps its sealed text and sets the
    // flag, but the good password is still opened.
    EXPECT_EQ(opened.ssh_config.password, "pw");
    EXPECT_EQ(opened.ssh_config.passphrase, other);
    EXPECT_TRUE(opened.credentials_locked);
    EXPECT_TRUE(logs.contains("[Vault] decrypt_credential failed error:"));

    // The bare prefix with nothing sealed behind it comes back unchanged and raises no error.
    EXPECT_EQ(vault_service::decrypt_credential(vault(), "h1", "password", "vault:v2:"), "vault:v2:");
    EXPECT_EQ(vault_service::decrypt_credential(vault(), "h1", "password", "plain"), "plain");
    auto bare = vault_service::open_host_credentials(vault(), sample_host("h3"));
    // A host without credentials has nothing that could be locked, so the flag stays false.
    EXPECT_FALSE(bare.credentials_locked);
    EXPECT_FALSE(bare.ssh_config.password.has_value());
}

TEST_F(VaultTest, RekeyMovesFileTextsAndPendingRowsToTheNewGeneration) {
    auto old_cfg = create();
    // A copy taken while the vault is open: the soft lock below empties the hand, and the re-key
    // needs the old key as an argument.
    auto old_key = *vault().held_key();
    const vault::FieldContext ctx{
        "hosts", "h1", {vault::PathSegment::key("ssh_config"), vault::PathSegment::key("password")}};
    Host h = sample_host("h1");
    h.ssh_config.password = *vault().seal_field("s3cret", ctx);
    ASSERT_TRUE(db().insert_host(h));  // pending upsert (1)
    Host synced = sample_host("h2");
    ASSERT_TRUE(db().insert_host(synced));
    // Sets up the contrast: h2 counts as already synced while h1 stays pending, and the two
    // settings are treated differently by the re-key.
    exec_sql(db(),
             "UPDATE hosts SET sync_status = 0 WHERE id = 'h2';"
             "INSERT INTO settings (key, value) VALUES ('theme', 'dark'), ('cloud_settings_v1', '{}');");
    // The re-key starts from a soft-locked vault and leaves it unlocked under the new key, with
    // the retained slot empty.
    ASSERT_TRUE(vault().lock_blocking());

    auto next = vault_reset::make_key_material(kOtherPassword, true);
    ASSERT_TRUE(next.has_value()) << next.error();
    auto new_key = next->key;
    ASSERT_TRUE(vault().rekey_database(old_key, next->key, next->meta));

    EXPECT_EQ(vault().status(), VaultStatus::Unlocked);
    EXPECT_TRUE(vault().held_key()->same_as(new_key));
    EXPECT_FALSE(vault().retained_key()->has_value());
    // The timeout is carried over from the old configuration, while the vault id comes from the
    // new metadata.
    EXPECT_EQ(vault().config()->timeout_minutes, 15u);
    EXPECT_EQ(vault().config()->vault_id, next->meta.vault_id);
    // The pending row goes from 1 to 3, and the row at 0 keeps its status.
    EXPECT_EQ(query_one(db(), "SELECT sync_status FROM hosts WHERE id='h1'"), "3");
    EXPECT_EQ(query_one(db(), "SELECT sync_status FROM hosts WHERE id='h2'"), "0");
    // The ordinary setting is found in the rotation table afterwards, while cloud_settings_v1 is
    // gone from the settings.
    EXPECT_EQ(query_one(db(), "SELECT value FROM vault_rotation_local_settings WHERE key='theme'"), "dark");
    EXPECT_EQ(query_one(db(), "SELECT count(*) FROM settings WHERE key='cloud_settings_v1'"), "0");
    // The text changed from the first format's prefix to the second's. It opens with the same
    // context as before, because the record and the field did not change.
    auto stored = query_one(db(), "SELECT ssh_password FROM hosts WHERE id='h1'");
    EXPECT_EQ(stored.rfind("vault:v2:", 0), 0u);
    EXPECT_EQ(*vault::decrypt_field(new_key, stored, ctx), "s3cret");

    // Only the new key opens the file now.
    std::string out;
    auto old_db = db_key_of(old_key);
    auto new_db = db_key_of(new_key);
    EXPECT_NE(cli_count_hosts(&old_db, &out), 0) << out;
    EXPECT_EQ(cli_count_hosts(&new_db, &out), 0) << out;

    // A second run over a file already on the new key finishes without re-keying.
    ASSERT_TRUE(vault().rekey_database(new_key, new_key, next->meta));
    EXPECT_EQ(old_cfg.format, 0u);
}

TEST_F(VaultTest, CloudFirstUnlockWhileUnlockedUnderAnotherKeyKeepsTheOldFileAside) {
    // This device's own vault is open, with a row only it has; the account's vault is another one.
    create(kOtherPassword);
    // Derived now, as the held key is replaced below and the file set aside can be opened with
    // this one only.
    const auto old_db = db_key_of(*vault().held_key());
    ASSERT_TRUE(db().insert_host(sample_host("local-only")));
    auto account = vault_reset::make_key_material(kVaultPassword, true);
    ASSERT_TRUE(account.has_value()) << account.error();

    LogCapture logs;
    // The password is checked against the account's metadata and not against the local vault,
    // whose password is another one. True means that the local file was replaced.
    auto rebuilt = vault().unlock_with_cloud_meta(kVaultPassword, account->meta, 15);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
    EXPECT_TRUE(*rebuilt);
    EXPECT_TRUE(logs.contains("[Vault] Local DB key mismatch after cloud verifier passed — rebuilding mirror"));
    EXPECT_FALSE(logs.contains("Migrating plaintext DB"));
    EXPECT_EQ(vault().status(), VaultStatus::Unlocked);
    EXPECT_TRUE(vault().held_key()->same_as(account->key));
    // The account's file starts empty; the old row is not carried over into it.
    EXPECT_EQ(db().get_all_hosts()->size(), 0u);

    auto aside_files = [&] {
        std::vector<std::filesystem::path> found;
        // Requiring the extension .bak leaves out the metadata copy, whose name ends in
        // .bak.vault-meta, so one set-aside database counts once.
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            if (e.path().filename().string().starts_with("data.db.mismatch-") && e.path().extension() == ".bak")
                found.push_back(e.path());
        return found;
    };
    auto aside = aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(aside[0].string() + ".vault-meta"));
    std::string out;
    ASSERT_EQ(sqlcipher_cli(aside[0], key_pragma(old_db) + "SELECT id FROM hosts;\n", &out), 0) << out;
    EXPECT_NE(out.find("local-only"), std::string::npos) << out;
    const auto new_db = db_key_of(account->key);
    EXPECT_EQ(cli_count_hosts(&new_db, &out), 0) << out;

    // The same vault again while it is open: only the configuration is written.
    ASSERT_TRUE(db().insert_host(sample_host("after")));
    // The timeout changes from 15 to 30 to make the write visible, both in memory and in the
    // database row, while the answer is false because nothing was rebuilt.
    auto again = vault().unlock_with_cloud_meta(kVaultPassword, account->meta, 30);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(*again);
    EXPECT_EQ(aside_files().size(), 1u);
    EXPECT_EQ(vault().config()->timeout_minutes, 30u);
    EXPECT_EQ((**db().load_vault_config()).timeout_minutes, 30u);
    EXPECT_EQ(db().get_all_hosts()->size(), 1u);
    EXPECT_EQ(cli_count_hosts(&new_db, &out), 0) << out;
}

TEST_F(VaultTest, RekeyWithKeysThatDoNotOpenTheFileChangesNothing) {
    create();
    ASSERT_TRUE(vault().lock());
    // Neither generation belongs to this vault: the file is still under the key made from
    // kVaultPassword.
    auto a = vault_reset::make_key_material(kOtherPassword, true);
    auto b = vault_reset::make_key_material(kOtherPassword, true);
    auto st = vault().rekey_database(a->key, b->key, b->meta);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("wrong key"), std::string::npos) << st.error();
    EXPECT_EQ(vault().status(), VaultStatus::Locked);
    // The original password still opens the file, so the refused re-key left the database and its
    // metadata usable.
    ASSERT_TRUE(vault().unlock(kVaultPassword));
}

}  // namespace
}  // namespace orv::testing
