// The main-thread watchdog has no function on this platform.
#pragma once

namespace orv::main_thread_watchdog {
// Logs that it is not wired and returns.
void start();
}  // namespace orv::main_thread_watchdog
