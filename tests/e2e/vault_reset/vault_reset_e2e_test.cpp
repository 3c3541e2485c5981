// The forgotten vault password: a device asks for a reset, the user approves it in the browser (the test
// plays the browser on the stand-in's control listener), the service clears the account's sealed data, the
// device installs a fresh vault under the new password, and the account's other device unlocks with the new
// password. Two data directories, one account, one stand-in service, all through orvterm_invoke.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/answers.hpp"
#include "support/dev_service.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;
namespace fs = std::filesystem;

constexpr const char* kOldPassword = "Correct-Horse-Battery-9";
constexpr const char* kNewPassword = "Fresh-Vault-Password-42";
constexpr const char* kAccount = "acct-1001";

// A browser that writes down every address it is asked to open.
struct FakeBrowser {
    explicit FakeBrowser(bool works = true) : works(works) {
        fs::create_directories(bin);
        if (!works) return;
        auto script = bin / "xdg-open";
        write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened").string() + "'\n");
        ::chmod(script.c_str(), 0755);
    }
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        std::ifstream in(dir / "opened");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool works;
    TempDir dir;
    fs::path bin = dir / "bin";
};

struct Device {
    Device(DevService& svc, const FakeBrowser& browser) {
        auto env = svc.env();
        // Without a working browser the system's own opener must not be found either.
        env["PATH"] = browser.works ? browser.bin.string() + ":/usr/bin:/bin" : browser.bin.string();
        harness = std::make_unique<InvokeDriver>(home, env);
        signed_in = sign_in(*harness, svc).has_value();
    }
    Value call(const std::string& command, const Value& args = Value::object(),
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return harness->call(command, args, limit);
    }
    std::string status() { return call("vault_status").value("ok", std::string("<err>")); }
    fs::path db_file() const {
        for (const auto& e : fs::recursive_directory_iterator(home.path() / ".local/share/orvantix-terminal/users"))
            if (e.path().filename() == "data.db") return e.path();
        return {};
    }
    // The host's password as the host list gives it; none when the host is not listed.
    std::optional<Value> password_of(const std::string& id) {
        for (const auto& h : ok(call("hosts_get_all")))
            if (h["id"] == id) return h["sshConfig"].value("password", Value());
        return std::nullopt;
    }

    TempDir home;
    std::unique_ptr<InvokeDriver> harness;
    bool signed_in = false;
};

class VaultReset : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(a.signed_in); }

    // A sets up a format-2 vault, saves a host with a sealed password and publishes the vault's metadata.
    void set_up_a() {
        write_file(a.db_file().string() + ".vault-floor", "2");
        ASSERT_TRUE(a.call("vault_create", {{"password", kOldPassword}, {"timeoutMinutes", 15}}).contains("ok"));
        ASSERT_TRUE(a.call("hosts_create", {{"host", host_record("h1", "s3cret-pw")}}).contains("ok"));
        ASSERT_TRUE(a.call("vault_publish_meta").contains("ok"));
        ASSERT_TRUE(eventually([&] { return !cloud()["records"]["hosts"]["h1"].is_null(); }));
    }
    Value begin(Device& d) { return d.call("vault_reset_begin", {{"password", kNewPassword}, {"timeoutMinutes", 15}}); }
    Value cloud() { return svc.control_get(std::string("/state?account=") + kAccount); }
    Value server_request(const std::string& id) { return svc.control_get("/reset/requests")[id]; }
    void decide(const std::string& id, const std::string& state) {
        auto r = svc.control("/reset/decide", Value({{"request_id", id}, {"state", state}}).dump());
        ASSERT_EQ(r.value("state", std::string()), state) << r;
    }

    TempDir dir;
    DevService svc{dir};
    FakeBrowser browser;
    Device a{svc, browser};
};

TEST_F(VaultReset, ApprovedResetReplacesTheVaultAndTheOtherDeviceUnlocksWithTheNewPassword) {
    set_up_a();
    Device b{svc, browser};
    ASSERT_TRUE(b.signed_in);
    ASSERT_TRUE(b.call("sync_pull", {{"authToken", ""}}).contains("ok"));
    auto old_meta = ok(b.call("vault_get_cloud_state"))["cloud_vault_meta"];
    const Value old_args = {{"password", kOldPassword}, {"meta", old_meta}, {"timeoutMinutes", 15}};
    ASSERT_EQ(ok(b.call("vault_unlock_with_cloud_meta", old_args)), nullptr);
    ASSERT_EQ(b.password_of("h1"), Value("s3cret-pw"));

    // A forgot the password: locked, it asks for a reset.
    ASSERT_TRUE(a.call("vault_lock").contains("ok"));
    auto started = ok(begin(a));
    ASSERT_EQ(started["state"], "pending") << started;
    const auto id = started["request_id"].get<std::string>();
    // The browser starts on its own; the address reaches it shortly after the answer.
    const std::vector<std::string> page{started["approval_url"].get<std::string>()};
    EXPECT_TRUE(eventually([&] { return browser.opened() == page; }, 10s)) << browser.opened().size();
    auto on_server = server_request(id);
    EXPECT_EQ(on_server["pairing_code"], started["pairing_code"]);
    EXPECT_EQ(on_server["platform"], "linux");
    EXPECT_EQ(on_server["new_format"], 2);
    auto approval_page = svc.get(started["approval_url"].get<std::string>());
    EXPECT_EQ(approval_page.status, 200);
    EXPECT_NE(approval_page.body.find(started["pairing_code"].get<std::string>()), std::string::npos);
    EXPECT_EQ(err(begin(a)), "Finish or cancel the active reset first");
    // Sync work waits while the reset is pending.
    EXPECT_EQ(err(a.call("sync_push", {{"actions", Value::array()}, {"authToken", ""}})),
              "Vault password change in progress — retry later");

    EXPECT_EQ(ok(a.call("vault_reset_poll")), Value({{"state", "pending"}}));
    decide(id, "approved");
    auto finished = ok(a.call("vault_reset_poll"));
    ASSERT_EQ(finished["state"], "finished") << finished;
    EXPECT_EQ(finished["pull_error"], nullptr);
    EXPECT_EQ(finished["cleared"]["hosts"], 1) << finished;
    EXPECT_EQ(server_request(id)["state"], "completed");
    EXPECT_EQ(a.status(), "unlocked");
    ASSERT_TRUE(a.password_of("h1").has_value()) << "the host stays; its sealed password is gone";
    EXPECT_TRUE(a.password_of("h1")->is_null() || *a.password_of("h1") == "");
    auto published = ok(a.call("vault_publish_meta"));
    EXPECT_EQ(cloud()["vault_meta"], published);
    EXPECT_NE(published["vault_id"], old_meta["vault_id"]);
    EXPECT_EQ(err(a.call("vault_reset_poll")), "No active reset");

    // A's new credentials reach the account under the fresh vault.
    ASSERT_TRUE(a.call("hosts_create", {{"host", host_record("h2", "after-reset")}}).contains("ok"));
    ASSERT_TRUE(eventually([&] { return !cloud()["records"]["hosts"]["h2"].is_null(); }));

    // B sees the new generation, refuses the old password and unlocks with the new one.
    EXPECT_FALSE(b.call("sync_pull", {{"authToken", ""}}).contains("ok"));
    ASSERT_TRUE(b.harness->event("vault:generationChanged").has_value());
    EXPECT_EQ(b.status(), "locked");
    auto state = ok(b.call("vault_get_cloud_state"));
    ASSERT_EQ(state["cloud_vault_meta"]["vault_id"], published["vault_id"]) << state;
    const Value stale = {{"password", kOldPassword}, {"meta", state["cloud_vault_meta"]}, {"timeoutMinutes", 15}};
    EXPECT_EQ(err(b.call("vault_unlock_with_cloud_meta", stale)), "Invalid password");
    const Value fresh = {{"password", kNewPassword}, {"meta", state["cloud_vault_meta"]}, {"timeoutMinutes", 15}};
    ASSERT_EQ(ok(b.call("vault_unlock_with_cloud_meta", fresh)), nullptr);
    EXPECT_EQ(b.status(), "unlocked");
    ASSERT_TRUE(eventually([&] { return b.password_of("h2") == Value("after-reset"); }, 10s));
}

TEST_F(VaultReset, CancelAndRefusalReachTheService) {
    set_up_a();
    auto started = ok(begin(a));
    const auto id = started["request_id"].get<std::string>();
    EXPECT_EQ(ok(a.call("vault_reset_cancel")), nullptr);
    EXPECT_EQ(server_request(id)["state"], "cancelled");
    EXPECT_EQ(err(a.call("vault_reset_poll")), "No active reset");

    auto again = ok(begin(a));
    const auto second = again["request_id"].get<std::string>();
    decide(second, "rejected");
    EXPECT_EQ(err(a.call("vault_reset_poll")), "VAULT_RESET_REJECTED");
    EXPECT_EQ(err(a.call("vault_reset_poll")), "No active reset");
    EXPECT_EQ(a.status(), "unlocked") << "nothing of the vault changed";
    EXPECT_EQ(a.password_of("h1"), Value("s3cret-pw"));
    EXPECT_NE(cloud()["records"]["hosts"]["h1"]["ssh_config"]["password"], nullptr);
}

TEST_F(VaultReset, ServiceWithoutBrowserResetsCompletesOnTheLegacyPath) {
    set_up_a();
    svc.control("/reset/legacy", R"({"on":true})");
    EXPECT_EQ(ok(begin(a)), Value({{"state", "legacy"}}));
    EXPECT_TRUE(browser.opened().empty());
    auto finished = ok(a.call("vault_reset_poll"));
    ASSERT_EQ(finished["state"], "finished") << finished;
    EXPECT_EQ(finished["cleared"]["hosts"], 1);
    EXPECT_EQ(a.status(), "unlocked");
    EXPECT_TRUE(svc.control_get("/reset/requests").empty());
}

TEST_F(VaultReset, NoBrowserWithdrawsTheRequest) {
    FakeBrowser none(false);
    Device c{svc, none};
    ASSERT_TRUE(c.signed_in);
    auto refused = err(begin(c));
    EXPECT_TRUE(refused.starts_with("Failed to open the browser")) << refused;
    auto requests = svc.control_get("/reset/requests");
    ASSERT_EQ(requests.size(), 1u) << requests;
    EXPECT_EQ(requests.begin().value()["state"], "cancelled");
    EXPECT_EQ(err(c.call("vault_reset_poll")), "No active reset");
}

}  // namespace
}  // namespace orv::testing
