// A device that runs the mesh without an enrolment, in this process with the stand-in daemon, the stand-in
// service's cloud sync and the real OpenSSH client. The enable starts the health loop, which keeps the SSH
// server's keys in step with the host records of the local table until a disable, a sign-out or the exit stops
// it. A key offered before the device's list holds it pulls the synced records at once, so a device whose host
// record reached the service a moment ago gets in at its next try instead of at the loop's next pass.
#include <gtest/gtest.h>

#include "mesh_fixture.hpp"
#include "services/auth/auth_service.hpp"
#include "services/mesh/mesh_enrollment.hpp"
#include "services/mesh/mesh_incoming.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"
#include "services/store/database.hpp"
#include "services/sync/sync_service.hpp"
#include "services/sync_wire/sync_wire_host.hpp"
#include "services/vault/vault_service.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"

namespace orv::testing {
namespace {

using json::Value;
constexpr const char* kAccount = "acct-1001";
constexpr const char* kKeysUpdated = "[MeshSSH] authorized_pubkeys updated";

// The host record another device of the account publishes for itself.
WireHost peer_record(const std::string& id, const std::string& key) {
    WireHost h;
    h.id = id;
    h.label = id;
    h.address = "100.64.0.9";
    h.port = 22;
    h.ssh_config.username = "mesh";
    h.extra["host_type"] = "orvantix-mesh";
    h.extra["mesh_pubkey"] = key;
    h.extra["mesh_owner_tarsel"] = kAccount;
    h.updated_at = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    return h;
}

rt::Task<MeshResult<void>> disable(std::shared_ptr<MeshService> mesh) {
    auto guard = co_await mesh->op_lock().lock();
    co_return co_await mesh_service::disable_locked(mesh);
}

struct PlainDevice {
    explicit PlainDevice(std::chrono::milliseconds health_period) {
        ::chmod(runtime.path().c_str(), 0700);
        env.set("XDG_RUNTIME_DIR", runtime.path().string());
        auto sid = w.svc.control("/mesh/session", Value{{"account", kAccount}}.dump())["session_id"].get<std::string>();
        EXPECT_TRUE(auth->set_session(sid, std::nullopt));
        auth->set_tarsel_id(kAccount);
        db = init_open((state / "data.db").string()).value();
        auto vault = std::make_shared<VaultService>(db);
        auto http = auth_service::build_http_client(std::chrono::seconds(30)).value();
        sync = std::make_shared<SyncService>(w.svc.origin(), http, db, vault, auth, "device-a");
        paths->set_user(kAccount, kAccount);
        fs::create_directories(paths->data_dir() / "binaries");
        fs::create_symlink(ORV_FAKE_TAILSCALED_PATH, paths->data_dir() / "binaries" / "tailscaled");
        Value standin{{"network", w.network().string()}, {"approve", "auto"}, {"control_port", w.svc.control_port()}};
        write_file(paths->data_dir() / "binaries" / "tailscaled-standin.json", standin.dump());
        MeshTimings t;
        t.running_wait = 3000ms;
        t.socks5_port = socks.port();
        t.health_period = health_period;
        mesh = MeshService::create(paths, sync, db, t);
        std::filesystem::create_directories(keys / "home");
    }
    ~PlainDevice() { rt::block_on(mesh->shutdown_sidecar()); }

    ::testing::AssertionResult enable() {
        auto on = rt::block_on(mesh_service::mesh_enable_start(std::nullopt, mesh, "", w.svc.origin(), "alpha",
                                                               kAccount, mesh->account_generation()));
        if (!on) return ::testing::AssertionFailure() << on.error().display();
        if (on->state.kind != MeshState::Kind::Running) return ::testing::AssertionFailure() << on->state.debug();
        return ::testing::AssertionSuccess();
    }
    // Incoming connections on: the port the SSH server listens on.
    std::uint16_t accept_incoming() {
        auto on = rt::block_on(mesh_service::set_accepting_incoming(mesh, true));
        EXPECT_TRUE(on && on->serving) << (on ? std::string("not serving") : on.error().display());
        auto health = mesh->ssh_server()->listener_health();
        return health.address ? health.address->port : 0;
    }
    bool lists(const std::string& line) const {
        auto k = mesh->ssh_server()->authorized_pubkeys();
        return std::find(k.begin(), k.end(), line) != k.end();
    }
    ProcessResult ssh(const TestKeyPair& key, std::uint16_t port, const std::string& command) const {
        ProcessOptions o;
        o.args = {"-F",
                  "/dev/null",
                  "-p",
                  std::to_string(port),
                  "-i",
                  key.private_path.string(),
                  "-o",
                  "IdentitiesOnly=yes",
                  "-o",
                  "IdentityAgent=none",
                  "-o",
                  "BatchMode=yes",
                  "-o",
                  "StrictHostKeyChecking=no",
                  "-o",
                  "UserKnownHostsFile=/dev/null",
                  "-o",
                  "LogLevel=ERROR",
                  "mesh@127.0.0.1",
                  command};
        o.env = {{"HOME", (keys / "home").string()}};
        o.timeout = 60s;
        return run_process("/usr/bin/ssh", o);
    }

    MeshWorld w;
    TempDir state, runtime, keys;
    EnvGuard env;
    std::shared_ptr<AuthService> auth = std::make_shared<AuthService>(w.svc.origin(), state / "session.json");
    std::shared_ptr<Database> db;
    std::shared_ptr<SyncService> sync;
    std::shared_ptr<Paths> paths = std::make_shared<Paths>(state.path() / "data");
    HeldPort socks;
    std::shared_ptr<MeshService> mesh;
};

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
