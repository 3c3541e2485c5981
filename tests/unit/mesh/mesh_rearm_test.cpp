// The re-arm of the inbound listener against a small stand-in of the daemon's local API on the daemon's socket:
// nothing to arm unless the mesh runs and accepts incoming connections, each re-arm serving on a fresh port
// that the serve configuration names, and a refused serve configuration leaving no listener and no forward.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/runtime.hpp"
#include "services/mesh/mesh_health_loop.hpp"
#include "services/mesh/mesh_incoming.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"
#include "services/store/database.hpp"
#include "support/env_guard.hpp"
#include "support/local_api_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

struct RunningMesh {
    testing::TempDir dir;
    testing::TempDir runtime;
    testing::EnvGuard env;
    std::shared_ptr<Paths> paths = std::make_shared<Paths>(dir.path());
    std::shared_ptr<MeshService> mesh;
    std::unique_ptr<testing::LocalApiStandIn> daemon;
    explicit RunningMesh(bool with_database = false) {
        ::chmod(runtime.path().c_str(), 0700);
        env.set("XDG_RUNTIME_DIR", runtime.path().string());
        paths->set_user("acct-1", "acct-1");
        std::shared_ptr<Database> db;
        if (with_database) db = init_open((dir.path() / "data.db").string()).value();
        mesh = std::make_shared<MeshService>(paths, nullptr, db);
        fs::create_directories(mesh_service::pipe_name(paths->data_dir()).parent_path());
        daemon = std::make_unique<testing::LocalApiStandIn>(mesh_service::pipe_name(paths->data_dir()));
        set(MeshState::running("100.64.0.1", std::nullopt, std::nullopt), true);
    }
    ~RunningMesh() { (void)mesh->ssh_server()->stop(); }
    void set(MeshState state, bool accepting) {
        std::lock_guard l(mesh->inner_lock());
        mesh->inner().state = std::move(state);
        mesh->inner().accepting_incoming = accepting;
    }
    MeshResult<std::optional<mesh_ssh::Endpoint>> rearm() {
        return rt::block_on(mesh_service::rearm_inbound_listener(mesh));
    }
};

std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(MeshRearm, NothingIsArmedUnlessTheMeshRunsAndAcceptsIncomingConnections) {
    RunningMesh m;
    m.set(MeshState::running("100.64.0.1", std::nullopt, std::nullopt), false);
    auto idle = m.rearm();
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);
    m.set(MeshState{MeshState::Kind::Starting}, true);
    EXPECT_FALSE(*m.rearm());
    EXPECT_TRUE(m.daemon->requests().empty());
    EXPECT_EQ(m.mesh->ssh_server()->listener_health().state, mesh_ssh::ListenerHealth::State::Stopped);
    // Signed out while running: the account error, and the daemon is not asked.
    m.set(MeshState::running("100.64.0.1", std::nullopt, std::nullopt), true);
    m.paths->clear_user();
    EXPECT_EQ(m.rearm().error().display(), "Mesh account changed or is not signed in");
    EXPECT_TRUE(m.daemon->requests().empty());
}

TEST(MeshRearm, EachReArmServesOnAFreshPortThatTheForwardNames) {
    RunningMesh m;
    auto first = m.rearm();
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_TRUE(*first);
    EXPECT_EQ(m.mesh->ssh_server()->listener_health().address, **first);
    auto second = m.rearm();
    ASSERT_TRUE(second && *second) << (second ? "" : second.error().display());
    EXPECT_NE((*second)->port, (*first)->port);
    EXPECT_EQ(m.mesh->ssh_server()->listener_health().address, **second);
    auto reqs = m.daemon->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[1].starts_with("POST /localapi/v0/serve-config HTTP/1.1\r\n")) << reqs[1];
    EXPECT_EQ(body_of(reqs[1]), R"({"TCP":{"22":{"TCPForward":")" + (*second)->text() + R"("}}})");
    // The status shows the device serving.
    EXPECT_TRUE(rt::block_on(m.mesh->status()).serving);
}

TEST(MeshRearm, ARefusedForwardLeavesNoListenerAndClearsTheServeConfiguration) {
    RunningMesh m;
    m.daemon->status = 500;
    auto refused = m.rearm();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("LocalAPI request failed: http status 500"))
        << refused.error().display();
    EXPECT_EQ(m.mesh->ssh_server()->listener_health().state, mesh_ssh::ListenerHealth::State::Stopped);
    auto reqs = m.daemon->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(body_of(reqs[0]).find("TCPForward"), std::string::npos);
    EXPECT_EQ(body_of(reqs[1]), R"({"TCP":{}})");
    // An unreadable policy ends the re-arm before any listener, and the forward is cleared too.
    m.daemon->status = 200;
    testing::write_file(m.paths->user_data_dir() / "mesh-ssh-access.json", "not json");
    auto policy = m.rearm();
    ASSERT_FALSE(policy);
    EXPECT_TRUE(policy.error().display().starts_with("Mesh SSH access policy: ")) << policy.error().display();
    EXPECT_EQ(m.mesh->ssh_server()->listener_health().state, mesh_ssh::ListenerHealth::State::Stopped);
    EXPECT_EQ(body_of(m.daemon->requests().back()), R"({"TCP":{}})");
}

using Health = mesh_ssh::ListenerHealth::State;

// The health loop's inbound part: a serving listener keeps its port and only a forward that names anything else
// is pointed back at it; a listener that stopped is re-armed on the second pass that finds it so; a failed
// re-arm waits for its back-off; nothing is touched while incoming connections are not accepted.
TEST(MeshHealthLoopInbound, ADeadListenerIsReArmedWithinACycleAndALostForwardIsPointedBack) {
    RunningMesh m(true);
    auto armed = m.rearm();
    ASSERT_TRUE(armed && *armed);
    const auto first = **armed;
    mesh_service::HealthLoopState s;
    auto pass = [&] { rt::block_on(mesh_service::health_pass(m.mesh, s)); };
    auto forward_of = [](const mesh_ssh::Endpoint& e) {
        return R"({"TCP":{"22":{"TCPForward":")" + e.text() + R"("}}})";
    };

    // In order: only the serve configuration is read.
    auto before = m.daemon->requests().size();
    pass();
    auto reqs = m.daemon->requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_TRUE(reqs.back().starts_with("GET /localapi/v0/serve-config ")) << reqs.back();

    // The daemon lost the forward: it is pointed back at the same listener within the pass.
    m.daemon->forget_serve_config();
    pass();
    reqs = m.daemon->requests();
    EXPECT_TRUE(reqs.back().starts_with("POST /localapi/v0/serve-config ")) << reqs.back();
    EXPECT_EQ(body_of(reqs.back()), forward_of(first));
    EXPECT_EQ(m.mesh->ssh_server()->listener_health().address, first);

    // The listener stopped: one bad pass is tolerated, the next re-arms it on a fresh port and forwards there.
    ASSERT_TRUE(m.mesh->ssh_server()->stop());
    before = m.daemon->requests().size();
    pass();
    EXPECT_EQ(m.mesh->ssh_server()->listener_health().state, Health::Stopped);
    EXPECT_EQ(m.daemon->requests().size(), before);
    pass();
    auto health = m.mesh->ssh_server()->listener_health();
    ASSERT_EQ(health.state, Health::Serving);
    EXPECT_NE(health.address->port, first.port);
    EXPECT_EQ(body_of(m.daemon->requests().back()), forward_of(*health.address));
    EXPECT_EQ(s.inbound_misses, 0u);

    // A re-arm the daemon refuses: no listener, and the next try waits for the back-off.
    ASSERT_TRUE(m.mesh->ssh_server()->stop());
    m.daemon->status = 500;
    pass();
    pass();
    EXPECT_EQ(s.inbound_attempts, 1u);
    EXPECT_TRUE(s.inbound_next_attempt.has_value());
    EXPECT_EQ(m.mesh->ssh_server()->listener_health().state, Health::Stopped);
    before = m.daemon->requests().size();
    pass();
    EXPECT_EQ(m.daemon->requests().size(), before);

    // Incoming connections off: the counters reset and neither the server nor the daemon is touched.
    m.daemon->status = 200;
    m.set(MeshState::running("100.64.0.1", std::nullopt, std::nullopt), false);
    pass();
    pass();
    EXPECT_EQ(s.inbound_attempts, 0u);
    EXPECT_EQ(m.daemon->requests().size(), before);
    EXPECT_EQ(m.mesh->ssh_server()->listener_health().state, Health::Stopped);
}

}  // namespace
}  // namespace orv
