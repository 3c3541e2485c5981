// A local program run with a time limit that never kills it: its exit code and outputs when it ends in time,
// else it is left running and reaped in the background so that no zombie stays behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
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

// Names and values set on top of this process's environment for a child.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;
struct ChildKilled {};
using KilledOutcome = std::variant<ChildFinished, ChildKilled>;

// Starts `program` in a process group of its own with `env` on top of this environment, standard input empty
// and both outputs captured; when `limit` passes first, the whole group is killed (ChildKilled) and reaped.
Result<KilledOutcome> run_group_killed_at_limit(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, const EnvOverrides& env,
                                                std::chrono::milliseconds limit);

}  // namespace orv::platform
