// A local terminal's bootstrap: a script run on this machine in its own /bin/sh process before the
// session's startup command is typed, with its output and a few notices shown in the terminal.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "services/terminal/pty_output.hpp"

namespace orv::pty {

inline constexpr std::string_view kOpencodeConfigMarker = "__ORVTERM_OVX_OPENCODE_CONFIG__";
inline constexpr std::string_view kRefreshingNotice = "refreshing Orvantix credentials...";
inline constexpr std::string_view kBootstrapStartNotice = "preparing tmux session...";
inline constexpr std::string_view kBootstrapFailedNotice =
    "session bootstrap failed - attaching anyway (details in app logs)";
inline constexpr std::string_view kBootstrapTimedOutNotice =
    "session bootstrap timed out - attaching anyway (details in app logs)";
// Discards whatever stands on a POSIX shell's input line before the startup command.
inline constexpr char kClearLineKey = '\x15';

// What the coding-agent integration is given to prepare a script, and what it answers.
struct BootstrapRequest {
    std::string script;
    std::string session_id;
    std::optional<std::string> record_id;
    std::optional<std::string> record_host_id;
    bool local = true;
};
struct PreparedBootstrap {
    std::string script;
    std::optional<std::string> notice;
};
using BootstrapPreparer = std::function<rt::Task<PreparedBootstrap>(BootstrapRequest)>;

struct BootstrapTimings {
    std::chrono::milliseconds deadline{240000};
    std::chrono::milliseconds poll{200};
};

// Runs the script to its end (or its deadline) and reports only through log lines and notices.
void pty_tmux_bootstrap(const std::shared_ptr<SessionOutput>& out, const std::string& script, BootstrapTimings timings);

struct BootstrapThreadArgs {
    std::shared_ptr<SessionOutput> out;
    SharedWriter writer;
    std::string script;
    std::optional<std::string> record_id;
    std::optional<std::string> record_host_id;
    std::optional<StartupCommand> startup;
    BootstrapPreparer preparer;  // empty: the script runs as given
    BootstrapTimings timings;
};
void pty_bootstrap_thread(BootstrapThreadArgs args);

}  // namespace orv::pty
