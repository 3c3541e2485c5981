// A device that turns the mesh on while its vault is still locked: the account's vault was set up on another
// device, so the sync refuses this device's self host record until the key is here. The unlock sends the
// record on its own (an enrolled device runs no health loop that would), the account's other device then
// lists this one among its hosts, and the sync line's error goes with its cause, with no "Sync now".
#include <gtest/gtest.h>

#include "mesh_fixture.hpp"
#include "support/answers.hpp"

namespace orv::testing {
namespace {

using json::Value;
constexpr const char* kAccount = "acct-1001";
constexpr const char* kPassword = "Correct-Horse-Battery-9";

TEST(MeshSelfHostUnlockE2e, TheSelfHostRecordRefusedForTheLockedVaultGoesOutAtTheUnlockAndTheSyncErrorGoes) {
    MeshWorld w;
    MeshDevice desk(w.svc, w.network());
    ASSERT_TRUE(desk.account);
    ASSERT_TRUE(desk.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 15}}).contains("ok"));
    const auto meta = ok(desk.call("vault_publish_meta"));

    MeshDevice laptop(w.svc, w.network());
    ASSERT_TRUE(laptop.account);
    // The laptop has heard of the account's vault but holds no key for it.
    (void)laptop.call("sync_pull", {{"authToken", ""}});
    ASSERT_EQ(ok(laptop.call("vault_status")), "not_setup");
    ASSERT_TRUE(laptop.enable("Laptop"));
    const auto host_id = read_file(laptop.mesh_state() / "host_id");
    const std::string refused =
        "[Mesh] self-host upsert failed (non-fatal) err:Vault is not ready for sync (Vault is locked)";
    EXPECT_NE(laptop.log().find(refused), std::string::npos) << laptop.log();
    auto cloud_has_laptop = [&] {
        auto hosts = w.svc.control_get(std::string("/state?account=") + kAccount)["records"]["hosts"];
        return hosts.contains(host_id);
    };
    EXPECT_FALSE(cloud_has_laptop());
    auto sync_error = [&] { return ok(laptop.call("sync_get_state"))["error"]; };
    ASSERT_TRUE(sync_error().is_string()) << ok(laptop.call("sync_get_state")).dump();
    EXPECT_NE(sync_error().get<std::string>().find("Vault is locked"), std::string::npos);

    // Nothing retries while the vault stays locked.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(cloud_has_laptop());

    w.svc.control("/requests/clear");
    ASSERT_EQ(ok(laptop.call("vault_unlock_with_cloud_meta",
                             {{"password", kPassword}, {"meta", meta}, {"timeoutMinutes", 15}})),
              nullptr);
    ASSERT_TRUE(wait_for(cloud_has_laptop)) << laptop.log();
    EXPECT_NE(laptop.log().find("[Mesh] self-host upsert retried after the vault unlock"), std::string::npos);
    EXPECT_TRUE(wait_for([&] { return sync_error().is_null(); })) << ok(laptop.call("sync_get_state")).dump();

    // The account's other device lists the laptop, as a mesh host, after its next pull.
    ASSERT_TRUE(desk.call("sync_pull", {{"authToken", ""}}).contains("ok"));
    Value listed;
    for (const auto& h : ok(desk.call("hosts_get_all")))
        if (h["id"] == host_id) listed = h;
    ASSERT_TRUE(listed.is_object()) << ok(desk.call("hosts_get_all")).dump();
    EXPECT_EQ(listed["label"], "Laptop");
    EXPECT_EQ(listed["hostType"], "orvantix-mesh");
}

}  // namespace
}  // namespace orv::testing
