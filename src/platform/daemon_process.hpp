// Long-running helper programs bound to this process's life: started from one launcher thread that lives as
// long as the process (so the child's parent-death signal fires only when the whole process ends), each the
// leader of its own session, watched and reaped through a pidfd. Also the sweep of such programs left behind
// by an earlier run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/pty.hpp"

namespace orv::platform {

struct DaemonSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    // The whole environment, "NAME=value" each; nothing else is inherited.
    std::vector<std::string> env;
    // Standard output and error; none sends both to /dev/null.
    std::optional<int> output_fd;
    std::optional<int> error_fd;
};

struct DaemonExit {
    bool signalled = false;
    int value = 0;  // the exit code, or the signal number
    // "exit status: 1" or "signal: 9".
    std::string text() const;
};

class DaemonChild {
public:
    DaemonChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    // Kills a child still running and reaps it.
    ~DaemonChild();
    DaemonChild(const DaemonChild&) = delete;
    DaemonChild& operator=(const DaemonChild&) = delete;

    pid_t pid() const { return pid_; }
    // Readable once the child has ended.
    int pidfd() const { return pidfd_.get(); }
    // SIGKILL to the child's whole session group while it has not been reaped; the system's text on failure.
    Status kill();
    // The exit, reaping the child, when it has ended; none while it runs.
    std::optional<DaemonExit> try_reap();
    bool reaped() const { return exit_.has_value(); }

private:
    pid_t pid_;
    UniqueFd pidfd_;
    std::optional<DaemonExit> exit_;
};

// Starts the program (a path, not searched); the error is the system's text of the failed start.
Result<std::unique_ptr<DaemonChild>> launch_daemon(const DaemonSpec& spec);

// Kills (SIGKILL) every process of this user, other than this one, whose first argument names a program
// called `program_name` and whose arguments hold `flag` followed by exactly `value`. The killed pids.
std::vector<pid_t> kill_matching(std::string_view program_name, std::string_view flag, std::string_view value);

}  // namespace orv::platform
