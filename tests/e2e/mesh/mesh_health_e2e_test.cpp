// A device that runs the mesh without an enrolment, in this process with the stand-in daemon, the stand-in
// service's cloud sync and the real OpenSSH client. The enable starts the health loop, which keeps the SSH
// server's keys in step with the host records of the local table until a disable, a sign-out or the exit stops
// it. A key offered before the device's list holds it pulls the synced records at once, so a device whose host
// record reached the service a moment ago gets in at its next try instead of at the loop's next pass.
#include <gtest/gtest.h>

#include "plain_device.hpp"
#include "support/log_capture.hpp"

namespace orv::testing {
namespace {

using json::Value;
constexpr const char* kKeysUpdated = "[MeshSSH] authorized_pubkeys updated";

rt::Task<MeshResult<void>> disable(std::shared_ptr<MeshService> mesh) {
    auto guard = co_await mesh->op_lock().lock();
    co_return co_await mesh_service::disable_locked(mesh);
}

TEST(MeshHealthE2e, AKeyWhoseRecordReachedTheServiceAMomentAgoGetsInAtItsNextTryWithoutWaitingForAPass) {
    // The loop's next pass is minutes away: only the unknown-key refresh can let the peer in.
    PlainDevice d(10min);
    ASSERT_TRUE(d.enable());
    const auto port = d.accept_incoming();
    ASSERT_NE(port, 0);
    auto peer = make_key_pair(d.keys.path(), "peer", "ed25519");
    LogCapture logs(log::Level::Info);
    const auto view = d.w.svc.control(
        "/records",
        Value{{"account", kAccount}, {"type", "host"}, {"data", peer_record("peer-host", peer.public_line).to_value()}}
            .dump());
    ASSERT_TRUE(view.contains("records")) << view;
    const auto asked = std::chrono::steady_clock::now();

    // The first offer of the key is refused and starts the refresh; the next try a moment later gets in.
    auto first = d.ssh(peer, port, "echo in");
    EXPECT_EQ(first.exit_code, 255) << first.out;
    EXPECT_TRUE(logs.contains("[MeshSSH] unknown pubkey offered peer:127.0.0.1:"));
    ProcessResult in;
    EXPECT_TRUE(wait_for([&] { return (in = d.ssh(peer, port, "echo in")).exit_code == 0; }, 20s)) << in.err;
    EXPECT_EQ(in.out, "in\n");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    EXPECT_TRUE(logs.contains("[Mesh] unknown peer pubkey — on-demand sync pull + authorized refresh"));
    EXPECT_TRUE(d.lists(peer.public_line));
}

// Each way the mesh ends stops the loop: a record that lands in the local table afterwards never reaches the
// server's list, and the list is not set again.
TEST(MeshHealthE2e, TheEnableStartsTheLoopAndADisableASignOutOrTheExitStopsIt) {
    const std::vector<std::pair<std::string, std::function<void(PlainDevice&)>>> stops = {
        {"disable", [](PlainDevice& d) { EXPECT_TRUE(rt::block_on(disable(d.mesh))); }},
        {"sign-out", [](PlainDevice& d) { EXPECT_TRUE(rt::block_on(mesh_service::on_sign_out(d.mesh))); }},
        {"exit", [](PlainDevice& d) { rt::block_on(d.mesh->shutdown_sidecar()); }},
    };
    for (const auto& [name, stop] : stops) {
        SCOPED_TRACE(name);
        PlainDevice d(200ms);
        ASSERT_TRUE(d.enable());
        auto before = make_key_pair(d.keys.path(), "before", "ed25519");
        auto after = make_key_pair(d.keys.path(), "after", "ed25519");
        // No login and no pull: the loop alone brings a new row of the local table to the server.
        ASSERT_TRUE(d.db->upsert_synced_host(peer_record("peer-before", before.public_line)));
        EXPECT_TRUE(wait_for([&] { return d.lists(before.public_line); }, 10s));

        stop(d);
        EXPECT_NE(d.mesh->state().kind, MeshState::Kind::Running);
        LogCapture logs(log::Level::Info);
        ASSERT_TRUE(d.db->upsert_synced_host(peer_record("peer-after", after.public_line)));
        // Five periods of the loop.
        std::this_thread::sleep_for(1s);
        EXPECT_FALSE(d.lists(after.public_line));
        EXPECT_EQ(logs.count(kKeysUpdated), 0u);
    }
}

}  // namespace
}  // namespace orv::testing
