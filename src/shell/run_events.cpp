#include "shell/run_events.hpp"

#include <vector>

#include "filelog/log.hpp"
#include "flows/vault_quit.hpp"
#include "services/proxy/system_proxy.hpp"

namespace orv {
namespace {

class AppExitOps : public ExitOps {
public:
    explicit AppExitOps(const AppState& s) : s_(s) {}

    rt::Task<void> shutdown_mesh_sidecar() override { return s_.mesh->shutdown_sidecar(); }
    rt::Task<void> cancel_for_quit() override {
        return vault_quit::cancel_vault_operations_for_quit(s_.sync, s_.vault_reset);
    }
    rt::Task<void> shutdown_vpn() override { return vpn_service::shutdown(s_.vpn); }
    rt::Task<void> revoke_share(std::string token) override {
        // The result is dropped: the pass goes on with the next token.
        auto broker = s_.share_broker;
        co_await broker->revoke(std::move(token));
    }
    bool tracker_started() override { return s_.tracking->is_set(); }
    rt::Task<void> flush_tracking() override {
        auto tracker = s_.tracking->get();
        co_await tracker->flush_before_exit();
    }
    rt::Task<void> restore_system_proxy(std::filesystem::path data_dir) override {
        return system_proxy::restore_quietly(std::move(data_dir));
    }

private:
    AppState s_;
};

// Each step is awaited on the runtime from the event-loop thread; its result, failure included, is ignored.
void run_step(rt::Task<void> step) {
    try {
        rt::block_on(std::move(step));
    } catch (const std::exception&) {}
}

void run_limited(std::chrono::milliseconds limit, rt::Task<void> step) {
    run_step([](std::chrono::milliseconds l, rt::Task<void> s) -> rt::Task<void> {
        co_await rt::with_timeout(l, std::move(s));
    }(limit, std::move(step)));
}

rt::Task<void> revoke_all(ExitOps& ops, std::vector<std::string> tokens) {
    for (auto& token : tokens) {
        try {
            co_await ops.revoke_share(std::move(token));
        } catch (const std::exception&) {
            // A failed revoke is dropped and the next token follows, unless the limit has passed.
        }
        auto state = co_await rt::asio::this_coro::cancellation_state;
        if (state.cancelled() != rt::asio::cancellation_type::none) co_return;
    }
}

std::vector<std::string> copy_tokens(ActiveShares& shares) {
    std::lock_guard l(shares.m);
    return {shares.tokens.begin(), shares.tokens.end()};
}

void on_exit_requested(const AppState& s, ExitOps& ops, const ExitLimits& limits) {
    s.exit_requested->store(true);
    auto tokens = copy_tokens(*s.active_shares);
    if (s.updater_cleaned_up->load()) {
        log::info("[Main] ExitRequested — skip all cleanup (updater already cleaned up before restart)");
        return;
    }
    log::info("[Main] ExitRequested — tearing down Mesh sidecar");
    run_limited(limits.mesh, ops.shutdown_mesh_sidecar());
    run_step(ops.cancel_for_quit());
    run_limited(limits.vpn, ops.shutdown_vpn());
    if (!tokens.empty()) {
        log::info("[Main] ExitRequested — revoking {} active share(s)", tokens.size());
        run_limited(limits.shares, revoke_all(ops, std::move(tokens)));
    }
    if (ops.tracker_started()) run_limited(limits.tracking, ops.flush_tracking());
}

void on_exit(const AppState& s, ExitOps& ops, const ExitLimits& limits) {
    if (s.updater_cleaned_up->load() || s.exit_requested->load()) return;
    run_step(ops.cancel_for_quit());
    log::info("[Main] RunEvent::Exit without ExitRequested (native terminate) — tearing down Mesh sidecar");
    run_limited(limits.mesh, ops.shutdown_mesh_sidecar());
    run_limited(limits.system_proxy, ops.restore_system_proxy(s.paths->data_dir()));
}

}  // namespace

std::shared_ptr<ExitOps> exit_ops_for(const AppState& state) { return std::make_shared<AppExitOps>(state); }

void on_run_event(const std::shared_ptr<AppState>& state, RunEvent event, ExitOps& ops, const ExitLimits& limits) {
    if (!state) return;
    try {
        if (event == RunEvent::ExitRequested)
            on_exit_requested(*state, ops, limits);
        else if (event == RunEvent::Exit)
            on_exit(*state, ops, limits);
    } catch (const std::exception&) {
        // A failing step never keeps the program from ending.
    }
}

void on_run_event(const std::shared_ptr<AppState>& state, RunEvent event) {
    if (!state) return;
    auto ops = exit_ops_for(*state);
    on_run_event(state, event, *ops);
}

}  // namespace orv
