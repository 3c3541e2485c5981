// What a managed SSH session runs once its shell shows first output: the bootstrap script (on an exec channel
// of the same connection, output mirrored into the terminal) and then the startup command, typed into the
// shell. Both run again after every reconnect. Sealed command bodies are never passed on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/sessions/session_manager.hpp"

namespace orv {

struct App;
struct AppState;
struct SessionConfig;
class SshService;

namespace session_bootstrap {

inline constexpr std::string_view kCommandBodyUnavailable = "COMMAND_BODY_UNAVAILABLE";
inline constexpr std::string_view kCommandsCapability = "commands-e2ee-1";

// The startup command as typed: none when blank; a leading blank (0x20) keeps all leading white space;
// otherwise trimmed on both sides. Unicode white space throughout.
std::optional<std::string> normalize_startup_command(std::string_view text);
// A body still sealed under the vault: the vault-reference check, for a body that may be absent.
bool is_sealed_body(const std::optional<std::string>& body);
// ESC for Windows hosts, Ctrl-U otherwise.
bool is_windows_host(const std::optional<std::string>& host_os);

// Whether command bodies may be used now: false when the coverage policy covers commands and a vault is
// set up and locked; the policy reader's error text when it cannot be read.
rt::Task<Result<bool>> command_bodies_usable(std::shared_ptr<AppState> state);

struct BootstrapJob {
    std::string session_id;
    std::optional<std::string> startup_command;  // already normalized
    std::optional<std::string> bootstrap_script;
    std::optional<std::string> bootstrap_record_id;
    std::optional<std::string> bootstrap_record_host_id;
    std::optional<std::string> host_os;
    std::uint32_t attempt = 0;
    BootstrapTimings timings;
};

// The one-shot callback the shell opener calls on the first output; none when there is nothing to run.
using ReadyCallback = std::function<void()>;
std::optional<ReadyCallback> build_ready_callback(std::uint32_t attempt, const std::string& session_id,
                                                  const SessionConfig& config, std::shared_ptr<SshService> ssh,
                                                  const App& app, BootstrapTimings timings = {});

// Gate, script, clear-line key, startup command. Never fails.
rt::Task<void> run_bootstrap(App app, std::shared_ptr<SshService> ssh, BootstrapJob job);

// Runs the script on the session's live connection with "sh -s" (or PowerShell for Windows hosts), the
// output mirrored into the terminal, with notices and log lines; returns when it ended, failed or timed out.
rt::Task<void> run_remote_script(App app, std::shared_ptr<SshService> ssh, BootstrapJob job);

// The remote command that runs a script read from standard input.
std::string script_command(const std::optional<std::string>& host_os);

// Hands local terminals the agent configuration of their bootstrap scripts (this machine as the target).
void install_local_preparer(const App& app);

}  // namespace session_bootstrap
}  // namespace orv
