// The re-arm of the inbound listener against a small stand-in of the daemon's local API on the daemon's socket:
// nothing to arm unless the mesh runs and accepts incoming connections, each re-arm serving on a fresh port
// that the serve configuration names, and a refused serve configuration leaving no listener and no forward.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/runtime.hpp"
#include "services/mesh/mesh_incoming.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Answers every request on the daemon's socket with `status`, keeping each request's text.
class LocalApiStandIn {
public:
    explicit LocalApiStandIn(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
        ::unlink(socket.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~LocalApiStandIn() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::atomic<int> status{200};
    std::vector<std::string> requests() {
        std::lock_guard l(m_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            std::size_t want = std::string::npos;
            while (req.size() < want) {
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
                if (auto end = req.find("\r\n\r\n"); end != std::string::npos && want == std::string::npos) {
                    auto at = req.find("Content-Length: ");
                    want = end + 4 + (at == std::string::npos ? 0 : std::stoul(req.substr(at + 16)));
                }
            }
            {
                std::lock_guard l(m_);
                requests_.push_back(req);
            }
            const std::string body = status == 200 ? "{}" : R"({"error":"refused"})";
            auto reply = "HTTP/1.1 " + std::to_string(status.load()) +
                         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                         body;
            (void)!::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> requests_;
};

struct RunningMesh {
    testing::TempDir dir;
    testing::TempDir runtime;
    testing::EnvGuard env;
    std::shared_ptr<Paths> paths = std::make_shared<Paths>(dir.path());
    std::shared_ptr<MeshService> mesh;
    std::unique_ptr<LocalApiStandIn> daemon;
    RunningMesh() {
        ::chmod(runtime.path().c_str(), 0700);
        env.set("XDG_RUNTIME_DIR", runtime.path().string());
        paths->set_user("acct-1", "acct-1");
        mesh = std::make_shared<MeshService>(paths, nullptr, nullptr);
        fs::create_directories(mesh_service::pipe_name().parent_path());
        daemon = std::make_unique<LocalApiStandIn>(mesh_service::pipe_name());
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

}  // namespace
}  // namespace orv
