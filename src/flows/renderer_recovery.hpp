// Before the renderer watchdog reloads a silent page it ends every session behind it: port forwards, managed
// SSH lifecycles, SSH connections, local terminals and SFTP sessions, in that order. The two steps that wait
// on other work have a time limit each; one that runs out is left where it stands and the rest go on.
#pragma once

#include <chrono>
#include <memory>

#include "app_state/app_state.hpp"
#include "core/runtime.hpp"

namespace orv::renderer_recovery {

struct TeardownServices {
    std::shared_ptr<SshService> ssh;
    std::shared_ptr<SessionManager> sessions;
    std::shared_ptr<SftpService> sftp;
    std::shared_ptr<PortForwardService> port_forwards;
    std::shared_ptr<PtyService> pty;
};

rt::Task<void> teardown_sessions(TeardownServices s, std::chrono::milliseconds step_limit = std::chrono::seconds(5));

// The watchdog's operations on this application: its probe and reload of the main window, the teardown over
// `app.state`, the terminal stream's channel and the updater's two flags.
RendererWatchdogOps watchdog_ops(const App& app);

}  // namespace orv::renderer_recovery
