// Setting a vault up, the state it leaves, locking and the key hand-out, against a real SQLCipher file.
#include <gtest/gtest.h>

#include "services/vault_crypto/vault_key_material.hpp"
#include "unit/vault/vault_fixture.hpp"

namespace orv::testing {
namespace {

// With no vault, key_snapshot() succeeds with an empty value, while held_key() and seal_field()
// report an error. Callers can thus tell "no vault" from "locked", where the snapshot itself is an
// error.
TEST_F(VaultTest, FreshDeviceHasNoVaultAndHandsOutNoKey) {
    EXPECT_EQ(vault().status(), VaultStatus::NotSetup);
    auto snap = vault().key_snapshot();
    ASSERT_TRUE(snap.has_value()) << snap.error();
    EXPECT_FALSE(snap->has_value());
    EXPECT_EQ(vault().held_key().error(), "Vault is locked");
    EXPECT_EQ(vault().seal_field("x", {"hosts", "h1", {}}).error(), "Vault is locked");
    EXPECT_FALSE(vault().key_held());
    EXPECT_TRUE(vault().not_locked_or_unset());
    EXPECT_FALSE(vault().vault_id().has_value());
}

TEST_F(VaultTest, FirstFormatSetUpEncryptsTheFileAndWritesTheMetaFile) {
    LogCapture logs;
    auto cfg = create(kVaultPassword, 0);
    // The configuration counts this format as 0, although the key object for the same vault
    // reports format 1.
    EXPECT_EQ(cfg.format, 0u);
    EXPECT_EQ(cfg.timeout_minutes, 0u);
    ASSERT_TRUE(cfg.vault_id.has_value());
    // The text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(cfg.vault_id->size(), 36u);
    // This format needs neither, as its key is made from the password alone; the verifier is what
    // proves that key.
    EXPECT_FALSE(cfg.kdf.has_value());
    EXPECT_FALSE(cfg.wrapped_dek.has_value());
    EXPECT_TRUE(vault::check_value_opens(cfg.verifier, vault::legacy_v1_key(kVaultPassword)->material()));
    EXPECT_TRUE(logs.contains("[Vault] Vault created and local DB encrypted"));
    EXPECT_EQ(vault().status(), VaultStatus::Unlocked);

    // The copy beside the file holds the whole configuration, members in their order.
    auto meta = read_file(meta_path());
    // Position 0 means the file starts with this member and has no leading white space.
    EXPECT_EQ(meta.find("{\"verifier\":"), 0u) << meta;
    // "kdf" and "wrapped_dek" have to be present even though this configuration holds no value for
    // them.
    const char* order[] = {"\"verifier\"", "\"timeout_minutes\"", "\"created_at\"", "\"vault_id\"", "\"format\"",
                           "\"kdf\"",      "\"wrapped_dek\""};
    std::size_t last = 0;
    for (auto m : order) {
        auto at = meta.find(m);
        ASSERT_NE(at, std::string::npos) << m;
        // Each name's first occurrence must not lie before the previous one's, which checks the
        // order without parsing the JSON.
        EXPECT_GE(at, last) << m;
        last = at;
    }
    EXPECT_EQ(std::filesystem::status(meta_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Outside the program: unreadable without the key, readable with the format-1 key.
    std::string out;
    EXPECT_NE(cli_count_hosts(nullptr, &out), 0) << out;
    // The SQLCipher key is derived from the vault key, so an outside tool needs db_key_of() and
    // not the password.
    auto key = db_key_of(*vault::legacy_v1_key(kVaultPassword));
    EXPECT_EQ(cli_count_hosts(&key, &out), 0) << out;
    EXPECT_EQ(out, "0\n");
}

// The floor file decides the format of a new vault: with 2 in it, create() makes a vault with a
// wrapped key and KDF parameters.
TEST_F(VaultTest, SecondFormatSetUpWhenTheFloorIsTwo) {
    set_floor("2");
    LogCapture logs;
    auto cfg = create();
    EXPECT_EQ(cfg.format, 2u);
    ASSERT_TRUE(cfg.kdf.has_value());
    // 65536 KiB is 64 MiB of memory for the key derivation.
    EXPECT_EQ(cfg.kdf->m_kib, 65536u);
    EXPECT_TRUE(cfg.wrapped_dek.has_value());
    // A second-format set-up ends in the cloud-first unlock, so that path's message is logged and
    // not the one of the first format.
    EXPECT_FALSE(logs.contains("[Vault] Vault created and local DB encrypted"));
    EXPECT_TRUE(logs.contains("[Vault] Vault unlocked (cloud-first) rebuilt:false"));
    auto key = vault().held_key();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->format(), 2u);
    EXPECT_EQ(key->vault_id(), *cfg.vault_id);
    auto dbk = db_key_of(*key);
    std::string out;
    EXPECT_EQ(cli_count_hosts(&dbk, &out), 0) << out;
    EXPECT_NE(cli_count_hosts(nullptr, &out), 0) << out;
}

TEST_F(VaultTest, SetUpRefusals) {
    // The password policy refuses before anything is written.
    auto weak = vault().create("short", 15);
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error(), "PASSWORD_TOO_SHORT");
    EXPECT_FALSE(std::filesystem::exists(meta_path()));
    EXPECT_EQ(vault().status(), VaultStatus::NotSetup);

    set_floor("7");
    auto bad_floor = vault().create(kVaultPassword, 15);
    ASSERT_FALSE(bad_floor);
    EXPECT_EQ(bad_floor.error(), "Invalid vault format floor");
    // The unusable floor has to go, or the create() below would be refused for the same reason and
    // no vault would exist for the remaining checks.
    std::filesystem::remove(dir_ / "data.db.vault-floor");

    // An existing vault is never set up again: unlocked, locked, or seen only through its file copy.
    create();
    auto again = vault().create(kOtherPassword, 15);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("already set up"), std::string::npos) << again.error();
    ASSERT_TRUE(vault().lock());
    EXPECT_FALSE(vault().create(kOtherPassword, 15));
    open();  // encrypted file, no configuration in memory
    EXPECT_FALSE(vault().create(kOtherPassword, 15));
    // The original password still unlocks: nothing was re-keyed.
    EXPECT_TRUE(vault().unlock(kVaultPassword));
}

// On a device that has a vault, the refusal to set up another comes before any verdict on the password.
TEST_F(VaultTest, ExistingVaultIsRefusedBeforeThePasswordIsJudged) {
    // On a fresh device "short" is answered with PASSWORD_TOO_SHORT, so getting this text for it
    // shows that the check for an existing vault ran first.
    const char* kAlreadySetUp = "A vault is already set up on this device; unlock it instead";
    const char* passwords[] = {"short", "password", kOtherPassword};
    auto expect_refused = [&](const char* state) {
        for (const char* pw : passwords) {
            auto r = vault().create(pw, 15);
            // A fatal assertion inside a lambda leaves only the lambda; the test goes on with the
            // next state.
            ASSERT_FALSE(r) << state << " " << pw;
            EXPECT_EQ(r.error(), kAlreadySetUp) << state << " " << pw;
        }
    };
    create();
    expect_refused("unlocked");
    ASSERT_TRUE(vault().lock());
    expect_refused("locked");
    open();
    expect_refused("encrypted file after a restart");
    // Only the copy beside the file tells of the vault.
    std::filesystem::remove(db_path());
    open();
    // The file just opened is a new plain one. Being readable, it gives no hint of a vault, which
    // leaves the metadata copy as the sole reason for the refusal.
    ASSERT_TRUE(db().is_readable());
    expect_refused("vault-meta copy only");
}

// lock() drops the key and opens the file again without it. SQLCipher then cannot read the header,
// hence the "file is not a database" error from the first query.
TEST_F(VaultTest, LockDropsKeysAndReopensWithoutTheKey) {
    create();
    LogCapture logs;
    ASSERT_TRUE(vault().lock());
    EXPECT_EQ(vault().status(), VaultStatus::Locked);
    EXPECT_FALSE(vault().key_held());
    EXPECT_FALSE(vault().not_locked_or_unset());
    EXPECT_EQ(vault().key_snapshot().error(), "Vault is locked");
    EXPECT_FALSE(db().is_readable());
    auto hosts = db().get_all_hosts();
    ASSERT_FALSE(hosts);
    EXPECT_NE(hosts.error().find("file is not a database"), std::string::npos) << hosts.error();
    // Locking again repeats the reopen and logs again.
    ASSERT_TRUE(vault().lock());
    EXPECT_EQ(logs.count("[Vault] Vault locked"), 2u);
}

// The lock does not ask whether a vault exists. Afterwards key_snapshot() is an error, where
// before the lock it would have been an empty success.
TEST_F(VaultTest, LockWithoutAVaultReportsLocked) {
    ASSERT_TRUE(vault().lock());
    EXPECT_EQ(vault().status(), VaultStatus::Locked);
    EXPECT_EQ(vault().key_snapshot().error(), "Vault is locked");
}

TEST_F(VaultTest, LockReportsADatabaseThatCannotBeReopened) {
    create();
    // Renaming the folder makes the path invalid for a new open, while the connection already open
    // keeps its file.
    auto moved = dir_.path().string() + ".away";
    std::filesystem::rename(dir_.path(), moved);
    LogCapture logs;
    auto st = vault().lock();
    // The folder goes back before the first assertion, so a failing check cannot leave it under
    // the other name.
    std::filesystem::rename(moved, dir_.path());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("Failed to reopen DB for relock"), std::string::npos) << st.error();
    EXPECT_TRUE(logs.contains("[Vault] db.relock failed during lock error:"));
    EXPECT_FALSE(logs.contains("[Vault] Vault locked"));
    // The key is gone all the same.
    EXPECT_FALSE(vault().key_held());
    EXPECT_EQ(vault().status(), VaultStatus::Locked);
}

// "Locked" is said only once the keyed connection is gone: a lock whose reopen fails answers the error and
// leaves no row readable, the same for the soft lock.
TEST_F(VaultTest, LocksWhoseReopenFailsLeaveNothingReadable) {
    // A pointer to the member function lets both locks run through exactly the same steps.
    struct Case {
        const char* name;
        Status (VaultService::*lock)();
    };
    for (auto c : {Case{"lock", &VaultService::lock}, Case{"soft lock", &VaultService::lock_blocking}}) {
        SCOPED_TRACE(c.name);
        // The first round sets the vault up and the second unlocks it. That unlock also shows that
        // a vault whose lock failed to reopen the file can be opened again once the folder is
        // back.
        if (vault().status() != VaultStatus::NotSetup) {
            ASSERT_TRUE(vault().unlock(kVaultPassword));
        } else {
            create();
        }
        // The host id contains the case's name, so the second round does not insert the first
        // round's host again.
        ASSERT_TRUE(db().insert_host(sample_host(std::string("h-") + c.name)));
        auto moved = dir_.path().string() + ".away";
        std::filesystem::rename(dir_.path(), moved);
        auto st = (vault().*c.lock)();
        std::filesystem::rename(moved, dir_.path());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), "Failed to reopen DB for relock: unable to open database file");
        EXPECT_EQ(vault().status(), VaultStatus::Locked);
        EXPECT_FALSE(vault().key_held());
        // Checked by real reads as well as by the flag: a keyed connection left open would still
        // return the hosts and the configuration.
        EXPECT_FALSE(db().is_readable());
        EXPECT_FALSE(db().get_all_hosts().has_value());
        EXPECT_FALSE(db().load_vault_config().has_value());
    }
}

// lock_blocking() moves the held key to a second slot, where a re-key can still get it. A plain
// lock() empties that slot too.
TEST_F(VaultTest, SoftLockKeepsTheKeyAsideUntilTheNextLock) {
    create();
    auto before = *vault().held_key();
    ASSERT_TRUE(vault().lock_blocking());
    EXPECT_EQ(vault().status(), VaultStatus::Locked);
    auto retained = vault().retained_key();
    // Two layers: the outer result says whether the slot could be read, the inner optional whether
    // it holds a key.
    ASSERT_TRUE(retained && retained->has_value());
    EXPECT_TRUE((*retained)->same_as(before));
    EXPECT_FALSE(db().is_readable());
    // Already locked: the retained key stays.
    ASSERT_TRUE(vault().lock_blocking());
    EXPECT_TRUE(vault().retained_key()->has_value());
    ASSERT_TRUE(vault().lock());
    EXPECT_FALSE(vault().retained_key()->has_value());
}

TEST_F(VaultTest, PoisonedLocks) {
    create();
    // With the retained slot's lock poisoned, lock() fails before it drops anything, so the vault
    // stays open and its key is still held.
    vault().poison_for_test(VaultService::LockName::Retained);
    EXPECT_EQ(vault().lock().error(), "Vault lock poisoned");
    EXPECT_TRUE(vault().key_held());  // nothing changed
    // From here on both locks are poisoned, and reading the key, sealing and the soft lock all
    // answer the error.
    vault().poison_for_test(VaultService::LockName::Key);
    EXPECT_EQ(vault().key_snapshot().error(), "Vault lock poisoned");
    EXPECT_EQ(vault().seal_field("x", {"hosts", "h", {}}).error(), "Vault lock poisoned");
    EXPECT_EQ(vault().lock_blocking().error(), "Vault lock poisoned");
}

TEST_F(VaultTest, ReloadForUserForgetsBothKeys) {
    create();
    // The soft lock fills the retained slot and the unlock puts a key in hand; after the reload
    // neither slot may hold one.
    ASSERT_TRUE(vault().lock_blocking());
    ASSERT_TRUE(vault().unlock(kVaultPassword));
    LogCapture logs;
    vault().reload_for_user();
    EXPECT_EQ(vault().status(), VaultStatus::Locked);
    EXPECT_FALSE(vault().key_held());
    EXPECT_FALSE(vault().retained_key()->has_value());
    EXPECT_TRUE(logs.contains("[Vault] Reloaded vault config from per-user DB"));
}

TEST_F(VaultTest, VaultIdBackfillAndSetVaultIdWithoutVault) {
    // Without a vault there is nothing to attach an id to, so the three calls refuse and none of
    // them makes up a configuration.
    EXPECT_EQ(vault().set_vault_id("x").error(), "Vault not set up");
    EXPECT_EQ(vault_service::ensure_vault_id(vault()).error(), "Vault not set up");
    EXPECT_EQ(vault_service::require_local_vault(vault()).error(), "Vault not set up");

    auto cfg = create();
    // A configuration from an older release, without an id.
    cfg.vault_id.reset();
    // The row is saved while the database is still keyed. Only the restart and unlock that follow
    // make the vault read the configuration without its id.
    ASSERT_TRUE(db().save_vault_config(cfg));
    open();
    ASSERT_TRUE(vault().unlock(kVaultPassword));
    ASSERT_FALSE(vault().vault_id().has_value());
    LogCapture logs;
    auto id = vault_service::ensure_vault_id(vault());
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(id->size(), 36u);
    // Compares the id with a lower-cased copy of itself, so an upper-case digit fails the test.
    // The cast is needed because tolower() is undefined for negative char values.
    EXPECT_EQ(*id, [&] {
        std::string s = *id;
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }());
    EXPECT_TRUE(logs.contains("[Vault] Backfilled vault_id during ensure (legacy upgrade)"));
    // The new id must reach the file beside the database as well as the row inside it; a locked
    // device can read only the former.
    EXPECT_NE(read_file(meta_path()).find(*id), std::string::npos);
    EXPECT_EQ((*db().load_vault_config())->vault_id, *id);
    // The second call returns the stored id. The count of 1 below shows that it neither generated
    // nor logged another.
    EXPECT_EQ(*vault_service::ensure_vault_id(vault()), *id);
    EXPECT_EQ(logs.count("Backfilled"), 1u);
    auto meta = vault_service::require_local_vault(vault());
    ASSERT_TRUE(meta.has_value()) << meta.error();
    EXPECT_EQ(meta->vault_id, *id);
}

}  // namespace
}  // namespace orv::testing
