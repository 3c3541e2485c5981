// The agent configuration of a tmux session record's bootstrap script: the record's consent and agent, the
// account's token and configuration, the host's own pi files merged in, and the three markers replaced. The
// preparation never fails: whatever is missing becomes "{}", and at most one notice tells the user why.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/agents/opencode_server_config.hpp"

namespace orv {

class Database;
class SshService;

namespace ovx_bootstrap {

inline constexpr std::string_view kOpencodeMarker = "__ORVTERM_OVX_OPENCODE_CONFIG__";
inline constexpr std::string_view kPiModelsMarker = "__ORVTERM_OVX_PI_MODELS__";
inline constexpr std::string_view kPiSettingsMarker = "__ORVTERM_OVX_PI_SETTINGS__";
inline constexpr std::string_view kRecordsKey = "tmux_sessions_v1";

inline constexpr std::string_view kConsentOffNotice =
    "Orvantix authorization is off for this session - skipping credential refresh";
inline constexpr std::string_view kOpencodeUnavailableNotice =
    "Orvantix credentials unavailable - opencode starts without them (sign in and reconnect to fix)";
inline constexpr std::string_view kPiUnavailableNotice =
    "Orvantix credentials unavailable - pi starts without them (sign in and reconnect to fix)";

// The PowerShell text that runs the script it reads from standard input.
inline constexpr std::string_view kStdinReader = "& ([scriptblock]::Create([Console]::In.ReadToEnd()))";
inline constexpr std::string_view kPowerShellPrefix =
    "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand ";

// The probe scripts that print the host's pi file or exit with 3 when it does not exist.
inline constexpr std::string_view kPosixModelsProbe =
    "f=\"$HOME/.pi/agent/models.json\"; [ -e \"$f\" ] || exit 3; cat \"$f\" 2>/dev/null";
inline constexpr std::string_view kPosixSettingsProbe =
    "f=\"$HOME/.pi/agent/settings.json\"; [ -e \"$f\" ] || exit 3; cat \"$f\" 2>/dev/null";
std::string windows_probe(std::string_view file_name);

inline constexpr std::string_view kModelsPath = ".pi/agent/models.json";
inline constexpr std::string_view kSettingsPath = ".pi/agent/settings.json";

// Limits of the probe runs.
inline constexpr std::chrono::seconds kProbeLimit{15};
inline constexpr std::uint64_t kProbeCap = 524288;

// A platform text that names Windows (any letter case).
bool is_windows_platform(const std::optional<std::string>& platform);
// The exec channel's command line: "sh -s", or PowerShell reading the script from standard input.
std::string run_host_script(const std::optional<std::string>& platform);

// Where the script runs: an SSH session's host, or this machine.
struct RemoteTarget {
    std::shared_ptr<SshService> ssh;
    std::string session_id;
    std::string command_line;
    bool windows = false;
};
struct LocalTarget {};
using BootstrapTarget = std::variant<RemoteTarget, LocalTarget>;

struct PreparedBootstrap {
    std::string script;
    std::optional<std::string> notice;
};

// What the preparation needs of the application.
struct BootstrapContext {
    AgentContext agents;
    std::shared_ptr<Database> db;
};

// The agent whose configuration the matching record of `records` asks for, with its consent.
std::optional<LaunchKind> find_launch_kind(std::string_view records, std::string_view record_id,
                                           std::string_view host_id);

// ---- the host's pi files ----
// The file's text, none when it is missing (or blank), or an error text.
using ExistingFile = Result<std::optional<std::string>>;
rt::Task<ExistingFile> probe_pi_file(RemoteTarget target, std::string probe);
ExistingFile read_local_pi_file(const std::filesystem::path& home, std::string_view relative);
Result<std::optional<json::Value>> parse_existing_pi_config(const std::optional<std::string>& text);
json::Value merge_pi_models(const std::optional<json::Value>& existing, const json::Value& generated);
json::Value merge_pi_settings(const std::optional<json::Value>& existing, const json::Value& generated);

// ---- marker values ----
// A document as it goes into a marker: compact JSON on one line with "'", "`" and "$" as \u escapes, so
// that it cannot end a quoted shell string or start a substitution.
std::string marker_text(const json::Value& doc);
// The same escaping of a JSON text.
std::string shell_safe_json(std::string_view json_text);

std::optional<std::string> apply_opencode_config(std::string& script, bool consent,
                                                 const std::optional<std::string>& config);
std::optional<std::string> apply_pi_config(std::string& script, bool consent,
                                           const std::optional<std::pair<std::string, std::string>>& docs);
// After opencode (or the branded agent): the pi markers; after pi: the opencode marker.
void blank_other_markers(std::string& script, bool opencode_applied);

// True when the token was rejected and a different one replaced it.
rt::Task<bool> remint_if_rejected(std::shared_ptr<AuthService> auth, Result<std::string>& token,
                                  const std::string& sid8);

rt::Task<PreparedBootstrap> session_bootstrap(BootstrapContext ctx, BootstrapTarget target, std::string session_id,
                                              std::string script, std::optional<std::string> record_id,
                                              std::optional<std::string> record_host_id);

}  // namespace ovx_bootstrap
}  // namespace orv
