// What the updater reaches above it: the page's events, the tray, the settings, the account's session, the
// other services' pre-install and quit steps (the normal quit's own routines) and the relaunch.
#pragma once

#include "app_state/app_state.hpp"
#include "services/updater/updater.hpp"

namespace orv {

UpdaterHost updater_host(const App& app);

// Starts the updater's schedule of checks and its idle auto-install (the setup hook; a harness may too).
void start_updater(const App& app);

}  // namespace orv
