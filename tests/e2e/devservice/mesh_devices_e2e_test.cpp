// The stand-in's mesh broker keeps the account's enrolled devices, with their keys and heartbeat counters,
// across a restart with the same state file (as run.sh starts it), so that a device enrolled before is still
// valid and reconnects instead of enrolling again.
#include "sync_endpoint_fixture.hpp"

namespace orv::testing {
namespace {

constexpr const char* kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOv5lbJ0Sc4jR1SCJd3RJHDSyQbIMdnMqnsAqpRXB0Bn laptop";

using MeshDevicesKept = SyncEndpoint;

TEST_F(MeshDevicesKept, TheAccountsDevicesAndTheirCountersSurviveARestart) {
    const Value device = {{"account", kAccount},
                          {"id", "dev-1"},
                          {"name", "laptop-a"},
                          {"tailnet_ip", "100.64.0.4"},
                          {"ssh_public_key", kKey}};
    svc_->control("/mesh/device", device.dump());
    auto listed = send("GET", "/api/terminal/mesh/devices");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const auto before = json::parse_strict(listed.body).value()["data"]["devices"];
    ASSERT_EQ(before.size(), 1u) << before.dump();
    const auto kept = svc_->control_get("/mesh/state?account=" + kAccount)["devices"];

    restart();
    // The session outlives the restart too.
    listed = send("GET", "/api/terminal/mesh/devices");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(json::parse_strict(listed.body).value()["data"]["devices"], before);
    EXPECT_EQ(svc_->control_get("/mesh/state?account=" + kAccount)["devices"], kept);
    // Still known to the broker: its validation does not answer that it was revoked.
    auto validate = send("POST", "/api/terminal/mesh/enrollment/devices/dev-1/validate", R"({"signature":"x"})");
    EXPECT_EQ(validate.body.find("device_revoked"), std::string::npos) << validate.body;
    // Another account's view stays empty.
    EXPECT_EQ(svc_->control_get("/mesh/state?account=acct-2002")["devices"], Value::object());
}

}  // namespace
}  // namespace orv::testing
