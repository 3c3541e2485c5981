// The authority refresh of an enrolled device in this process against the stand-in broker, with the real
// OpenSSH client against the mesh service's own SSH server: a key the broker lists logs in, a key it drops
// is refused within a cycle and its live session is cut, and with the broker unreachable the confirmed keys
// expire after their validity period, so the server admits nobody. A listener that stopped while incoming
// connections are accepted is re-armed within a cycle, behind a fresh forward.
#include <gtest/gtest.h>

#include "mesh_ssh_fixture.hpp"
#include "services/auth/auth_service.hpp"
#include "services/mesh/authority_refresh.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_incoming.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_broker/mesh_broker.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "support/dev_service.hpp"
#include "support/env_guard.hpp"
#include "support/local_api_stand_in.hpp"
#include "support/log_capture.hpp"

namespace orv::testing {
namespace {

using json::Value;
constexpr const char* kAccount = "acct-1001";

struct EnrolledDevice {
    TempDir dir, state;
    DevService svc{dir};
    std::shared_ptr<AuthService> auth = std::make_shared<AuthService>(svc.origin(), state / "session.json");
    std::shared_ptr<MeshBroker> broker;
    std::shared_ptr<Paths> paths = std::make_shared<Paths>(state.path() / "data");
    std::shared_ptr<MeshService> mesh;
    TestKeyPair peer;
    std::uint16_t port = 0;

    EnrolledDevice() {
        auto sid = svc.control("/mesh/session", Value{{"account", kAccount}}.dump())["session_id"].get<std::string>();
        EXPECT_TRUE(auth->set_session(sid, std::nullopt));
        broker = std::make_shared<MeshBroker>(svc.origin(), "client-1",
                                              auth_service::build_http_client(MeshBroker::kRequestLimit).value(), auth);
        paths->set_user(kAccount, kAccount);
        MeshTimings t;
        t.authority_period = 300ms;
        t.key_validity = 1500ms;
        mesh = MeshService::create(paths, nullptr, nullptr, t);
        const auto folder = mesh_service::mesh_state_dir(*paths);
        auto identity = mesh_ssh::identity::ensure_identity(folder, mesh_ssh::identity::kMeshKeyComment).value();
        const std::string device(40, 'd');
        EXPECT_TRUE(mesh_service::write_enrollment_record(folder, kAccount, device, identity.public_openssh));
        add_device(device, identity.public_openssh);
        peer = make_key_pair(dir.path(), "peer", "ed25519");
        std::filesystem::create_directories(dir / "home");
        mesh_ssh::MeshSshServerConfig config;
        config.tarsel_id = kAccount;
        config.host_key = identity.private_openssh;
        auto bound = mesh->ssh_server()->start(config);
        EXPECT_TRUE(bound);
        port = bound ? bound->port : 0;
    }
    ~EnrolledDevice() { (void)mesh->ssh_server()->stop(); }

    void add_device(const std::string& id, const std::string& key) {
        svc.control("/mesh/device", Value{{"account", kAccount}, {"id", id}, {"ssh_public_key", key}}.dump());
    }
    bool revoke(const std::string& id) { return rt::block_on(broker->revoke_device(id)).has_value(); }
    std::vector<std::string> keys() const { return mesh->ssh_server()->authorized_pubkeys(); }
    bool lists(const std::string& line) const {
        auto k = keys();
        return std::find(k.begin(), k.end(), line) != k.end();
    }

    std::vector<std::string> ssh_args() const {
        return {"-F",       "/dev/null",
                "-p",       std::to_string(port),
                "-i",       peer.private_path.string(),
                "-o",       "IdentitiesOnly=yes",
                "-o",       "IdentityAgent=none",
                "-o",       "BatchMode=yes",
                "-o",       "StrictHostKeyChecking=no",
                "-o",       "UserKnownHostsFile=/dev/null",
                "-o",       "LogLevel=ERROR",
                "-l",       "mesh",
                "127.0.0.1"};
    }
    ProcessResult ssh(const std::string& command) const {
        ProcessOptions o;
        o.args = ssh_args();
        o.args.push_back(command);
        o.env = {{"HOME", (dir / "home").string()}};
        o.timeout = 60s;
        return run_process("/usr/bin/ssh", o);
    }
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(25ms);
    }
    return done();
}

TEST(AuthorityRefreshE2e, BrokerKeysLogInADroppedKeyIsCutAndAnUnreachableBrokerLetsTheKeysExpire) {
    EnrolledDevice d;
    ASSERT_NE(d.port, 0);
    // Before the refresh runs the server admits nobody.
    EXPECT_NE(d.ssh("echo in").exit_code, 0);
    d.add_device("peer-device", d.peer.public_line);
    auto stop = mesh_service::start_authority_refresh(d.mesh, d.broker, kAccount, d.mesh->account_generation());
    ASSERT_TRUE(wait_until([&] { return d.lists(d.peer.public_line); }, 10s));
    auto in = d.ssh("echo in");
    EXPECT_EQ(in.exit_code, 0) << in.err;
    EXPECT_EQ(in.out, "in\n");

    // A live session of the key, then the broker drops the key: within one cycle it is refused and cut.
    ProcessOptions o;
    o.args = d.ssh_args();
    o.args.push_back("sleep 30");
    o.env = {{"HOME", (d.dir / "home").string()}};
    o.timeout = 60s;
    auto live = std::async(std::launch::async, [o] { return run_process("/usr/bin/ssh", o); });
    ASSERT_TRUE(wait_until([&] { return d.mesh->live_session_count() > 0; }, 10s));
    const auto dropped = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.revoke("peer-device"));
    ASSERT_TRUE(wait_until([&] { return !d.lists(d.peer.public_line); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 2s);
    ASSERT_EQ(live.wait_for(20s), std::future_status::ready);
    EXPECT_NE(live.get().exit_code, 0);
    EXPECT_NE(d.ssh("echo in").exit_code, 0);

    // The key is back; then the broker stops answering: the confirmed keys hold for their validity, then go.
    d.add_device("peer-device", d.peer.public_line);
    ASSERT_TRUE(wait_until([&] { return d.lists(d.peer.public_line); }, 10s));
    for (const char* path : {"/api/terminal/mesh/pubkeys", "/api/terminal/mesh/enrollment/heartbeat"})
        d.svc.control("/inject", Value{{"path", path}, {"status", 503}, {"count", 10000}}.dump());
    const auto unreachable = std::chrono::steady_clock::now();
    EXPECT_TRUE(d.lists(d.peer.public_line));
    ASSERT_TRUE(wait_until([&] { return d.keys().empty(); }, 10s));
    const auto held = std::chrono::steady_clock::now() - unreachable;
    EXPECT_GT(held, 500ms);
    EXPECT_LT(held, 3s);
    EXPECT_NE(d.ssh("echo in").exit_code, 0);
    // The broker answers again: the next confirmed round brings the key back.
    d.svc.control("/clear");
    ASSERT_TRUE(wait_until([&] { return d.lists(d.peer.public_line); }, 10s));
    stop.cancel();
}

// The hook fires for a key the device does not know, and an enrolled device leaves its keys to the authority:
// no pull, no refresh of its own.
TEST(AuthorityRefreshE2e, AnUnknownKeyOnAnEnrolledDeviceFiresTheHookWhichLeavesTheKeysToTheAuthority) {
    EnrolledDevice d;
    ASSERT_NE(d.port, 0);
    LogCapture logs(log::Level::Info);
    EXPECT_EQ(d.ssh("true").exit_code, 255);
    EXPECT_TRUE(logs.contains("[MeshSSH] unknown pubkey offered peer:127.0.0.1:"))
        << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(logs.contains("[Mesh] unknown peer pubkey"));
    EXPECT_TRUE(d.keys().empty());
}

TEST(AuthorityKeyCache, OnlyAConfirmedRoundAddsKeysAnyListRemovesAndStaleKeysGo) {
    using Clock = AuthorityKeyCache::Clock;
    using mesh_broker::KeyFetch;
    const auto t0 = Clock::now();
    const std::vector<std::string> ab{"a", "b"}, b{"b"}, bc{"b", "c"};
    AuthorityKeyCache cache;
    EXPECT_EQ(cache.next_sleep(t0), 30s);
    // Unconfirmed lists never add.
    EXPECT_TRUE(cache.update(AuthorityOutcome::Unreachable, KeyFetch{ab, false}, t0).empty());
    EXPECT_EQ(cache.update(AuthorityOutcome::Confirmed, KeyFetch{ab, false}, t0), ab);
    EXPECT_EQ(cache.next_sleep(t0 + 85s), 5s);
    EXPECT_EQ(cache.next_sleep(t0 + 90s), 0s);
    // A list seen without confirmation removes what it lacks, adds nothing.
    EXPECT_EQ(cache.update(AuthorityOutcome::Unreachable, KeyFetch{bc, false}, t0 + 10s), b);
    // A passing fetch failure keeps the keys until they are stale.
    EXPECT_EQ(cache.update(AuthorityOutcome::Unreachable, KeyFetch{std::nullopt, false}, t0 + 89s), b);
    EXPECT_EQ(cache.current(t0 + 89s), b);
    EXPECT_TRUE(cache.update(AuthorityOutcome::Unreachable, KeyFetch{std::nullopt, false}, t0 + 90s).empty());
    // Refusals for good clear at once.
    EXPECT_EQ(cache.update(AuthorityOutcome::Confirmed, KeyFetch{ab, false}, t0), ab);
    EXPECT_TRUE(cache.update(AuthorityOutcome::Denied, KeyFetch{ab, false}, t0).empty());
    EXPECT_EQ(cache.update(AuthorityOutcome::Confirmed, KeyFetch{ab, false}, t0), ab);
    EXPECT_TRUE(cache.update(AuthorityOutcome::Confirmed, KeyFetch{std::nullopt, true}, t0).empty());
    // Stale at 90 s, served at 89 s.
    EXPECT_EQ(cache.update(AuthorityOutcome::Confirmed, KeyFetch{ab, false}, t0), ab);
    EXPECT_EQ(cache.current(t0 + 89s), ab);
    EXPECT_TRUE(cache.current(t0 + 90s).empty());
}

TEST(AuthorityRefreshE2e, AStoppedListenerIsReArmedWithinACycleWhileIncomingConnectionsAreAccepted) {
    EnrolledDevice d;
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    EnvGuard env;
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    std::filesystem::create_directories(mesh_service::pipe_name(d.mesh->paths()->data_dir()).parent_path());
    LocalApiStandIn daemon(mesh_service::pipe_name(d.mesh->paths()->data_dir()));
    {
        std::lock_guard l(d.mesh->inner_lock());
        d.mesh->inner().state = MeshState::running("100.64.0.1", std::nullopt, std::nullopt);
        d.mesh->inner().accepting_incoming = true;
    }
    ASSERT_TRUE(d.mesh->ssh_server()->stop());
    d.add_device("peer-device", d.peer.public_line);
    auto stop = mesh_service::start_authority_refresh(d.mesh, d.broker, kAccount, d.mesh->account_generation());
    const auto stopped = std::chrono::steady_clock::now();
    auto serving = [&] {
        return d.mesh->ssh_server()->listener_health().state == mesh_ssh::ListenerHealth::State::Serving;
    };
    ASSERT_TRUE(wait_until(serving, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
    const auto bound = *d.mesh->ssh_server()->listener_health().address;
    // The listener serves first; the daemon is told to forward to it right after.
    ASSERT_TRUE(wait_until([&] { return !daemon.requests().empty(); }, 10s));
    auto reqs = daemon.requests();
    EXPECT_NE(reqs.back().find(R"({"TCP":{"22":{"TCPForward":")" + bound.text() + R"("}}})"), std::string::npos)
        << reqs.back();
    // The re-armed listener admits the broker's key; a serving listener is left as it is by later cycles.
    d.port = bound.port;
    ASSERT_TRUE(wait_until([&] { return d.lists(d.peer.public_line); }, 10s));
    auto in = d.ssh("echo rearmed");
    EXPECT_EQ(in.exit_code, 0) << in.err;
    EXPECT_EQ(in.out, "rearmed\n");
    EXPECT_EQ(d.mesh->ssh_server()->listener_health().address, bound);

    // Incoming connections off: a stopped listener stays stopped.
    {
        std::lock_guard l(d.mesh->inner_lock());
        d.mesh->inner().accepting_incoming = false;
    }
    ASSERT_TRUE(d.mesh->ssh_server()->stop());
    const auto asked = daemon.requests().size();
    auto heartbeats = [&] {
        std::uint64_t total = 0;
        const auto state = d.svc.control_get(std::string("/mesh/state?account=") + kAccount);
        for (const auto& [id, dev] : state["devices"].items()) total += dev.value("heartbeats", std::uint64_t{0});
        return total;
    };
    const auto beats = heartbeats();
    // Two more cycles with a successful heartbeat, each of which would have re-armed.
    ASSERT_TRUE(wait_until([&] { return heartbeats() >= beats + 2; }, 10s));
    EXPECT_FALSE(serving());
    EXPECT_EQ(daemon.requests().size(), asked);
    stop.cancel();
}

}  // namespace
}  // namespace orv::testing
