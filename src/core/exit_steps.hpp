// The last steps before the process's global teardown, shared by the program, the test harness and the test
// programs: the steps the libraries in use added (a web request under way is aborted, say), then the
// runtime's end, so that nothing still uses the TLS library or a service while the process frees them.
#pragma once

#include <chrono>

namespace orv {

// Adds a step to the exit, run once by `end_work_for_exit` before the runtime ends; it must not block. A
// library adds its step when it first starts work that the exit must end.
void add_exit_step(void (*step)());

// Runs the exit steps, then ends the runtime: its workers and blocking pool are joined. False when work still
// ran at the limit: the caller then ends the process with `end_without_teardown`.
bool end_work_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(5));
// Flushes the standard streams and ends the process at once, without the global teardown.
[[noreturn]] void end_without_teardown(int code);

}  // namespace orv
