// A vault password change across two devices of one account and one stand-in service: device A asks for it,
// the request is approved, the account's sealed values are re-encrypted and committed; device B hears of the
// new generation and unlocks with the new password. A change cut off at a persisted step (the process killed
// after staging or while committing) is finished or withdrawn at the next unlock, and a quit withdraws a
// staged change or leaves it for the next unlock when the service does not answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "support/answers.hpp"
#include "support/dev_service.hpp"
#include "support/device.hpp"
#include "support/keyring.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;
namespace fs = std::filesystem;

constexpr const char* kOld = "Correct-Horse-Battery-9";
constexpr const char* kNew = "Fresh-Staple-Lantern-42";
constexpr const char* kAccount = "acct-1001";
const std::vector<std::pair<std::string, std::string>> kHosts = {
    {"h1", "pw-one"}, {"h2", "pw-two"}, {"h3", "pw-three"}};

// The browser opener of a device: a script first on its PATH that only notes the address it was given.
struct Opener {
    Opener() {
        write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (bin / "opened").string() + "\"\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    InvokeDriver::Env env() const { return {{"PATH", bin.path().string() + ":" + std::getenv("PATH")}}; }
    std::string opened() const { return fs::exists(bin / "opened") ? read_file(bin / "opened") : ""; }
    TempDir bin;
};

fs::path transition_file(const Device& d) { return d.db_file().string() + ".vault-transition"; }

std::map<std::string, std::string> expected_passwords() { return {kHosts.begin(), kHosts.end()}; }

class VaultRotation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keyring.ready()) << "no private session bus";
        ASSERT_TRUE(a.signed_in);
        write_file(a.db_file().string() + ".vault-floor", "2");
        ASSERT_TRUE(a.call("vault_create", {{"password", kOld}, {"timeoutMinutes", 15}}).contains("ok"));
        for (const auto& [id, pw] : kHosts)
            ASSERT_TRUE(a.call("hosts_create", {{"host", host_record(id, pw)}}).contains("ok"));
        old_meta = ok(a.call("vault_publish_meta"));
        ASSERT_TRUE(eventually([&] { return cloud()["records"]["hosts"].size() == kHosts.size(); }));
        ASSERT_TRUE(a.call("sync_pull", {{"authToken", ""}}).contains("ok"));
    }

    Value cloud() { return svc.control_get(std::string("/state?account=") + kAccount); }

    // Another device of the account, signed in and unlocked with the old password from the cloud's metadata.
    void join_with_old_password(Device& d) {
        ASSERT_TRUE(d.signed_in);
        ASSERT_TRUE(d.call("sync_pull", {{"authToken", ""}}).contains("ok"));
        ASSERT_TRUE(
            d.call("vault_unlock_with_cloud_meta", {{"password", kOld}, {"meta", old_meta}, {"timeoutMinutes", 15}})
                .contains("ok"));
    }
    Value rotation(const std::string& action) { return svc.control("/rotation", Value({{"action", action}}).dump()); }

    // Create, approve and stage on A.
    Value staged() {
        auto created = a.call("vault_rotation_create", {{"currentPassword", kOld}, {"newPassword", kNew}});
        EXPECT_TRUE(created.contains("ok")) << created;
        EXPECT_EQ(rotation("approve")["state"], "approved");
        return ok(a.call("vault_rotation_stage"));
    }

    // Each device's harness: the private keyring, and for A the noting browser opener.
    InvokeDriver::Env env(bool with_opener = false) const {
        InvokeDriver::Env out = {{"DBUS_SESSION_BUS_ADDRESS", keyring.address}};
        if (with_opener) out.merge(opener.env());
        return out;
    }

    TempDir dir;
    DevService svc{dir};
    Keyring keyring;
    Opener opener;
    Device a{svc, env(true)};
    Value old_meta;
};

TEST_F(VaultRotation, APasswordChangeReachesTheOtherDeviceAndEveryCredentialOpens) {
    Device b{svc, env()};
    join_with_old_password(b);
    if (HasFatalFailure()) return;
    ASSERT_EQ(b.passwords(), expected_passwords());
    const auto sealed_before = cloud()["records"]["hosts"]["h1"]["ssh_config"]["password"];

    // The same password, or one the policy refuses, is turned down before anything is sent.
    EXPECT_EQ(err(a.call("vault_rotation_create", {{"currentPassword", kOld}, {"newPassword", kOld}})),
              "New password must differ");

    auto created = ok(a.call("vault_rotation_create", {{"currentPassword", kOld}, {"newPassword", kNew}}));
    const std::string request_id = created["request_id"];
    // The address the browser is given, and the window shows: the stand-in's own on loopback, where the
    // program's connections to the service's origin go.
    const std::string shown = created["approval_url"];
    EXPECT_TRUE(shown.starts_with("https://127.0.0.1:") && shown.ends_with("/terminal/vault/rotate/" + request_id))
        << shown;
    // The opener runs on its own: its note arrives a moment later.
    const auto page = created["approval_url"].get<std::string>() + "\n";
    EXPECT_TRUE(eventually([&] { return opener.opened() == page; }))
        << "the page went to the opener: " << opener.opened();
    struct stat st {};
    ASSERT_EQ(::stat(transition_file(a).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const auto file = read_file(transition_file(a));
    for (const char* secret : {kOld, kNew, "material"}) EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    EXPECT_EQ(err(a.call("hosts_create", {{"host", host_record("late", "x")}})).empty(), false)
        << "the store takes no writes while the change waits";

    EXPECT_EQ(ok(a.call("vault_rotation_stage")), Value({{"state", "pending"}}));
    ASSERT_EQ(rotation("approve")["state"], "approved");
    auto ready = ok(a.call("vault_rotation_stage"));
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["reencrypted"], kHosts.size());
    EXPECT_EQ(ready["untransformable"], Value::array());
    EXPECT_EQ(rotation("show")["staged"], kHosts.size());

    auto committed = ok(a.call("vault_rotation_commit"));
    const std::string new_id = committed["vault_meta"]["vault_id"];
    EXPECT_EQ(cloud()["vault_rotation"]["last_transition"]["platform"], "linux") << "the request names this system";
    EXPECT_NE(new_id, old_meta["vault_id"].get<std::string>());
    EXPECT_EQ(cloud()["vault_meta"]["vault_id"], new_id);
    EXPECT_NE(cloud()["records"]["hosts"]["h1"]["ssh_config"]["password"], sealed_before);
    EXPECT_FALSE(fs::exists(transition_file(a)));
    EXPECT_EQ(a.status(), "unlocked");
    EXPECT_EQ(a.passwords(), expected_passwords());
    ASSERT_TRUE(a.call("hosts_create", {{"host", host_record("h4", "pw-four")}}).contains("ok")) << "writable again";

    // B hears of the new generation on its next pull and is locked until it gets the new password.
    EXPECT_FALSE(b.call("sync_pull", {{"authToken", ""}}).contains("ok"));
    auto changed = b.harness->event("vault:generationChanged");
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["requires_password"], true);
    EXPECT_EQ(b.status(), "locked");
    EXPECT_EQ(err(b.call("vault_unlock_rotated", {{"password", kOld}})), "Invalid password");
    EXPECT_EQ(ok(b.call("vault_unlock_rotated", {{"password", kNew}})), nullptr);
    EXPECT_EQ(b.status(), "unlocked");
    auto on_b = b.passwords();
    for (const auto& [id, pw] : kHosts) EXPECT_EQ(on_b[id], pw) << id;

    // A device that starts from the server's copies opens them with the new password only.
    Device c{svc, env()};
    ASSERT_TRUE(c.signed_in);
    ASSERT_TRUE(c.call("sync_pull", {{"authToken", ""}}).contains("ok"));
    auto meta = cloud()["vault_meta"];
    EXPECT_EQ(err(c.call("vault_unlock_with_cloud_meta", {{"password", kOld}, {"meta", meta}, {"timeoutMinutes", 15}})),
              "Invalid password");
    ASSERT_TRUE(c.call("vault_unlock_with_cloud_meta", {{"password", kNew}, {"meta", meta}, {"timeoutMinutes", 15}})
                    .contains("ok"));
    auto on_c = c.passwords();
    for (const auto& [id, pw] : kHosts) EXPECT_EQ(on_c[id], pw) << id;
}

TEST_F(VaultRotation, KilledAfterStagingTheOldPasswordWithdrawsTheChange) {
    ASSERT_EQ(staged()["state"], "ready");
    a.kill();
    ASSERT_TRUE(fs::exists(transition_file(a)));
    // The new password cannot settle it while the service is out of reach: the change waits on disk.
    svc.control("/inject", Value({{"path", "/api/terminal/sync"}, {"status", 503}, {"count", 20}}).dump());
    auto offline = err(a.call("vault_unlock", {{"password", kNew}}));
    EXPECT_FALSE(offline.empty());
    EXPECT_EQ(a.status(), "locked");
    EXPECT_TRUE(fs::exists(transition_file(a)));
    svc.control("/clear");
    EXPECT_EQ(err(a.call("vault_unlock", {{"password", "Some-Other-Password-5"}})), "Invalid password");
    EXPECT_EQ(ok(a.call("vault_unlock", {{"password", kOld}})), nullptr);
    EXPECT_FALSE(fs::exists(transition_file(a)));
    EXPECT_EQ(rotation("show")["state"], "aborted");
    EXPECT_EQ(cloud()["vault_meta"]["vault_id"], old_meta["vault_id"]);
    EXPECT_EQ(a.passwords(), expected_passwords());
    EXPECT_TRUE(a.call("hosts_create", {{"host", host_record("h4", "pw-four")}}).contains("ok"));
}

TEST_F(VaultRotation, KilledWhileCommittingTheNewPasswordFinishesTheChange) {
    struct Case {
        const char* name;
        int status;      // what the service answers the commit with: 0 = applies it after a delay
        bool committed;  // whether the service holds the new generation when A comes back
    };
    for (const auto& c : {Case{"answer lost, service committed", 0, true}, Case{"service refused", 503, false}}) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name).starts_with("service refused")) {
            // A second change of the same account, on the generation the first one produced.
            ASSERT_EQ(ok(a.call("vault_unlock", {{"password", kNew}})), nullptr);
        }
        const char* current = c.committed ? kOld : kNew;
        const char* next = c.committed ? kNew : "Third-Lantern-Staple-7";
        ASSERT_TRUE(
            a.call("vault_rotation_create", {{"currentPassword", current}, {"newPassword", next}}).contains("ok"));
        ASSERT_EQ(rotation("approve")["state"], "approved");
        ASSERT_EQ(ok(a.call("vault_rotation_stage"))["state"], "ready");
        Value inject = {{"path", "/api/terminal/vault/rotation/commit"}, {"count", 3}};
        if (c.status)
            inject["status"] = c.status;
        else
            inject["delay_ms"] = 1500;
        svc.control("/inject", inject.dump());
        a.harness->send("vault_rotation_commit");
        ASSERT_TRUE(eventually([&] {
            for (const auto& r : svc.control_get("/requests"))
                if (r["path"] == "/api/terminal/vault/rotation/commit") return true;
            return false;
        }));
        a.kill();
        svc.control("/requests/clear");
        if (c.committed) {
            ASSERT_TRUE(eventually([&] { return rotation("show")["state"] == "committed"; }));
        }
        svc.control("/clear");

        EXPECT_EQ(err(a.call("vault_unlock", {{"password", current}})),
                  "Enter the new vault password to recover this password change");
        EXPECT_TRUE(fs::exists(transition_file(a)));
        EXPECT_EQ(ok(a.call("vault_unlock", {{"password", next}})), nullptr);
        EXPECT_EQ(a.status(), "unlocked");
        EXPECT_FALSE(fs::exists(transition_file(a)));
        EXPECT_EQ(rotation("show")["state"], "committed");
        EXPECT_EQ(a.passwords(), expected_passwords());
        a.call("vault_lock");
    }
}

// The new generation is installed but the follow-up pull fails: the change is over all the same, so neither
// the sync gate nor the lock stays shut until a restart.
TEST_F(VaultRotation, AFollowUpThatFailsAfterTheInstallStillEndsTheChange) {
    ASSERT_EQ(staged()["state"], "ready");
    svc.control("/inject", Value({{"path", "/api/terminal/sync"}, {"status", 503}, {"count", 50}}).dump());
    EXPECT_FALSE(err(a.call("vault_rotation_commit")).empty()) << "the pull's failure is reported";
    svc.control("/clear");
    EXPECT_EQ(rotation("show")["state"], "committed");
    EXPECT_FALSE(fs::exists(transition_file(a)));
    EXPECT_TRUE(a.call("sync_pull", {{"authToken", ""}}).contains("ok"));
    EXPECT_TRUE(a.call("hosts_create", {{"host", host_record("h4", "pw-four")}}).contains("ok"));
    EXPECT_TRUE(eventually([&] { return cloud()["records"]["hosts"].contains("h4"); })) << "pushes go out again";
    ASSERT_TRUE(a.call("vault_lock").contains("ok"));
    EXPECT_EQ(a.status(), "locked");
    EXPECT_EQ(ok(a.call("vault_unlock", {{"password", kNew}})), nullptr);
    auto expected = expected_passwords();
    expected["h4"] = "pw-four";
    EXPECT_EQ(a.passwords(), expected);
}

// A's staged change is dropped by the service and B changes the password meanwhile. A's commit is refused
// with the service's code at the first answer; after a restart A's own new password finds the change
// superseded, the file is moved aside, and the latest password opens A again.
TEST_F(VaultRotation, AChangeOvertakenElsewhereIsSetAsideForTheLatestPassword) {
    constexpr const char* kLatest = "Latest-Lantern-Staple-8";
    ASSERT_EQ(staged()["state"], "ready");
    ASSERT_EQ(rotation("expire")["state"], "expired");

    Device b{svc, env()};
    join_with_old_password(b);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(b.call("vault_rotation_create", {{"currentPassword", kOld}, {"newPassword", kLatest}}).contains("ok"));
    ASSERT_EQ(rotation("approve")["state"], "approved");
    ASSERT_EQ(ok(b.call("vault_rotation_stage"))["state"], "ready");
    const std::string latest_id = ok(b.call("vault_rotation_commit"))["vault_meta"]["vault_id"];

    svc.control("/requests/clear");
    EXPECT_EQ(err(a.call("vault_rotation_commit")), "vault_coverage_invalid_state");
    int commits = 0;
    for (const auto& r : svc.control_get("/requests"))
        if (r["path"] == "/api/terminal/vault/rotation/commit") ++commits;
    EXPECT_EQ(commits, 1) << "a known code is not retried";
    ASSERT_TRUE(fs::exists(transition_file(a))) << "a commit once sent only goes forward";

    a.start();
    EXPECT_EQ(err(a.call("vault_unlock", {{"password", kNew}})),
              "Another rotation superseded this transition; enter the latest password");
    EXPECT_FALSE(fs::exists(transition_file(a)));
    int aside = 0;
    for (const auto& f : fs::directory_iterator(a.db_file().parent_path()))
        if (f.path().filename().string().starts_with(a.db_file().filename().string() +
                                                     ".vault-transition.superseded-") &&
            f.path().extension() == ".bak")
            ++aside;
    EXPECT_EQ(aside, 1) << "the file is kept beside the database";
    EXPECT_NE(a.log().find("[VaultRotation] Superseded transition set aside"), std::string::npos);

    EXPECT_EQ(ok(a.call("vault_unlock_rotated", {{"password", kLatest}, {"oldPassword", kOld}})), nullptr);
    EXPECT_EQ(a.status(), "unlocked");
    EXPECT_EQ(a.passwords(), expected_passwords());
    EXPECT_EQ(cloud()["vault_meta"]["vault_id"], latest_id);
    EXPECT_TRUE(a.call("hosts_create", {{"host", host_record("h4", "pw-four")}}).contains("ok")) << "writable";
}

// Without a Secret Service (its bus gone) the remembered password cannot be brought in line: that is a
// warning, and the change, its closing pull and the other device's unlock all finish.
TEST_F(VaultRotation, WithoutASecretServiceTheChangeAndTheReceiverStillFinish) {
    Device b{svc, env()};
    join_with_old_password(b);
    if (HasFatalFailure()) return;
    ASSERT_EQ(staged()["state"], "ready");
    keyring.stop();

    const auto pulls = a.harness->count("sync:pullCompleted");
    auto committed = ok(a.call("vault_rotation_commit"));
    EXPECT_EQ(cloud()["vault_meta"]["vault_id"], committed["vault_meta"]["vault_id"]);
    EXPECT_FALSE(fs::exists(transition_file(a)));
    EXPECT_EQ(a.harness->count("sync:pullCompleted"), pulls + 1) << "the closing pull ran";
    EXPECT_NE(a.log().find("[Vault] Remembered password not updated after the password change"), std::string::npos);
    ASSERT_TRUE(a.call("vault_lock").contains("ok"));
    EXPECT_EQ(ok(a.call("vault_unlock", {{"password", kNew}})), nullptr);
    EXPECT_TRUE(a.call("sync_pull", {{"authToken", ""}}).contains("ok")) << "the new generation is the cloud's";
    EXPECT_EQ(a.status(), "unlocked");
    EXPECT_EQ(a.passwords(), expected_passwords());

    EXPECT_FALSE(b.call("sync_pull", {{"authToken", ""}}).contains("ok"));
    EXPECT_EQ(b.status(), "locked");
    EXPECT_EQ(ok(b.call("vault_unlock_rotated", {{"password", kNew}})), nullptr);
    EXPECT_EQ(b.status(), "unlocked");
    EXPECT_TRUE(b.call("sync_pull", {{"authToken", ""}}).contains("ok"));
    EXPECT_EQ(b.status(), "unlocked");
    EXPECT_EQ(b.passwords(), expected_passwords());
}

// A commit answered with a generation that is neither the change's nor the account's: the service still holds
// the old generation, so the change is not stuck going forward: it can be withdrawn, or committed again.
TEST_F(VaultRotation, ACommitAnsweredWithAForeignGenerationCanBeWithdrawnOrRetried) {
    ASSERT_EQ(staged()["state"], "ready");
    ASSERT_EQ(rotation("foreign_commit")["state"], "begun");
    EXPECT_EQ(err(a.call("vault_rotation_commit")), "Unexpected committed generation");
    EXPECT_EQ(cloud()["vault_meta"]["vault_id"], old_meta["vault_id"]);
    EXPECT_EQ(ok(a.call("vault_rotation_abort")), nullptr) << "the change can be withdrawn";
    EXPECT_EQ(rotation("show")["state"], "aborted");
    EXPECT_FALSE(fs::exists(transition_file(a)));
    EXPECT_EQ(a.status(), "unlocked");
    EXPECT_EQ(a.passwords(), expected_passwords());
    ASSERT_TRUE(a.call("hosts_create", {{"host", host_record("h4", "pw-four")}}).contains("ok")) << "writable again";

    // A new change is taken; its commit, answered the same way once, goes through when sent again.
    ASSERT_EQ(staged()["state"], "ready");
    ASSERT_EQ(rotation("foreign_commit")["state"], "begun");
    EXPECT_EQ(err(a.call("vault_rotation_commit")), "Unexpected committed generation");
    auto committed = ok(a.call("vault_rotation_commit"));
    EXPECT_EQ(cloud()["vault_meta"]["vault_id"], committed["vault_meta"]["vault_id"]);
    EXPECT_NE(committed["vault_meta"]["vault_id"], old_meta["vault_id"]);
    EXPECT_FALSE(fs::exists(transition_file(a)));
    ASSERT_TRUE(a.call("vault_lock").contains("ok"));
    EXPECT_EQ(ok(a.call("vault_unlock", {{"password", kNew}})), nullptr);
    auto expected = expected_passwords();
    expected["h4"] = "pw-four";
    EXPECT_EQ(a.passwords(), expected);
}

TEST_F(VaultRotation, QuitWithdrawsAStagedChangeOrLeavesItForTheNextUnlock) {
    ASSERT_EQ(staged()["state"], "ready");
    a.start();  // a quit: the exit teardown runs
    EXPECT_NE(a.log().find("[VaultRotation] Rotation aborted request_id:"), std::string::npos);
    EXPECT_FALSE(fs::exists(transition_file(a)));
    EXPECT_EQ(rotation("show")["state"], "aborted");

    ASSERT_EQ(ok(a.call("vault_unlock", {{"password", kOld}})), nullptr);
    ASSERT_EQ(staged()["state"], "ready");
    svc.control("/inject",
                Value({{"path", "/api/terminal/vault/rotation/abort"}, {"delay_ms", 8000}, {"count", 3}}).dump());
    const auto before = std::chrono::steady_clock::now();
    a.start();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 7s) << "the quit waits 3 s for the service";
    EXPECT_NE(a.log().find("[VaultRotation] Quit cancellation deferred to recovery"), std::string::npos);
    EXPECT_TRUE(fs::exists(transition_file(a)));
    svc.control("/clear");
    EXPECT_EQ(ok(a.call("vault_unlock", {{"password", kOld}})), nullptr);
    EXPECT_FALSE(fs::exists(transition_file(a)));
    EXPECT_EQ(a.passwords(), expected_passwords());
}

}  // namespace
}  // namespace orv::testing
