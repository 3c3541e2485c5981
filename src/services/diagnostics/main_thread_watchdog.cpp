/*
 * Logs a single line and returns, so calling it starts no thread and watches nothing.
 */
#include "services/diagnostics/main_thread_watchdog.hpp"

#include "filelog/log.hpp"

namespace orv::main_thread_watchdog {

void start() {
    orv::log::at(orv::log::Level::Info, "orvantix_terminal::services::main_thread_watchdog",
                 "[MainThreadWatchdog] not wired on this platform");
}

}  // namespace orv::main_thread_watchdog
