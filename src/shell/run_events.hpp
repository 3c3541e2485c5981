// What happens when the program ends: the teardown on an exit request, and the reduced one when the run
// loop ends without a request (the process is being ended from outside).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "core/exit_steps.hpp"
#include "core/runtime.hpp"

namespace orv {

// The outside state the teardown puts right, one operation per step.
class ExitOps {
public:
    virtual ~ExitOps() = default;
    virtual rt::Task<void> shutdown_mesh_sidecar() = 0;
    virtual rt::Task<void> cancel_for_quit() = 0;
    virtual rt::Task<void> shutdown_vpn() = 0;
    virtual rt::Task<void> revoke_share(std::string token) = 0;
    virtual bool tracker_started() = 0;
    virtual rt::Task<void> flush_tracking() = 0;
    virtual rt::Task<void> restore_system_proxy(std::filesystem::path data_dir) = 0;
};

// The operations of the services in the application state.
std::shared_ptr<ExitOps> exit_ops_for(const AppState& state);

struct ExitLimits {
    std::chrono::milliseconds mesh{15000};
    std::chrono::milliseconds vpn{8000};
    std::chrono::milliseconds shares{3000};
    std::chrono::milliseconds tracking{3000};
    std::chrono::milliseconds system_proxy{8000};
};

enum class RunEvent { ExitRequested, Exit, Other };

// Runs on the event-loop thread and blocks it for the whole teardown; never keeps the program from ending.
// `state` may be null (not registered yet): nothing happens.
void on_run_event(const std::shared_ptr<AppState>& state, RunEvent event, ExitOps& ops, const ExitLimits& limits = {});
// The same with the operations of the services in `state`.
void on_run_event(const std::shared_ptr<AppState>& state, RunEvent event);

}  // namespace orv
