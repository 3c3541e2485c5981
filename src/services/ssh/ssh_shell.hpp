// Turns a staged SSH connection into an interactive terminal: a session channel with a PTY and the user's
// shell, registered as live and driven by its session actor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/ssh/ssh_service.hpp"
#include "services/ssh/ssh_session_actor.hpp"
#include "services/terminal/pty_output.hpp"

namespace orv {

struct ShellOpenTimings {
    // How long the opener waits for the front end's size report.
    std::chrono::milliseconds initial_size_wait{300};
    SessionActorTimings actor;
};

// The size the PTY is requested with, and where it came from ("renderer" or "fallback").
struct ChosenSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::string source;
};

// The front end's reported size, waiting up to `wait` for it; else the fallback.
rt::Task<ChosenSize> choose_terminal_size(std::shared_ptr<SshService> ssh, std::string session_id, std::uint16_t cols,
                                          std::uint16_t rows, std::chrono::milliseconds wait);

// Opens the shell on the session's staged connection and starts its actor. On failure the staged connection
// is gone, `end_sender` and `ready_callback` are dropped unused and nothing is emitted.
rt::Task<Status> ssh_v2_open_shell(std::shared_ptr<SshService> ssh, std::string session_id, std::uint16_t cols,
                                   std::uint16_t rows, pty::TerminalContext terminal,
                                   std::shared_ptr<ShellEndChannel> end_sender, std::function<void()> ready_callback,
                                   ShellOpenTimings timings = {});

}  // namespace orv
