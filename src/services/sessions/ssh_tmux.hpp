// Ending a named tmux session: on this machine, on the connection of a live terminal session, or on a
// connection dialled for the kill alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/ssh/ssh_exec.hpp"
#include "services/ssh/ssh_service.hpp"

namespace orv {

// 1 to 64 ASCII letters, digits, "_" or "-": nothing a shell would interpret.
bool is_safe_tmux_name(std::string_view name);

// The remote command line: tmux with a widened PATH, the name in double quotes.
std::string tmux_kill_command_line(std::string_view name);

// A local tmux program: PATH first, then the usual install places; none when there is none.
std::optional<std::filesystem::path> find_local_tmux();

// Runs `tmux kill-session -t NAME` directly (no shell), output discarded; its exit code, 0 unless positive.
Result<std::int32_t> kill_local_tmux(const std::filesystem::path& tmux, const std::string& name);

// A socket path or target of a tmux switch: 1 to 512 bytes of ASCII letters, digits and "-./:@_", so that it
// can stand on a command line inside single quotes.
bool is_safe_tmux_value(std::string_view value);

// The remote command line that makes `target` the current window of the server at `socket` (both safe).
std::string tmux_select_window_command_line(std::string_view socket, std::string_view target);

struct TmuxRun {
    std::int32_t exit_code = 0;  // 128 + the signal when ended by one
    bool signalled = false;
    std::string out;  // standard output, as written
    std::string err;  // standard error, as written
};
// Runs tmux directly (no shell) with `args`, in this program's environment and working directory, no input and
// both outputs captured whole, and waits for it.
// Fails with "failed to spawn tmux: {}" when it cannot be started.
Result<TmuxRun> run_local_tmux(const std::filesystem::path& tmux, const std::vector<std::string>& args);

struct TmuxKillRequest : HostDialParams {
    std::string tmux_name;
    std::optional<bool> local_kill;
    std::optional<std::string> live_session_id;
};

struct TmuxKillTimings {
    std::chrono::milliseconds dial_limit{20000};
    ExecTimings exec;
};

// The exit code of the kill on the first road that applies: local, live, dial. A non-zero code is a result.
rt::Task<Result<std::uint32_t>> tmux_kill_remote_session(std::shared_ptr<SshService> ssh, TmuxKillRequest req,
                                                         TmuxKillTimings timings = {});

}  // namespace orv
