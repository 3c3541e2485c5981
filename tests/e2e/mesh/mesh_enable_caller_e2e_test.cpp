// The enable in this process with the stand-in daemon and the stand-in broker, its browser a recorder of the
// approval address: when whoever asked for the enable goes away while the user is in the browser, the
// enable rolls back: the request is cancelled at the broker and stays queued, the daemon is stopped and the
// mesh is failed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <mutex>

#include "mesh_fixture.hpp"
#include "services/auth/auth_service.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_enrollment.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_broker/mesh_broker.hpp"

namespace orv::testing {
namespace {

using json::Value;
constexpr const char* kAccount = "acct-1001";

// Filled on the thread that runs the enable and read by the test thread, so every access to urls
// holds m. It is held by shared_ptr, which keeps it alive for as long as the callback does.
struct Opened {
    std::mutex m;
    std::vector<std::string> urls;
};

TEST(MeshEnableCallerE2e, ACallerThatWentAwayDuringTheApprovalRollsTheEnableBack) {
    MeshWorld w;
    TempDir state, runtime;
    ::chmod(runtime.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto auth = std::make_shared<AuthService>(w.svc.origin(), state / "session.json");
    auto sid = w.svc.control("/mesh/session", Value{{"account", kAccount}}.dump())["session_id"].get<std::string>();
    // The account's session is in place before the broker gets auth, since the enable below runs
    // as that account.
    ASSERT_TRUE(auth->set_session(sid, std::nullopt));
    auto broker = std::make_shared<MeshBroker>(
        w.svc.origin(), "client-1", auth_service::build_http_client(MeshBroker::kRequestLimit).value(), auth);
    auto paths = std::make_shared<Paths>(state.path() / "data");
    paths->set_user(kAccount, kAccount);
    fs::create_directories(paths->data_dir() / "binaries");
    fs::create_symlink(ORV_FAKE_TAILSCALED_PATH, paths->data_dir() / "binaries" / "tailscaled");
    Value standin{{"network", w.network().string()}, {"approve", "broker"}, {"control_port", w.svc.control_port()}};
    write_file(paths->data_dir() / "binaries" / "tailscaled-standin.json", standin.dump());
    MeshTimings timings;
    timings.running_wait = 3000ms;
    HeldPort socks;
    timings.socks5_port = socks.port();
    auto mesh = std::make_shared<MeshService>(paths, nullptr, nullptr, timings);

    auto opened = std::make_shared<Opened>();
    EnrollmentContext context;
    context.broker = broker;
    // A coroutine lambda reads its captures from the closure, not from its own frame, so the
    // closure in context must outlive the task. The lock is never held across a suspension, as the
    // body has no co_await.
    context.open_url = [opened](std::string url) -> rt::Task<Status> {
        std::lock_guard l(opened->m);
        opened->urls.push_back(std::move(url));
        co_return Status{};
    };
    // Taken before the enable starts; cancelling this copy is how the test plays the caller that
    // leaves.
    rt::CancelToken caller = context.caller;
    // The lambda borrows the locals by reference. They are declared before the future, whose
    // destructor waits for the thread, so they outlive it even when an ASSERT returns early.
    auto enabling = std::async(std::launch::async, [&] {
        return rt::block_on(mesh_service::mesh_enable_start(context, mesh, "", w.svc.origin(), "alpha", kAccount,
                                                            mesh->account_generation()));
    });
    // A recorded address shows that the enable has reached the approval. Cancelling sooner would
    // exercise an earlier step, and nothing in this test approves the request.
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard l(opened->m);
        return !opened->urls.empty();
    }));
    const auto folder = mesh_service::mesh_state_dir(*paths);
    auto launch = json::parse_strict(read_file(folder / "standin-launch.json"));
    ASSERT_TRUE(launch);
    const pid_t daemon = (*launch)["pid"].get<pid_t>();
    // Starting here shows that the Failed seen later comes from the cancel.
    EXPECT_EQ(mesh->state().kind, MeshState::Kind::Starting);

    caller.cancel();
    ASSERT_EQ(enabling.wait_for(30s), std::future_status::ready);
    auto result = enabling.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "registration with control server failed: Browser enrollment canceled or timed out");
    auto now = mesh->state();
    EXPECT_EQ(now.kind, MeshState::Kind::Failed);
    EXPECT_EQ(now.reason, "Mesh enrollment did not complete");
    // Polled, because the process may take a moment to disappear after the enable has returned.
    EXPECT_TRUE(wait_for([&] { return !process_alive(daemon); }));
    std::size_t queued = 0;
    for (const auto& e : fs::directory_iterator(paths->data_dir() / "mesh-cancellations"))
        if (e.path().extension() == ".json") ++queued;
    // The one request leaves one file, which remains although the broker already lists the
    // cancellation.
    EXPECT_EQ(queued, 1u);
    const auto broker_view = w.svc.control_get(std::string("/mesh/state?account=") + kAccount);
    ASSERT_EQ(broker_view["cancellations"].size(), 1u);
    EXPECT_FALSE(fs::exists(folder / "enrollment.json"));
}

}  // namespace
}  // namespace orv::testing
