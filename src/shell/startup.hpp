// Program start-up up to the window: data directory, logger, session, per-account directory, database and
// every service. The desktop program and the headless harness both start the core this way.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/result.hpp"
#include "framework/api/entry.hpp"

namespace orv {

struct Core {
    App app;
    // Handles the setup hook keeps for itself.
    std::shared_ptr<SyncService> setup_sync;
    std::shared_ptr<AuthService> setup_auth;
    std::shared_ptr<Database> setup_db;
    std::filesystem::path logs_dir;
};

// True when an argument is exactly "--updater-relaunch".
bool has_updater_relaunch(const std::vector<std::string>& argv);

// Raises the soft open-file limit to the hard limit; an SSH client may hold many sockets and files.
void raise_fd_limit();

// What an earlier run left open to others under the data directory is made private, and the temporary files
// of writes it did not finish are removed; both are logged.
void tidy_data_dir(const std::filesystem::path& data_dir);

// The start-up sequence. An error is the message the program ends with.
Result<Core> start_core(const std::vector<std::string>& argv);

// Builds the services and the application state, in their order of construction.
Result<Core> build_app(std::shared_ptr<Paths> paths, std::shared_ptr<AuthService> auth, std::shared_ptr<Database> db);

}  // namespace orv

namespace orv {
// The diagnostics the setup hook starts that need no window: the main-thread watchdog and the
// memory-statistics task.
void start_diagnostics(const Core& core);
// The automatic sync the setup hook starts, for a harness that runs no setup hook.
void start_auto_sync(const Core& core);
// The usage-event tracker for the account as it stands; the setup hook awaits it, a harness may too.
rt::Task<void> start_tracking(std::shared_ptr<AppState> state);

// What the desktop layer gets from the started core: the command dispatcher, the event channel, the
// clipboard seam, the setup hook, the page-load and second-instance callbacks and the exit teardowns.
framework::Entry desktop_entry(const Core& core);
}  // namespace orv
