// The remembered password in a real Secret Service: a private D-Bus session bus with gnome-keyring-daemon,
// started by the test (never the user's bus) and checked from outside with `secret-tool`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/secret_store.hpp"
#include "services/vault/keychain_service.hpp"
#include "services/vault_crypto/vault_key_material.hpp"
#include "support/keyring.hpp"
#include "unit/vault/vault_fixture.hpp"

namespace orv::testing {
namespace {

// One bus and keyring for the whole program, as libsecret keeps its connection to the first bus it found; started
// only when the keychain's tests are to run.
class KeyringSession : public ::testing::Environment {
public:
    // Googletest calls this once, after the test filter is applied and before the first test. When
    // it returns early, or the keyring fails to start, ready() stays false and the process
    // environment is untouched.
    void SetUp() override {
        const auto* suite = keychain_suite();
        // The count is zero when a filter deselects the suite: a run with
        // --gtest_filter=LocalText.* starts no daemon.
        if (!suite || suite->test_to_run_count() == 0) return;
        keyring_ = std::make_unique<Keyring>();
        // The final 1 overwrites an address already in the environment, so the desktop session's
        // own bus is replaced for this process. It has to happen before the first libsecret call,
        // because a connection made earlier would stay on the other bus.
        if (keyring_->ready()) ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring_->address.c_str(), 1);
    }
    void TearDown() override { keyring_.reset(); }
    // Dereferences keyring_ without a check, so it may be called only once ready() has answered
    // true; the fixture's SetUp asserts that before a test body runs.
    static std::string lookup(const std::string& account) { return instance->keyring_->lookup(account); }
    bool ready() const { return keyring_ && keyring_->ready(); }
    // A borrowed pointer: googletest owns the registered environment and deletes it.
    static KeyringSession* instance;

private:
    // Finds the suite by its name as text. Renaming the KeychainTest fixture without changing this
    // literal would leave the keyring unstarted, and the fixture's tests would then fail on the
    // ready() assertion.
    static const ::testing::TestSuite* keychain_suite() {
        const auto* unit = ::testing::UnitTest::GetInstance();
        for (int i = 0; i < unit->total_test_suite_count(); ++i)
            if (std::string_view(unit->GetTestSuite(i)->name()) == "KeychainTest") return unit->GetTestSuite(i);
        return nullptr;
    }

    std::unique_ptr<Keyring> keyring_;
};
KeyringSession* KeyringSession::instance = nullptr;
// Registration is a side effect of initialising this variable, so it is done before main runs the
// tests. The pointer above is constant-initialised and therefore already null when this assignment
// happens.
[[maybe_unused]] auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(KeyringSession::instance = new KeyringSession());

class KeychainTest : public VaultTest {
protected:
    // A fatal failure here makes googletest skip the test body, so the bodies use the keyring and
    // keychain_ without checking them again.
    void SetUp() override {
        ASSERT_TRUE(platform::secret_store_available()) << "built without libsecret";
        ASSERT_TRUE(KeyringSession::instance->ready()) << "no private session bus";
        VaultTest::SetUp();
        // The test and the service share this one Paths object, which is how sign_in() changes the
        // account that an already built KeychainService works for. The keyring outlives the single
        // test, so the tests use different account names.
        paths_ = std::make_shared<Paths>(dir_.path());
        keychain_ = std::make_shared<KeychainService>(paths_);
        keychain_->delete_password();
    }
    void sign_in(const std::string& account) { paths_->set_user(account, account); }

    std::shared_ptr<Paths> paths_;
    std::shared_ptr<KeychainService> keychain_;
};

// Without an active user a read finds nothing and a write is an error, but a delete succeeds,
// since there is no entry to remove.
TEST_F(KeychainTest, BeforeSignIn) {
    LogCapture logs;
    EXPECT_FALSE(keychain_->get_password().has_value());
    EXPECT_EQ(keychain_->set_password("x").error(), "no active user — log in before touching the keychain");
    EXPECT_TRUE(keychain_->delete_password());
    EXPECT_TRUE(logs.contains("[Keychain] get_password: no entry resolvable reason:no active user"));
    EXPECT_TRUE(logs.contains("[Keychain] delete_password: nothing to delete reason:"));
}

TEST_F(KeychainTest, StoreReadDeleteSeenFromOutside) {
    sign_in("acct-1");
    // Characters of two and four bytes in UTF-8 show that the password reaches secret-tool and
    // comes back byte for byte.
    const std::string pw = "Pässwörd-🔑-long-enough";
    LogCapture logs;
    ASSERT_TRUE(keychain_->set_password(pw));
    EXPECT_EQ(KeyringSession::lookup("acct-1"), pw);
    EXPECT_EQ(keychain_->get_password(), pw);
    EXPECT_TRUE(keychain_service::has_remembered_password(*keychain_));
    ASSERT_TRUE(keychain_->delete_password());
    EXPECT_EQ(KeyringSession::lookup("acct-1"), "");
    EXPECT_FALSE(keychain_->get_password().has_value());
    // Deleting an entry that is already gone is a success too; only the log tells the two cases
    // apart, as the list below checks.
    ASSERT_TRUE(keychain_->delete_password());
    for (auto line : {"[Keychain] set_password ok", "[Keychain] get_password hit", "[Keychain] delete_password ok",
                      "[Keychain] get_password miss", "[Keychain] delete_password miss (already gone)"})
        EXPECT_TRUE(logs.contains(line)) << line;
}

TEST_F(KeychainTest, EachAccountHasItsOwnEntry) {
    sign_in("acct-a");
    ASSERT_TRUE(keychain_->set_password("first-account-pw"));
    sign_in("acct-b");
    // The entry of acct-a exists at this point, so an empty answer proves that the lookup depends
    // on the account.
    EXPECT_FALSE(keychain_->get_password().has_value());
    ASSERT_TRUE(keychain_->set_password("second-account-pw"));
    sign_in("acct-a");
    EXPECT_EQ(keychain_->get_password(), "first-account-pw");
    // Both entries are removed through their own sign-in, because delete_password() acts on the
    // current account only.
    keychain_->delete_password();
    sign_in("acct-b");
    keychain_->delete_password();
}

// Checks in order: no open vault, a password that is not the vault's, then the right one. The
// helpers further down take no vault and so make no such comparison.
TEST_F(KeychainTest, OnlyTheCurrentPasswordIsRemembered) {
    sign_in("acct-r");
    EXPECT_EQ(keychain_service::remember_current_password(kVaultPassword, vault(), *keychain_).error(),
              "Vault is locked");
    create();
    ASSERT_TRUE(keychain_->set_password("earlier"));
    EXPECT_EQ(keychain_service::remember_current_password(kOtherPassword, vault(), *keychain_).error(),
              "Only the current vault password can be remembered");
    // A refused password must not disturb what was remembered before.
    EXPECT_EQ(keychain_->get_password(), "earlier");
    ASSERT_TRUE(keychain_service::remember_current_password(kVaultPassword, vault(), *keychain_));
    EXPECT_EQ(KeyringSession::lookup("acct-r"), kVaultPassword);

    // An absent password means forget.
    ASSERT_TRUE(keychain_service::store_or_forget(std::nullopt, *keychain_));
    EXPECT_FALSE(keychain_->get_password().has_value());
    // The flag chooses between storing and deleting. "again" is not the vault's password and is
    // stored all the same, so checking it is left to the caller.
    ASSERT_TRUE(keychain_service::remember_or_forget("again", true, *keychain_));
    EXPECT_EQ(keychain_->get_password(), "again");
    ASSERT_TRUE(keychain_service::remember_or_forget("again", false, *keychain_));
    EXPECT_FALSE(keychain_->get_password().has_value());
}

TEST_F(KeychainTest, DeadRememberedPasswordsAreForgotten) {
    sign_in("acct-d");
    auto gen = vault_reset::make_key_material(kVaultPassword, false);
    ASSERT_TRUE(gen.has_value());
    EXPECT_FALSE(*forget_dead_remembered_password(gen->meta, *keychain_));  // nothing remembered
    ASSERT_TRUE(keychain_->set_password(kVaultPassword));
    // The remembered password still proves itself against this generation, so nothing is forgotten
    // and the answer is false.
    EXPECT_FALSE(*forget_dead_remembered_password(gen->meta, *keychain_));
    EXPECT_EQ(remembered_password_if_current(gen->meta, *keychain_), kVaultPassword);
    // This generation was made with another password, so the remembered one no longer proves
    // itself against its metadata.
    auto next = vault_reset::make_key_material(kOtherPassword, false);
    // This query only withholds the password. The entry is still there afterwards, which is why
    // the next call has something to delete and answers true.
    EXPECT_FALSE(remembered_password_if_current(next->meta, *keychain_).has_value());
    EXPECT_TRUE(*forget_dead_remembered_password(next->meta, *keychain_));
    EXPECT_EQ(KeyringSession::lookup("acct-d"), "");
}

}  // namespace
}  // namespace orv::testing
