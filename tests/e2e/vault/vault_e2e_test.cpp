// The vault through the command harness, signed in against the stand-in service: set-up encrypts the
// per-user database, lock and unlock, sealed host credentials, and the remembered password in a real
// Secret Service on a private session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "services/store/database.hpp"
#include "services/vault_crypto/vault_crypto.hpp"
#include "support/dev_service.hpp"
#include "support/invoke_driver.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

constexpr const char* kPassword = "Correct-Horse-Battery-9";

std::string hex_of(const vault::VaultKey& key) {
    auto k = vault::sqlcipher_key_from(key);
    DbKey d;
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = k.data()[i];
    return database::hex_key(d);
}

// The sqlcipher tool's output for a query, with the key or without one.
std::string cli(const std::filesystem::path& db, const std::string& query, const std::string& hex = "") {
    TempDir tmp;
    auto script = tmp / "q.sql";
    write_file(script, (hex.empty() ? "" : "PRAGMA key = \"x'" + hex + "'\";\n") + query + "\n");
    return run("sqlcipher '" + db.string() + "' < '" + script.string() + "' 2>&1");
}

class VaultE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keyring_.ready()) << "no private session bus";
        start();
        account_ = sign_in(*harness_, svc_);
        ASSERT_TRUE(account_.has_value());
    }
    void start() {
        harness_.reset();
        auto env = svc_.env();
        env["DBUS_SESSION_BUS_ADDRESS"] = keyring_.address;
        harness_ = std::make_unique<InvokeDriver>(home_, env);
    }
    std::filesystem::path db_file() const {
        for (auto& e :
             std::filesystem::recursive_directory_iterator(home_.path() / ".local/share/orvantix-terminal/users"))
            if (e.path().filename() == "data.db") return e.path();
        return {};
    }
    std::string account_id() const { return db_file().parent_path().filename().string(); }
    std::string status() { return harness_->call("vault_status").value("ok", std::string("<err>")); }

    Keyring keyring_;
    TempDir dir_;
    TempDir home_;
    DevService svc_{dir_};
    std::unique_ptr<InvokeDriver> harness_;
    std::optional<json::Value> account_;
};

TEST_F(VaultE2E, SetUpEncryptsTheDatabaseAndLockUnlockFollow) {
    EXPECT_EQ(status(), "not_setup");
    auto created = harness_->call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 0}});
    ASSERT_TRUE(created.contains("ok")) << created;
    EXPECT_EQ(created["ok"]["timeout_minutes"], 0);
    EXPECT_EQ(created["ok"]["format"], 0);
    EXPECT_EQ(status(), "unlocked");

    auto db = db_file();
    ASSERT_FALSE(db.empty());
    auto hex = hex_of(*vault::legacy_v1_key(kPassword));
    EXPECT_NE(cli(db, "SELECT count(*) FROM hosts;").find("file is encrypted or is not a database"), std::string::npos);
    EXPECT_EQ(cli(db, "SELECT count(*) FROM vault_config;", hex), "1\n");
    auto meta = read_file(db.string() + ".vault-meta");
    EXPECT_EQ(meta.rfind("{\"verifier\":", 0), 0u) << meta;
    EXPECT_LT(meta.find("\"timeout_minutes\":0"), meta.find("\"created_at\"")) << meta;
    EXPECT_LT(meta.find("\"vault_id\""), meta.find("\"format\":0")) << meta;
    EXPECT_LT(meta.find("\"kdf\":null"), meta.find("\"wrapped_dek\":null")) << meta;

    // A second set-up is refused, whatever the password: the existing vault is named before any policy verdict.
    for (const char* pw : {"Another-Strong-Phrase-7", "short"}) {
        auto again = harness_->call("vault_create", {{"password", pw}, {"timeoutMinutes", 5}});
        EXPECT_EQ(again.value("err", ""), "A vault is already set up on this device; unlock it instead") << again;
    }

    // A host saved while unlocked, whose copy in the service holds its password in the clear (as an older
    // client left it): the unlock's credential upgrade seals it here and in the service.
    json::Value host = {{"id", "h1"},
                        {"label", "web"},
                        {"address", "192.0.2.10"},
                        {"port", 22},
                        {"tags", json::Value::array()},
                        {"sshConfig", {{"port", 22}, {"username", "ann"}, {"password", "s3cret-pw"}}},
                        {"createdAt", 1},
                        {"updatedAt", 1}};
    auto saved = harness_->call("hosts_create", {{"host", host}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    const json::Value plain_copy = {{"id", "h1"},
                                    {"label", "web"},
                                    {"address", "192.0.2.10"},
                                    {"port", 22},
                                    {"tags", json::Value::array()},
                                    {"notes", ""},
                                    {"os", "linux"},
                                    {"ssh_config", {{"port", 22}, {"username", "ann"}, {"password", "s3cret-pw"}}},
                                    {"updated_at", 1}};
    auto put = svc_.control("/records",
                            json::Value({{"account", account_id()}, {"type", "host"}, {"data", plain_copy}}).dump());
    ASSERT_FALSE(put.contains("error")) << put;

    auto locked = harness_->call("vault_lock");
    ASSERT_TRUE(locked.contains("ok")) << locked;
    EXPECT_TRUE(harness_->event("vault:locked").has_value());
    EXPECT_EQ(status(), "locked");
    auto list = harness_->call("hosts_get_all");
    ASSERT_TRUE(list.contains("err")) << list;

    auto wrong = harness_->call("vault_unlock", {{"password", "Not-The-Password-1"}});
    ASSERT_TRUE(wrong.contains("err")) << wrong;
    EXPECT_EQ(wrong["err"].get<std::string>().rfind("Decryption failed", 0), 0u) << wrong;
    EXPECT_EQ(status(), "locked");

    auto ok = harness_->call("vault_unlock", {{"password", kPassword}});
    ASSERT_TRUE(ok.contains("ok")) << ok;
    EXPECT_EQ(status(), "unlocked");
    auto upgraded = harness_->event("vault:plaintextUpgraded");
    ASSERT_TRUE(upgraded.has_value());
    EXPECT_EQ((*upgraded)["hosts"], 1);
    auto cloud = svc_.control_get("/state?account=" + account_id())["records"]["hosts"]["h1"];
    EXPECT_TRUE(cloud["ssh_config"]["password"].get<std::string>().starts_with("vault:AES256:")) << cloud;

    auto stored = cli(db, "SELECT ssh_password FROM hosts WHERE id='h1';", hex);
    EXPECT_EQ(stored.rfind("vault:AES256:", 0), 0u) << stored;
    EXPECT_EQ(read_file(db).find("s3cret-pw"), std::string::npos);
    // It opens again after another lock and unlock.
    ASSERT_TRUE(harness_->call("vault_lock").contains("ok"));
    ASSERT_TRUE(harness_->call("vault_unlock", {{"password", kPassword}}).contains("ok"));
    auto hosts = harness_->call("hosts_get_all");
    ASSERT_TRUE(hosts.contains("ok")) << hosts;
    ASSERT_EQ(hosts["ok"].size(), 1u) << hosts;
    EXPECT_EQ(hosts["ok"][0]["sshConfig"]["password"], "s3cret-pw");
    EXPECT_EQ(hosts["ok"][0]["credentialsLocked"], false);
}

// A lock whose reopen fails answers the error, yet the keyed connection is gone: the status and the event say
// "locked" because nothing can be read any more; the password opens the file again.
TEST_F(VaultE2E, LockWhoseReopenFailsLeavesNothingReadable) {
    ASSERT_TRUE(harness_->call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 15}}).contains("ok"));
    json::Value host = {{"id", "h1"},
                        {"label", "web"},
                        {"address", "192.0.2.10"},
                        {"port", 22},
                        {"tags", json::Value::array()},
                        {"sshConfig", {{"port", 22}, {"username", "ann"}}},
                        {"createdAt", 1},
                        {"updatedAt", 1}};
    ASSERT_TRUE(harness_->call("hosts_create", {{"host", host}}).contains("ok"));
    auto user_dir = db_file().parent_path();
    auto away = user_dir.string() + ".away";
    std::filesystem::rename(user_dir, away);
    auto locked = harness_->call("vault_lock");
    auto list = harness_->call("hosts_get_all");
    auto state = status();
    std::filesystem::rename(away, user_dir);

    EXPECT_EQ(locked.value("err", ""), "Failed to reopen DB for relock: unable to open database file") << locked;
    EXPECT_TRUE(list.contains("err")) << list;
    EXPECT_EQ(state, "locked");
    EXPECT_TRUE(harness_->event("vault:locked").has_value());
    ASSERT_TRUE(harness_->call("vault_unlock", {{"password", kPassword}}).contains("ok"));
    auto hosts = harness_->call("hosts_get_all");
    ASSERT_TRUE(hosts.contains("ok")) << hosts;
    EXPECT_EQ(hosts["ok"].size(), 1u) << hosts;
}

// Everything the program keeps under its data directory stays private through a signed-in run: the
// per-account folder and database, its companions, the vault copy, the session and the log.
TEST_F(VaultE2E, DataDirectoryStaysPrivateThroughSetUpLockAndRestart) {
    struct Umask {
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } umask;
    start();  // a run under the usual umask
    auto data = home_.path() / ".local/share/orvantix-terminal";
    auto open_entries = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) != 0) continue;
            const unsigned want = S_ISDIR(st.st_mode) ? 0700 : 0600;
            if ((st.st_mode & 0777) != want) out.push_back(e.path().string());
        }
        return out;
    };
    // Each step's answer, and the value it must hold when the step names one.
    struct Step {
        const char* name;
        std::function<json::Value()> run;
        std::optional<json::Value> want;
    };
    const Step steps[] = {
        {"signed in", [&] { return harness_->call("hosts_get_all"); }, std::nullopt},
        {"set-up",
         [&] {
             return harness_->call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 15}});
         },
         std::nullopt},
        {"lock", [&] { return harness_->call("vault_lock"); }, std::nullopt},
        {"unlock",
         [&] {
             return harness_->call("vault_unlock", {{"password", kPassword}});
         },
         std::nullopt},
        {"restart",
         [&] {
             start();
             return harness_->call("vault_status");
         },
         json::Value("locked")},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto answer = step.run();
        ASSERT_TRUE(answer.contains("ok")) << answer << "\n" << harness_->log();
        if (step.want) {
            ASSERT_EQ(answer["ok"], *step.want);
        }
        EXPECT_EQ(open_entries(), std::vector<std::string>{});
    }
    EXPECT_TRUE(std::filesystem::exists(db_file().string() + ".vault-meta"));
    EXPECT_TRUE(std::filesystem::exists(data / "session.json"));
}

TEST_F(VaultE2E, RememberedPasswordAndSilentUnlockAtStart) {
    ASSERT_TRUE(harness_->call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 15}}).contains("ok"));
    auto wrong = harness_->call("keychain_set_password", {{"password", "Not-The-Password-1"}});
    EXPECT_EQ(wrong.value("err", ""), "Only the current vault password can be remembered") << wrong;
    EXPECT_EQ(keyring_.lookup(account_id()), "");
    ASSERT_TRUE(harness_->call("keychain_set_password", {{"password", kPassword}}).contains("ok"));
    EXPECT_EQ(keyring_.lookup(account_id()), kPassword);

    // A new start: the vault is locked and opens silently with the remembered password.
    start();
    EXPECT_EQ(status(), "locked");
    auto silent = harness_->call("vault_unlock_with_keychain");
    EXPECT_EQ(silent.value("ok", json::Value()), true) << silent;
    EXPECT_EQ(status(), "unlocked");

    // A remembered password that is no longer current: the silent unlock is refused, the entry kept.
    keyring_.store(account_id(), "Not-The-Password-1");
    start();
    auto refused = harness_->call("vault_unlock_with_keychain");
    EXPECT_EQ(refused.value("err", ""), "Invalid password") << refused;
    EXPECT_EQ(status(), "locked");
    EXPECT_EQ(keyring_.lookup(account_id()), "Not-The-Password-1");
    // Without the account's current generation it is kept, not forgotten.
    EXPECT_EQ(harness_->call("vault_forget_remembered_if_dead").value("ok", json::Value()), false);

    // Once the account publishes its metadata, the current generation decides: a remembered password that
    // opens it is kept, one that does not is forgotten.
    ASSERT_TRUE(harness_->call("vault_unlock", {{"password", kPassword}}).contains("ok"));
    auto published = harness_->call("vault_publish_meta");
    ASSERT_TRUE(published.contains("ok")) << published;
    ASSERT_TRUE(harness_->call("vault_lock").contains("ok"));
    keyring_.store(account_id(), kPassword);
    EXPECT_EQ(harness_->call("vault_forget_remembered_if_dead").value("ok", json::Value()), false);
    EXPECT_EQ(keyring_.lookup(account_id()), kPassword);
    keyring_.store(account_id(), "Not-The-Password-1");
    auto forgotten = harness_->call("vault_forget_remembered_if_dead");
    EXPECT_EQ(forgotten.value("ok", json::Value()), true) << forgotten;
    EXPECT_EQ(keyring_.lookup(account_id()), "");

    ASSERT_TRUE(harness_->call("keychain_delete_password").contains("ok"));
    EXPECT_EQ(keyring_.lookup(account_id()), "");
    EXPECT_EQ(harness_->call("vault_unlock_with_keychain").value("ok", json::Value()), false);
    ASSERT_TRUE(harness_->call("keychain_delete_password").contains("ok"));
}

TEST_F(VaultE2E, SignedOutCommandsAreRefused) {
    start();  // a fresh harness of the same home is signed in again; sign out explicitly
    auto out = harness_->call("auth_clear_session");
    ASSERT_TRUE(out.contains("ok")) << out;
    EXPECT_EQ(harness_->call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 1}}).value("err", ""),
              "Not authenticated");
    EXPECT_EQ(harness_->call("vault_unlock", {{"password", kPassword}}).value("err", ""), "Not authenticated");
    auto missing = harness_->call("vault_create", {{"password", kPassword}});
    EXPECT_NE(missing.value("err", "").find("timeoutMinutes"), std::string::npos) << missing;
}

}  // namespace
}  // namespace orv::testing
