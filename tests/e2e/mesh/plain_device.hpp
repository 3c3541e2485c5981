// A device that runs the mesh without an enrolment, in the test's own process, with the stand-in daemon and
// the stand-in service's cloud sync: the device's mesh service, its SSH server and the synced host records that
// give that server its keys.
#pragma once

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
#include "support/mesh_host_record.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"

namespace orv::testing {

inline constexpr const char* kAccount = "acct-1001";

// The host record another device of the account publishes for itself.
inline WireHost peer_record(const std::string& id, const std::string& key) {
    WireHost h = mesh_host_record(id, kAccount, key);
    // Milliseconds since the Unix epoch, taken when the record is built.
    h.updated_at = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    return h;
}

struct PlainDevice {
    explicit PlainDevice(std::chrono::milliseconds health_period) {
        ::chmod(runtime.path().c_str(), 0700);
        env.set("XDG_RUNTIME_DIR", runtime.path().string());
        auto sid =
            w.svc.control("/mesh/session", json::Value{{"account", kAccount}}.dump())["session_id"].get<std::string>();
        // A constructor cannot use the ASSERT macros, which return a value, so a refused session
        // is recorded and the set-up goes on.
        EXPECT_TRUE(auth->set_session(sid, std::nullopt));
        auth->set_tarsel_id(kAccount);
        db = init_open((state / "data.db").string()).value();
        auto vault = std::make_shared<VaultService>(db);
        auto http = auth_service::build_http_client(std::chrono::seconds(30)).value();
        sync = std::make_shared<SyncService>(w.svc.origin(), http, db, vault, auth, "device-a");
        // The user is set before data_dir() is first asked for, so the directory, the link and the
        // settings below are placed with the account already known.
        paths->set_user(kAccount, kAccount);
        fs::create_directories(paths->data_dir() / "binaries");
        fs::create_symlink(ORV_FAKE_TAILSCALED_PATH, paths->data_dir() / "binaries" / "tailscaled");
        json::Value standin{
            {"network", w.network().string()}, {"approve", "auto"}, {"control_port", w.svc.control_port()}};
        write_file(paths->data_dir() / "binaries" / "tailscaled-standin.json", standin.dump());
        MeshTimings t;
        t.running_wait = 3000ms;
        t.socks5_port = socks.port();
        t.health_period = health_period;
        mesh = MeshService::create(paths, sync, db, t);
        std::filesystem::create_directories(keys / "home");
    }
    // Waits for the shutdown to finish while the members are still alive; they are destroyed only
    // after this body.
    ~PlainDevice() { rt::block_on(mesh->shutdown_sidecar()); }

    ::testing::AssertionResult enable() {
        auto on = rt::block_on(mesh_service::mesh_enable_start(std::nullopt, mesh, "", w.svc.origin(), "alpha",
                                                               kAccount, mesh->account_generation()));
        if (!on) return ::testing::AssertionFailure() << on.error().display();
        // An answer without an error is not enough: a device that is still in another state counts
        // as a failure, and its state is the message.
        if (on->state.kind != MeshState::Kind::Running) return ::testing::AssertionFailure() << on->state.debug();
        return ::testing::AssertionSuccess();
    }
    // Incoming connections on: the port the SSH server listens on.
    std::uint16_t accept_incoming() {
        auto on = rt::block_on(mesh_service::set_accepting_incoming(mesh, true));
        // A failure here does not stop the test; without a listening address the caller gets port
        // 0.
        EXPECT_TRUE(on && on->serving) << (on ? std::string("not serving") : on.error().display());
        auto health = mesh->ssh_server()->listener_health();
        return health.address ? health.address->port : 0;
    }
    bool lists(const std::string& line) const {
        // Compares whole strings, so a line that differs only by a trailing newline is not found.
        auto k = mesh->ssh_server()->authorized_pubkeys();
        return std::find(k.begin(), k.end(), line) != k.end();
    }
    ProcessResult ssh(const TestKeyPair& key, std::uint16_t port, const std::string& command) const {
        return ssh_to(key, {"-p", std::to_string(port), "mesh@127.0.0.1", command});
    }
    // Through a mesh daemon's SOCKS5 port to a mesh address's port 22, as a peer device logs in.
    ProcessResult ssh_via_socks(const TestKeyPair& key, std::uint16_t socks, const std::string& address,
                                const std::string& command) const {
        return ssh_to(key, {"-o", "ProxyCommand=/usr/bin/nc -X 5 -x 127.0.0.1:" + std::to_string(socks) + " %h %p",
                            "-o", "ConnectTimeout=10", "mesh@" + address, command});
    }
    ProcessResult ssh_to(const TestKeyPair& key, const std::vector<std::string>& rest) const {
        ProcessOptions o;
        o.args = openssh_options(key.private_path);
        // The caller's part goes last because ssh takes what follows the destination as the remote
        // command.
        o.args.insert(o.args.end(), rest.begin(), rest.end());
        o.env = {{"HOME", (keys / "home").string()}};
        o.timeout = 60s;
        return run_process("/usr/bin/ssh", o);
    }

    // Declaration order matters: the initializers of auth and paths below use this and the
    // directories, and destruction runs in reverse, so the mesh reference goes first and the world
    // last.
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

}  // namespace orv::testing
