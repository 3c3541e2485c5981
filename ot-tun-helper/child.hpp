// One short-lived child program (found on PATH) with its outputs captured, polled until it ends, a time limit
// passes or the caller gives up; a child that is given up on is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "result.hpp"

namespace ottun {

struct ChildOutcome {
    enum class Kind { Exited, TimedOut, GivenUp, QueryFailed } kind = Kind::Exited;
    int status = -1;  // exit status when Exited (-1 when a signal ended it)
    std::string out;
    std::string err;
    std::string failure;  // the system's text for QueryFailed
    bool reap_failed = false;
    std::string kill_result;  // "Ok(())" or "Err(<text>)"
    std::string wait_result;
};

struct ChildLimits {
    std::chrono::milliseconds limit{3000};
    std::chrono::milliseconds poll{25};
    // Asked at every poll: true stops the wait (the child is then killed).
    std::function<bool()> give_up;
};

// Starts `program` with `args` (standard input inherited); the error is the system's text.
Result<ChildOutcome> run_child(const std::string& program, const std::vector<std::string>& args,
                               const ChildLimits& limits);

}  // namespace ottun
