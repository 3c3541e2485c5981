// A local program run with a time limit that never kills it: its exit code and outputs when it ends in time,
// else it is left running and reaped in the background so that no zombie stays behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace orv::platform {

struct ChildFinished {
    // The exit code; -1 when a signal ended the program.
    int exit_code = 0;
    std::string out;
    std::string err;
};
struct ChildStillRunning {};
using ChildOutcome = std::variant<ChildFinished, ChildStillRunning>;

// Starts `program` (a path, not searched on PATH) with `args`, standard input empty and both outputs captured,
// and waits until it has ended and both outputs are closed, at most `limit`. The error is the system's text
// when it cannot be started.
Result<ChildOutcome> run_with_limit(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit);

}  // namespace orv::platform
