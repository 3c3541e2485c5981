// The remembered password in a real Secret Service: a private D-Bus session bus with gnome-keyring-daemon,
// started by the test (never the user's bus) and checked from outside with `secret-tool`.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "platform/secret_store.hpp"
#include "services/vault/keychain_service.hpp"
#include "services/vault_crypto/vault_key_material.hpp"
#include "unit/vault/vault_fixture.hpp"

namespace orv::testing {
namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// One bus and keyring for the whole suite: libsecret keeps its connection to the first bus it found.
class KeyringSession : public ::testing::Environment {
public:
    void SetUp() override {
        std::filesystem::create_directories(home_.path() / "run");
        std::filesystem::permissions(home_.path() / "run", std::filesystem::perms::owner_all);
        prefix_ = "HOME='" + home_.path().string() + "' XDG_RUNTIME_DIR='" + (home_.path() / "run").string() + "' ";
        auto out = run(prefix_ + "dbus-daemon --session --fork --print-address=1 --print-pid=1");
        auto nl = out.find('\n');
        if (nl == std::string::npos) return;
        address_ = out.substr(0, nl);
        pid_ = std::atoi(out.substr(nl + 1).c_str());
        prefix_ += "DBUS_SESSION_BUS_ADDRESS='" + address_ + "' ";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        run("printf unlock-pw | " + prefix_ + "gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
    }
    void TearDown() override {
        if (pid_ > 0) ::kill(pid_, SIGTERM);  // the keyring daemon leaves with its bus
    }
    static std::string lookup(const std::string& account) {
        return run(instance->prefix_ + "secret-tool lookup service ai.lumeqard.orvantix.terminal.vault account '" +
                   account + "' 2>/dev/null");
    }
    bool ready() const { return pid_ > 0; }
    static KeyringSession* instance;

private:
    TempDir home_;
    std::string prefix_;
    std::string address_;
    int pid_ = 0;
};
KeyringSession* KeyringSession::instance = nullptr;
[[maybe_unused]] auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(KeyringSession::instance = new KeyringSession());

class KeychainTest : public VaultTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::secret_store_available()) << "built without libsecret";
        ASSERT_TRUE(KeyringSession::instance->ready()) << "no private session bus";
        VaultTest::SetUp();
        paths_ = std::make_shared<Paths>(dir_.path());
        keychain_ = std::make_shared<KeychainService>(paths_);
        keychain_->delete_password();
    }
    void sign_in(const std::string& account) { paths_->set_user(account, account); }

    std::shared_ptr<Paths> paths_;
    std::shared_ptr<KeychainService> keychain_;
};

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
    const std::string pw = "Pässwörd-🔑-long-enough";
    LogCapture logs;
    ASSERT_TRUE(keychain_->set_password(pw));
    EXPECT_EQ(KeyringSession::lookup("acct-1"), pw);
    EXPECT_EQ(keychain_->get_password(), pw);
    EXPECT_TRUE(keychain_service::has_remembered_password(*keychain_));
    ASSERT_TRUE(keychain_->delete_password());
    EXPECT_EQ(KeyringSession::lookup("acct-1"), "");
    EXPECT_FALSE(keychain_->get_password().has_value());
    ASSERT_TRUE(keychain_->delete_password());
    for (auto line : {"[Keychain] set_password ok", "[Keychain] get_password hit", "[Keychain] delete_password ok",
                      "[Keychain] get_password miss", "[Keychain] delete_password miss (already gone)"})
        EXPECT_TRUE(logs.contains(line)) << line;
}

TEST_F(KeychainTest, EachAccountHasItsOwnEntry) {
    sign_in("acct-a");
    ASSERT_TRUE(keychain_->set_password("first-account-pw"));
    sign_in("acct-b");
    EXPECT_FALSE(keychain_->get_password().has_value());
    ASSERT_TRUE(keychain_->set_password("second-account-pw"));
    sign_in("acct-a");
    EXPECT_EQ(keychain_->get_password(), "first-account-pw");
    keychain_->delete_password();
    sign_in("acct-b");
    keychain_->delete_password();
}

TEST_F(KeychainTest, OnlyTheCurrentPasswordIsRemembered) {
    sign_in("acct-r");
    EXPECT_EQ(keychain_service::remember_current_password(kVaultPassword, vault(), *keychain_).error(),
              "Vault is locked");
    create();
    ASSERT_TRUE(keychain_->set_password("earlier"));
    EXPECT_EQ(keychain_service::remember_current_password(kOtherPassword, vault(), *keychain_).error(),
              "Only the current vault password can be remembered");
    EXPECT_EQ(keychain_->get_password(), "earlier");
    ASSERT_TRUE(keychain_service::remember_current_password(kVaultPassword, vault(), *keychain_));
    EXPECT_EQ(KeyringSession::lookup("acct-r"), kVaultPassword);

    ASSERT_TRUE(keychain_service::store_or_forget(std::nullopt, *keychain_));
    EXPECT_FALSE(keychain_->get_password().has_value());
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
    EXPECT_FALSE(*forget_dead_remembered_password(gen->meta, *keychain_));
    EXPECT_EQ(remembered_password_if_current(gen->meta, *keychain_), kVaultPassword);
    auto next = vault_reset::make_key_material(kOtherPassword, false);
    EXPECT_FALSE(remembered_password_if_current(next->meta, *keychain_).has_value());
    EXPECT_TRUE(*forget_dead_remembered_password(next->meta, *keychain_));
    EXPECT_EQ(KeyringSession::lookup("acct-d"), "");
}

}  // namespace
}  // namespace orv::testing
