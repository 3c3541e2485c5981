// The browser-approved enrolment through the program with the stand-in daemon and the stand-in service: the
// approval page opened (the device's browser is a script that notes the address) with the pending event,
// the staged cancellation, the approval, the saved record and the committed outbox; a refused or expired
// request rolled back; a restart that reconnects the saved enrolment with one heartbeat; the self host record
// in cloud sync; and the program killed at every persisted step, then restarted, ending enrolled or cleanly
// rolled back.
#include <gtest/gtest.h>
#include <signal.h>

#include "mesh_fixture.hpp"

namespace orv::testing {
namespace {

using json::Value;
constexpr const char* kAccount = "acct-1001";

std::string state_of(const Value& status) { return status["state"].value("state", std::string()); }

Value broker_state(DevService& svc) { return svc.control_get(std::string("/mesh/state?account=") + kAccount); }

// The enrolment requests the broker holds: id -> state.
std::map<std::string, std::string> enrollments(DevService& svc) {
    std::map<std::string, std::string> out;
    const auto all = broker_state(svc)["enrollments"];
    for (auto it = all.begin(); it != all.end(); ++it) out[it.key()] = (*it)["state"].get<std::string>();
    return out;
}

std::size_t queued_cancellations(const MeshDevice& d) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d.data_dir() / "mesh-cancellations", ec))
        if (e.path().extension() == ".json") ++n;
    return n;
}

Value saved_record(const MeshDevice& d) {
    auto v = json::parse_strict(read_file(d.mesh_state() / "enrollment.json"));
    return v ? *v : Value();
}

bool cancelled_at_broker(DevService& svc, const std::string& id) {
    const auto all = broker_state(svc)["cancellations"];
    for (const auto& c : all)
        if (c["id"] == id) return true;
    return false;
}

// The paths of the stand-in's client log that begin with `prefix`, oldest first.
std::vector<std::string> paths_to(DevService& svc, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : svc.control_get("/requests"))
        if (auto p = r["path"].get<std::string>(); p.starts_with(prefix)) out.push_back(p);
    return out;
}

// An enabled, enrolled device: Running, its record naming a device the broker holds, nothing queued.
void expect_enrolled(MeshDevice& d, DevService& svc) {
    EXPECT_EQ(state_of(d.status()), "running") << d.status().dump();
    auto record = saved_record(d);
    ASSERT_TRUE(record.is_object()) << d.log();
    EXPECT_EQ(record["account"], kAccount);
    EXPECT_EQ(record["ssh_public_key"], d.call("mesh_self_pubkey")["ok"]);
    EXPECT_TRUE(broker_state(svc)["devices"].contains(record["device_id"].get<std::string>()));
    EXPECT_EQ(queued_cancellations(d), 0u);
}

TEST(MeshEnrollmentE2e, EnablingOpensTheApprovalPageAndAfterApprovalTheDeviceRunsWithItsRecord) {
    MeshWorld w;
    MeshDevice a(w.svc, w.network());
    ASSERT_TRUE(a.account);
    a.approve_by_hand();
    const int enabling = a.harness->send("mesh_enable", {{"hostname", "alpha"}});
    auto pending = a.harness->event("mesh-enrollment-pending", 20s);
    ASSERT_TRUE(pending) << a.log();
    auto requests = enrollments(w.svc);
    ASSERT_EQ(requests.size(), 1u) << broker_state(w.svc).dump();
    const auto id = requests.begin()->first;
    EXPECT_EQ(requests.begin()->second, "pending");
    EXPECT_EQ((*pending)["pairingCode"], id.substr(0, 6));
    EXPECT_TRUE((*pending)["fingerprint"].is_string());
    ASSERT_TRUE(wait_for([&] { return !a.opened().empty(); }));
    // The browser is sent to the account's web host (here the stand-in's own address for it).
    EXPECT_TRUE(a.opened().back().starts_with("https://")) << a.opened().back();
    EXPECT_TRUE(a.opened().back().ends_with("/mesh/enroll/" + id)) << a.opened().back();
    // The window shows the same address, to open and copy.
    EXPECT_EQ((*pending)["approvalUrl"], a.opened().back());
    EXPECT_EQ((*pending)["browserOpened"], true);
    // A person approves in the browser here, not the program itself.
    EXPECT_EQ((*pending)["programApproves"], false);
    // While the user is in the browser: starting, the cancellation staged, no record yet.
    EXPECT_EQ(state_of(a.status()), "starting");
    EXPECT_EQ(queued_cancellations(a), 1u);
    EXPECT_FALSE(fs::exists(a.mesh_state() / "enrollment.json"));

    // The page shows the pairing code; its button approves.
    auto page = w.svc.get(w.svc.origin() + "/mesh/enroll/" + id);
    EXPECT_NE(page.body.find(id.substr(0, 6)), std::string::npos);
    w.svc.control("/mesh/approve", Value{{"request_id", id}, {"state", "approved"}}.dump());
    auto done = a.harness->answer(enabling, 40s);
    ASSERT_TRUE(done.contains("ok")) << done.dump() << a.log();
    EXPECT_EQ(state_of(done["ok"]), "running");
    expect_enrolled(a, w.svc);
    auto record = saved_record(a);
    EXPECT_EQ(record["device_id"], id);
    EXPECT_EQ(record["cursor"], 0);
    struct stat st {};
    ASSERT_EQ(::stat((a.mesh_state() / "enrollment.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(enrollments(w.svc)[id], "redeemed");
    EXPECT_EQ(a.harness->count("mesh-enrollment-pending"), 1u);
}

// No browser to open the approval page: the enrolment waits all the same, and the window is told so with the
// page's address, which a person opens by hand.
TEST(MeshEnrollmentE2e, WithoutABrowserTheApprovalPagesAddressIsShownAndTheApprovalStillCompletes) {
    MeshWorld w;
    // Nothing on the PATH: no xdg-open to start.
    MeshDevice a(w.svc, w.network(), Value::object(), {{"PATH", "/nonexistent"}});
    ASSERT_TRUE(a.account);
    const int enabling = a.harness->send("mesh_enable", {{"hostname", "alpha"}});
    ASSERT_TRUE(a.harness->wait_until([&] { return a.harness->count("mesh-enrollment-pending") == 2; }, 20s))
        << a.log();
    auto events = a.harness->events("mesh-enrollment-pending");
    auto requests = enrollments(w.svc);
    ASSERT_EQ(requests.size(), 1u);
    const auto id = requests.begin()->first;
    EXPECT_EQ(events[0]["browserOpened"], true);
    EXPECT_EQ(events[1]["browserOpened"], false);
    const auto address = events[1]["approvalUrl"].get<std::string>();
    EXPECT_EQ(events[0]["approvalUrl"], address);
    EXPECT_TRUE(address.starts_with("https://127.0.0.1:") && address.ends_with("/mesh/enroll/" + id)) << address;
    EXPECT_NE(a.log().find("[Mesh] approval page not opened in a browser (non-fatal) err:Failed to open the browser"),
              std::string::npos)
        << a.log();
    EXPECT_EQ(state_of(a.status()), "starting");
    // The person opens the address and approves there.
    auto page = w.svc.get(address);
    EXPECT_NE(page.body.find("Approve"), std::string::npos) << page.body;
    w.svc.control("/mesh/approve", Value{{"request_id", id}, {"state", "approved"}}.dump());
    auto done = a.harness->answer(enabling, 40s);
    ASSERT_TRUE(done.contains("ok")) << done.dump() << a.log();
    EXPECT_EQ(state_of(done["ok"]), "running");
    expect_enrolled(a, w.svc);
}

TEST(MeshEnrollmentE2e, ARefusedOrExpiredRequestRollsBackWithItsCancellationQueued) {
    for (const std::string decision : {"denied", "expired"}) {
        SCOPED_TRACE(decision);
        MeshWorld w;
        MeshDevice a(w.svc, w.network());
        ASSERT_TRUE(a.account);
        a.approve_by_hand();
        const int enabling = a.harness->send("mesh_enable", {{"hostname", "alpha"}});
        ASSERT_TRUE(a.harness->event("mesh-enrollment-pending", 20s)) << a.log();
        const auto id = enrollments(w.svc).begin()->first;
        const pid_t daemon = a.daemon_pid();
        w.svc.control("/mesh/approve", Value{{"request_id", id}, {"state", decision}}.dump());
        auto done = a.harness->answer(enabling, 40s);
        EXPECT_EQ(done["err"], "registration with control server failed: Mesh enrollment rejected or canceled")
            << done.dump();
        auto status = a.status();
        EXPECT_EQ(state_of(status), "failed");
        EXPECT_EQ(status["state"]["reason"], "Mesh enrollment did not complete");
        EXPECT_TRUE(wait_for([&] { return !process_alive(daemon); }));
        EXPECT_EQ(queued_cancellations(a), 1u);
        EXPECT_TRUE(cancelled_at_broker(w.svc, id)) << broker_state(w.svc).dump();
        EXPECT_FALSE(fs::exists(a.mesh_state() / "enrollment.json"));
    }
}

// The user gives up waiting for the approval: the disable ends the wait, stops the daemon this enable started and
// leaves the mesh off (not failed), the pending request is cancelled at the broker, and the next enable enrols.
TEST(MeshEnrollmentE2e, ACancelWhileTheApprovalWaitsStopsTheDaemonAndLeavesTheMeshOff) {
    MeshWorld w;
    MeshDevice a(w.svc, w.network());
    ASSERT_TRUE(a.account);
    a.approve_by_hand();
    const int enabling = a.harness->send("mesh_enable", {{"hostname", "alpha"}});
    ASSERT_TRUE(a.harness->event("mesh-enrollment-pending", 20s)) << a.log();
    const auto id = enrollments(w.svc).begin()->first;
    const pid_t daemon = a.daemon_pid();
    ASSERT_TRUE(process_alive(daemon));

    auto off = a.call("mesh_disable");
    ASSERT_TRUE(off.contains("ok")) << off.dump() << a.log();
    EXPECT_EQ(state_of(off["ok"]), "disabled");
    EXPECT_FALSE(process_alive(daemon));
    auto ended = a.harness->answer(enabling, 20s);
    EXPECT_EQ(ended["err"], "registration with control server failed: Browser enrollment canceled or timed out")
        << ended.dump();
    EXPECT_EQ(state_of(a.status()), "disabled") << a.status().dump();
    EXPECT_TRUE(cancelled_at_broker(w.svc, id)) << broker_state(w.svc).dump();
    EXPECT_EQ(enrollments(w.svc)[id], "cancelled");
    EXPECT_FALSE(fs::exists(a.mesh_state() / "enrollment.json"));

    // Turning it on again asks for a new approval, which completes.
    const int again = a.harness->send("mesh_enable", {{"hostname", "alpha"}});
    ASSERT_TRUE(a.harness->wait_until([&] { return a.harness->count("mesh-enrollment-pending") == 2; }, 20s))
        << a.log();
    w.svc.control("/mesh/approve", Value{{"state", "approved"}}.dump());
    auto done = a.harness->answer(again, 40s);
    ASSERT_TRUE(done.contains("ok")) << done.dump() << a.log();
    expect_enrolled(a, w.svc);
}

// The account's device list as each device sees it: its own row marked, every device at the address its daemon
// holds, online while its mesh runs and offline, with the time it was last heard from, once it is off; an
// identity reset takes the device's old row away, and its next enrolment adds one new row.
TEST(MeshEnrollmentE2e, TheDeviceListMarksThisDeviceWithEachAddressAndStateAndAResetLeavesNoOldRow) {
    MeshWorld w;
    MeshDevice a(w.svc, w.network());
    MeshDevice b(w.svc, w.network());
    ASSERT_TRUE(a.account && b.account);
    ASSERT_TRUE(a.enable("laptop-a"));
    ASSERT_TRUE(b.enable("laptop-b"));
    const auto ip_a = a.status()["tailnetIp"].get<std::string>();
    const auto ip_b = b.status()["tailnetIp"].get<std::string>();
    ASSERT_NE(ip_a, ip_b);
    auto rows = [](MeshDevice& d) {
        auto listed = d.call("mesh_list_devices");
        EXPECT_TRUE(listed.contains("ok")) << listed.dump();
        std::map<std::string, Value> by_name;
        for (const auto& row : listed["ok"]) by_name[row["name"].get<std::string>()] = row;
        return by_name;
    };
    for (auto* d : {&a, &b}) {
        auto list = rows(*d);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list["laptop-a"]["this_device"], d == &a);
        EXPECT_EQ(list["laptop-b"]["this_device"], d == &b);
        EXPECT_EQ(list["laptop-a"]["tailnet_ip"], ip_a);
        EXPECT_EQ(list["laptop-b"]["tailnet_ip"], ip_b);
        for (const auto* name : {"laptop-a", "laptop-b"}) {
            EXPECT_EQ(list[name]["online"], true) << name;
            EXPECT_GT(list[name]["last_seen"].get<std::int64_t>(), 0) << name;
        }
    }

    ASSERT_TRUE(b.call("mesh_disable").contains("ok"));
    EXPECT_TRUE(wait_for([&] { return rows(a)["laptop-b"]["online"] == false; })) << rows(a)["laptop-b"].dump();

    const auto old_a = saved_record(a)["device_id"].get<std::string>();
    ASSERT_TRUE(a.call("mesh_reset_identity").contains("ok")) << a.log();
    EXPECT_FALSE(broker_state(w.svc)["devices"].contains(old_a));
    EXPECT_EQ(rows(b).count("laptop-a"), 0u);
    ASSERT_TRUE(a.enable("laptop-a"));
    auto list = rows(b);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(list["laptop-a"]["id"], old_a);
    EXPECT_EQ(list["laptop-a"]["online"], true);
    EXPECT_EQ(rows(a)["laptop-a"]["this_device"], true);
    // B, back on, sees one laptop-a among its peers: the new one, not the node the old identity left behind.
    ASSERT_TRUE(b.enable("laptop-b"));
    auto peers = b.call("mesh_peers")["ok"];
    std::vector<std::string> laptops;
    for (const auto& p : peers)
        if (p["hostname"] == "laptop-a") laptops.push_back(p["tailnetIp"].get<std::string>());
    EXPECT_EQ(laptops, std::vector<std::string>{a.status()["tailnetIp"].get<std::string>()}) << peers.dump();
}

TEST(MeshEnrollmentE2e, ARestartReconnectsTheSavedEnrolmentWithOneHeartbeat) {
    MeshWorld w;
    MeshDevice a(w.svc, w.network());
    ASSERT_TRUE(a.account);
    auto first = a.call("mesh_enable", {{"hostname", "alpha"}});
    ASSERT_TRUE(first.contains("ok")) << first.dump() << a.log();
    const auto device = saved_record(a)["device_id"].get<std::string>();
    a.harness->finish();
    w.svc.control("/requests/clear");
    a.start();
    auto again = a.call("mesh_enable", {{"hostname", "alpha"}});
    ASSERT_TRUE(again.contains("ok")) << again.dump() << a.log();
    expect_enrolled(a, w.svc);
    EXPECT_EQ(saved_record(a)["device_id"], device);
    const auto mesh = paths_to(w.svc, "/api/terminal/mesh/");
    ASSERT_GE(mesh.size(), 2u) << mesh.size();
    // The saved device validated, then one heartbeat, before the key refresh starts; no new request.
    EXPECT_EQ(mesh[0], "/api/terminal/mesh/enrollment/configuration");
    EXPECT_EQ(mesh[1], "/api/terminal/mesh/enrollment/devices/" + device + "/validate");
    EXPECT_EQ(mesh[2], "/api/terminal/mesh/enrollment/heartbeat");
    EXPECT_EQ(std::count(mesh.begin(), mesh.end(), "/api/terminal/mesh/enrollment/requests"), 0);
    EXPECT_EQ(a.harness->count("mesh-enrollment-pending"), 0u);
    EXPECT_EQ(a.opened().size(), 1u);
}

TEST(MeshEnrollmentE2e, TheSelfHostRecordReachesCloudSyncWithItsExtraAndADeletedOneIsNotRecreated) {
    MeshWorld w;
    MeshDevice a(w.svc, w.network());
    ASSERT_TRUE(a.account);
    auto on = a.call("mesh_enable", {{"hostname", "Alpha Laptop"}});
    ASSERT_TRUE(on.contains("ok")) << on.dump() << a.log();
    const auto host_id = read_file(a.mesh_state() / "host_id");
    auto cloud_self = [&] {
        auto hosts = w.svc.control_get(std::string("/state?account=") + kAccount)["records"]["hosts"];
        return hosts.contains(host_id) ? hosts[host_id] : Value();
    };
    auto self = cloud_self();
    ASSERT_TRUE(self.is_object()) << w.svc.control_get(std::string("/state?account=") + kAccount).dump();
    EXPECT_EQ(self["label"], "Alpha Laptop");
    EXPECT_EQ(self["address"], on["ok"]["tailnetIp"]);
    EXPECT_EQ(self["port"], 22);
    const auto& extra = self["extra"];
    EXPECT_EQ(extra["host_type"], "orvantix-mesh");
    EXPECT_EQ(extra["mesh_pubkey"], a.call("mesh_self_pubkey")["ok"]);
    EXPECT_EQ(extra["mesh_owner_tarsel"], kAccount);
    EXPECT_EQ(extra["mesh_os"], "linux-x64");
    EXPECT_EQ(extra["mesh_device_id"], on["ok"]["state"]["node_id"]);
    EXPECT_EQ(extra["mesh_accepting_incoming"], false);
    EXPECT_EQ(extra["mesh_serving"], false);
    EXPECT_TRUE(extra["mesh_serving_ts"].is_number_unsigned());
    EXPECT_EQ(extra["mesh_machine_key_sha256"].get<std::string>().size(), 64u);
    EXPECT_FALSE(extra.contains("platform_opt_out"));

    // The opt-out republishes the record with the flag.
    ASSERT_EQ(a.call("mesh_set_platform_opt_out", {{"optOut", true}})["ok"], true);
    EXPECT_EQ(cloud_self()["extra"]["platform_opt_out"], true);

    // The user deletes the entry while cloud sync is away: the row waits, pending delete, and a republish
    // leaves it alone.
    w.svc.control("/inject", Value{{"path", "/api/terminal/sync"}, {"status", 503}, {"count", 20}}.dump());
    (void)a.call("hosts_delete", {{"id", host_id}});
    w.svc.control("/requests/clear");
    ASSERT_EQ(a.call("mesh_set_platform_opt_out", {{"optOut", false}})["ok"], false);
    EXPECT_NE(a.log().find("[Mesh] self-push skipped reason:pending_delete host_id:" + host_id), std::string::npos);
    for (const auto& r : w.svc.control_get("/requests")) {
        if (r["path"] != "/api/terminal/sync") continue;
        EXPECT_FALSE(r.value("body", std::string()).find("\"upsert\"") != std::string::npos &&
                     r.value("body", std::string()).find(host_id) != std::string::npos)
            << r.dump();
    }
    w.svc.control("/clear");
}

// Where the program is killed: waiting for the approval (the cancellation staged), after the broker redeemed
// the approval (no record yet), after the record was written (the completion not yet committed), and after
// the enable answered.
enum class KillAt { AwaitingApproval, Redeemed, Recorded, Answered };

TEST(MeshEnrollmentE2e, AKillAtAnyPersistedStepThenARestartEndsEnrolledOrCleanlyRolledBack) {
    for (auto step : {KillAt::AwaitingApproval, KillAt::Redeemed, KillAt::Recorded, KillAt::Answered}) {
        SCOPED_TRACE(static_cast<int>(step));
        MeshWorld w;
        Value standin = Value::object();
        if (step == KillAt::Redeemed) standin["hold_after_redeem"] = true;
        MeshDevice a(w.svc, w.network(), standin);
        ASSERT_TRUE(a.account);
        if (step == KillAt::AwaitingApproval) a.approve_by_hand();
        if (step == KillAt::Recorded)
            w.svc.control("/inject", Value{{"path", "/api/terminal/sync"}, {"delay_ms", 30000}}.dump());
        const int enabling = a.harness->send("mesh_enable", {{"hostname", "alpha"}});
        auto first_id = [&] {
            auto all = enrollments(w.svc);
            return all.empty() ? std::string() : all.begin()->first;
        };
        switch (step) {
            case KillAt::AwaitingApproval:
                ASSERT_TRUE(wait_for([&] { return !a.opened().empty() && queued_cancellations(a) == 1; })) << a.log();
                break;
            case KillAt::Redeemed:
                ASSERT_TRUE(wait_for([&] { return enrollments(w.svc)[first_id()] == "redeemed"; })) << a.log();
                break;
            case KillAt::Recorded:
                ASSERT_TRUE(wait_for([&] {
                    if (!fs::exists(a.mesh_state() / "enrollment.json")) return false;
                    for (const auto& r : w.svc.control_get("/requests"))
                        if (r["path"] == "/api/terminal/sync" && !r.contains("status")) return true;
                    return false;
                })) << a.log();
                break;
            case KillAt::Answered:
                ASSERT_TRUE(a.harness->answer(enabling, 40s).contains("ok")) << a.log();
                break;
        }
        const auto id = first_id();
        const pid_t daemon = a.daemon_pid();
        ::kill(a.harness->pid(), SIGKILL);
        ASSERT_TRUE(a.harness->wait_exit(10s));
        EXPECT_TRUE(wait_for([&] { return !process_alive(daemon); }));
        w.svc.control("/clear");
        if (step == KillAt::Redeemed) {
            Value config{
                {"network", w.network().string()}, {"approve", "broker"}, {"control_port", w.svc.control_port()}};
            write_file(a.data_dir() / "binaries" / "tailscaled-standin.json", config.dump());
        }
        write_file(a.home.path() / "approve-in-browser", "");

        a.start();
        auto again = a.call("mesh_enable", {{"hostname", "alpha"}});
        ASSERT_TRUE(again.contains("ok")) << again.dump() << a.log();
        expect_enrolled(a, w.svc);
        const auto device = saved_record(a)["device_id"].get<std::string>();
        if (step == KillAt::Answered) {
            // Enrolled before the kill: the restart reconnects the same device.
            EXPECT_EQ(device, id);
            EXPECT_EQ(enrollments(w.svc).size(), 1u);
        } else {
            // The interrupted enrolment was withdrawn at the broker and a new one approved.
            EXPECT_NE(device, id);
            EXPECT_TRUE(cancelled_at_broker(w.svc, id));
            EXPECT_EQ(enrollments(w.svc)[id], "cancelled");
            EXPECT_FALSE(broker_state(w.svc)["devices"].contains(id));
        }
    }
}

}  // namespace
}  // namespace orv::testing
