// The main of every test program: gtest's, then what the program's own exit does before the global teardown
// (the runtime's exit steps, which every test program links).
// A test may leave work running that a command started and nobody awaits (the upgrade after an unlock, say);
// the runtime's end waits for it, so it never meets the TLS library's tables or static objects being torn
// down. Work still running at the limit is left to the process's end, without that teardown.
#include <gtest/gtest.h>

#include <chrono>

#include "core/exit_steps.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (!orv::end_work_for_exit(std::chrono::seconds(10))) orv::end_without_teardown(rc);
    return rc;
}
