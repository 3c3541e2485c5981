/*
 * Checks what the application tears down on its two exit events, in which order, and how long a
 * stuck step may hold it up. A recording implementation of the exit operations takes the place of
 * the real ones and notes each step when it starts and when it ends. Each test builds a state,
 * sends one or more events through `on_run_event`, then compares the recorded steps and the log.
 * Flags in the shared state link the events: one left by an exit request keeps the later exit
 * event from repeating the work.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "shell/run_events.hpp"
#include "support/log_capture.hpp"

using namespace std::chrono_literals;
namespace rt = orv::rt;

namespace {

// Records which steps ran and when; each step can be made slow.
class SlowOps : public orv::ExitOps {
public:
    // A delay of zero lets the step finish without suspending.
    std::chrono::milliseconds mesh{0}, cancel{0}, vpn{0}, revoke{0}, flush{0}, proxy{0};
    bool tracker = false;

    rt::Task<void> shutdown_mesh_sidecar() override { return step("mesh", mesh); }
    rt::Task<void> cancel_for_quit() override { return step("cancel", cancel); }
    rt::Task<void> shutdown_vpn() override { return step("vpn", vpn); }
    // The token becomes part of the recorded name, so the tests can see which shares were reached.
    rt::Task<void> revoke_share(std::string token) override { return step("revoke:" + token, revoke); }
    bool tracker_started() override { return tracker; }
    rt::Task<void> flush_tracking() override { return step("flush", flush); }
    rt::Task<void> restore_system_proxy(std::filesystem::path dir) override {
        return step("proxy:" + dir.string(), proxy);
    }

    std::vector<std::string> started() {
        std::lock_guard l(m_);
        return started_;
    }
    std::vector<std::string> finished() {
        std::lock_guard l(m_);
        return finished_;
    }

private:
    // A step cut off during its sleep appears in `started_` but not in `finished_`, which is how
    // the tests recognise an abandoned step. The name is taken by value because the coroutine
    // still needs it after the caller's temporary is gone.
    rt::Task<void> step(std::string name, std::chrono::milliseconds d) {
        {
            std::lock_guard l(m_);
            started_.push_back(name);
        }
        if (d.count()) co_await rt::sleep(d);
        std::lock_guard l(m_);
        finished_.push_back(name);
    }
    std::mutex m_;
    std::vector<std::string> started_, finished_;
};

// Both flags start false, as in a normal run before any quit. The path given here reappears in the
// name of the recorded proxy step.
std::shared_ptr<orv::AppState> make_state(std::initializer_list<std::string> shares = {}) {
    auto s = std::make_shared<orv::AppState>();
    s->paths = std::make_shared<orv::Paths>("/data/orv");
    s->active_shares = std::make_shared<orv::ActiveShares>();
    s->active_shares->tokens.insert(shares.begin(), shares.end());
    s->updater_cleaned_up = std::make_shared<std::atomic<bool>>(false);
    s->exit_requested = std::make_shared<std::atomic<bool>>(false);
    return s;
}

// Shortened limits keep the tests with hanging steps quick.
orv::ExitLimits short_limits() {
    orv::ExitLimits l;
    l.mesh = 150ms;
    l.vpn = 100ms;
    l.shares = 100ms;
    l.tracking = 100ms;
    l.system_proxy = 100ms;
    return l;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(ExitRequest, RunsEveryStepInOrderAndAbandonsSlowOnes) {
    auto s = make_state({"a", "b"});
    SlowOps ops;
    ops.tracker = true;
    ops.mesh = 10s;  // hangs: abandoned at its limit
    ops.vpn = 10s;
    orv::testing::LogCapture logs;
    auto t0 = std::chrono::steady_clock::now();
    orv::on_run_event(s, orv::RunEvent::ExitRequested, ops, short_limits());
    auto took = seconds_since(t0);
    EXPECT_EQ(ops.started(), (std::vector<std::string>{"mesh", "cancel", "vpn", "revoke:a", "revoke:b", "flush"}));
    EXPECT_EQ(ops.finished(), (std::vector<std::string>{"cancel", "revoke:a", "revoke:b", "flush"}));
    // Two steps hang, mesh for its 150 ms and vpn for its 100 ms, so at least 0.25 s must pass.
    // The upper bound is far below the 10 s either would take if it were waited for.
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 2.0);
    EXPECT_TRUE(s->exit_requested->load());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO [Main] ExitRequested — tearing down Mesh sidecar");
    EXPECT_EQ(lines[1], "INFO [Main] ExitRequested — revoking 2 active share(s)");
    // The set is copied, never changed.
    EXPECT_EQ(s->active_shares->tokens.size(), 2u);

    // The exit event after a normal quit does nothing.
    SlowOps later;
    orv::on_run_event(s, orv::RunEvent::Exit, later, short_limits());
    EXPECT_TRUE(later.started().empty());
    EXPECT_EQ(logs.lines().size(), 2u);
}

TEST(ExitRequest, SharesShareOneLimitOfThreeSeconds) {
    auto s = make_state({"s1", "s2", "s3"});
    SlowOps ops;
    // With 2 s per revocation and one 3 s limit for all, s1 ends at 2 s, s2 starts and is cut off
    // at 3 s, and s3 never starts. A limit per share would let all three finish.
    ops.revoke = 2s;
    orv::testing::LogCapture logs;
    auto t0 = std::chrono::steady_clock::now();
    orv::on_run_event(s, orv::RunEvent::ExitRequested, ops);  // the real limits
    auto took = seconds_since(t0);
    EXPECT_EQ(ops.started(), (std::vector<std::string>{"mesh", "cancel", "vpn", "revoke:s1", "revoke:s2"}));
    EXPECT_EQ(ops.finished(), (std::vector<std::string>{"mesh", "cancel", "vpn", "revoke:s1"}));
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 4.0);
    EXPECT_TRUE(logs.contains("revoking 3 active share(s)"));
}

TEST(ExitRequest, WithoutSharesOrTrackerThoseStepsAreSkipped) {
    auto s = make_state();
    SlowOps ops;
    orv::testing::LogCapture logs;
    orv::on_run_event(s, orv::RunEvent::ExitRequested, ops, short_limits());
    EXPECT_EQ(ops.started(), (std::vector<std::string>{"mesh", "cancel", "vpn"}));
    EXPECT_FALSE(logs.contains("revoking"));
}

TEST(ExitRequest, AfterTheUpdatersCleanUpNothingRuns) {
    auto s = make_state({"a"});
    // Stands for an updater that has already cleaned up. The request then logs that it skips the
    // work but still sets `exit_requested`, and the exit event adds neither a step nor a log line.
    s->updater_cleaned_up->store(true);
    SlowOps ops;
    orv::testing::LogCapture logs;
    orv::on_run_event(s, orv::RunEvent::ExitRequested, ops, short_limits());
    orv::on_run_event(s, orv::RunEvent::Exit, ops, short_limits());
    EXPECT_TRUE(ops.started().empty());
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "INFO [Main] ExitRequested — skip all cleanup (updater already cleaned up before restart)"}));
    EXPECT_TRUE(s->exit_requested->load());
}

TEST(ExitEvent, WithoutARequestRunsTheReducedTeardown) {
    auto s = make_state({"a"});
    SlowOps ops;
    ops.tracker = true;
    ops.mesh = 10s;
    orv::testing::LogCapture logs;
    orv::on_run_event(s, orv::RunEvent::Exit, ops, short_limits());
    // Cancelling comes before mesh here, the reverse of the requested exit. The share and the
    // tracker are present, yet nothing is revoked or flushed, and the hanging mesh step does not
    // keep the proxy from being restored.
    EXPECT_EQ(ops.started(), (std::vector<std::string>{"cancel", "mesh", "proxy:/data/orv"}));
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"INFO [Main] RunEvent::Exit without ExitRequested (native terminate) — tearing "
                                        "down Mesh sidecar"}));
}

TEST(RunEvents, NothingHappensBeforeTheStateIsRegisteredOrForOtherEvents) {
    SlowOps ops;
    // A null state is valid input and simply ends the handling.
    orv::on_run_event(nullptr, orv::RunEvent::ExitRequested, ops);
    orv::on_run_event(nullptr, orv::RunEvent::Exit, ops);
    auto s = make_state();
    orv::on_run_event(s, orv::RunEvent::Other, ops);
    EXPECT_TRUE(ops.started().empty());
    EXPECT_FALSE(s->exit_requested->load());
}
