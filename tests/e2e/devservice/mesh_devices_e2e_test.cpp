// The stand-in's mesh broker keeps the account's enrolled devices, with their keys and heartbeat counters,
// across a restart with the same state file (as run.sh starts it), so that a device enrolled before is still
// valid and reconnects instead of enrolling again. It keeps the account's security events and their numbering
// too, so that a device that took in the events before the restart still hears of a join made after it.
#include "sync_endpoint_fixture.hpp"

namespace orv::testing {
namespace {

constexpr const char* kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOv5lbJ0Sc4jR1SCJd3RJHDSyQbIMdnMqnsAqpRXB0Bn laptop";

class MeshDevicesKept : public SyncEndpoint {
protected:
    // The security events after `cursor`, as a device of the default account asks for them.
    Value security_events(std::uint64_t cursor) {
        auto r = send("GET", "/api/terminal/mesh/enrollment/security-events?cursor=" + std::to_string(cursor) +
                                 "&expected_account=" + kAccount);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse_strict(r.body).value()["data"];
    }
};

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

TEST_F(MeshDevicesKept, AJoinAfterARestartReachesADeviceThatTookInTheEventsBefore) {
    const auto join = [&](const std::string& id, const std::string& label) {
        const Value event = {{"account", kAccount}, {"device_id", id}, {"label", label}, {"platform", "linux-x64"}};
        return svc_->control("/mesh/event", event.dump());
    };
    join("dev-a", "Alpha Desk");
    // Device A takes in its own join and acknowledges it: its cursor is 1.
    auto seen = security_events(0);
    ASSERT_EQ(seen["cursor"], 1) << seen.dump();
    ASSERT_EQ(seen["events"].size(), 1u) << seen.dump();
    auto ack = send("POST", "/api/terminal/mesh/enrollment/security-events/ack",
                    Value{{"account", kAccount}, {"cursor", 1}, {"receiver", "dev-a"}}.dump());
    ASSERT_EQ(ack.status, 200) << ack.body;

    restart();
    // Nothing new yet: the history and its position are as they were.
    EXPECT_EQ(security_events(1), (Value{{"cursor", 1}, {"events", Value::array()}, {"history_truncated", false}}));
    join("dev-b", "Beta Desk");
    const auto after = security_events(1);
    EXPECT_EQ(after,
              (Value{{"cursor", 2},
                     {"events",
                      {{{"sequence", 2}, {"device_id", "dev-b"}, {"label", "Beta Desk"}, {"platform", "linux-x64"}}}},
                     {"history_truncated", false}}))
        << after.dump();
    // Everything the history holds, with the acknowledgement made before the restart.
    const auto state = svc_->control_get("/mesh/state?account=" + kAccount);
    ASSERT_EQ(state["events"].size(), 2u) << state.dump();
    EXPECT_EQ(state["events"][0]["label"], "Alpha Desk");
    ASSERT_EQ(state["acks"].size(), 1u) << state.dump();
    EXPECT_EQ(state["acks"][0]["cursor"], 1);
}

TEST_F(MeshDevicesKept, AHistoryStartedAnewStaysNewAcrossARestart) {
    svc_->control("/mesh/event", Value{{"account", kAccount}, {"device_id", "dev-a"}, {"label", "a"}}.dump());
    svc_->control("/mesh/event", Value{{"account", kAccount}, {"device_id", "dev-b"}, {"label", "b"}}.dump());
    svc_->control("/mesh/reset_history", Value{{"account", kAccount}}.dump());
    svc_->control("/mesh/event", Value{{"account", kAccount}, {"device_id", "dev-c"}, {"label", "c"}}.dump());
    restart();
    // The broker's position stays its own, below the caller's, so the caller knows to ask from the start.
    const auto seen = security_events(2);
    EXPECT_EQ(seen["cursor"], 1) << seen.dump();
    EXPECT_EQ(seen["events"], Value::array());
    EXPECT_EQ(security_events(0)["events"][0]["device_id"], "dev-c");
}

}  // namespace
}  // namespace orv::testing
