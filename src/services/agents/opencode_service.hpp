// The coding-agent integration's shared state, the agent tab launch and clean-up, and the runs of the
// maker's command-line tool.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/agents/opencode_runtime.hpp"

namespace orv {

class AuthService;
class Paths;

// When a launch last decided to run the tool for the server configuration, and for which account.
struct ServerConfigStamp {
    std::optional<std::string> account_id;
    std::chrono::steady_clock::time_point revalidated_at;
};

// The limits of the tool's runs for the agent configuration.
struct ServerConfigTimings {
    std::chrono::seconds launch{8};
    std::chrono::seconds refresh{30};
    std::chrono::seconds init_pi{8};
};

// The coding-agent integration's shared state: the coalescing stamp of the server configuration behind its
// lock, and whether a background refresh of it is running.
class OpencodeService {
public:
    rt::AsyncMutex& server_config_lock() { return server_config_lock_; }
    // Read and written only while `server_config_lock` is held.
    std::optional<ServerConfigStamp>& stamp() { return stamp_; }
    const std::shared_ptr<std::atomic<bool>>& refresh_in_flight() const { return refresh_in_flight_; }

    ServerConfigTimings timings() const {
        std::lock_guard l(timings_m_);
        return timings_;
    }
    void set_timings(ServerConfigTimings t) {
        std::lock_guard l(timings_m_);
        timings_ = t;
    }

private:
    std::shared_ptr<std::atomic<bool>> refresh_in_flight_ = std::make_shared<std::atomic<bool>>(false);
    rt::AsyncMutex server_config_lock_;
    std::optional<ServerConfigStamp> stamp_;
    mutable std::mutex timings_m_;
    ServerConfigTimings timings_;
};

// The local MCP server's endpoint and this run's bearer token, once it has published them.
struct McpEndpoint {
    std::string url;
    std::string token;
};

// What the front end starts the agent with through pty_spawn.
struct TuiLaunchSpec {
    std::string binary_path;
    std::map<std::string, std::string> env;
    std::string cwd;
    std::vector<std::string> args;
    // {"binaryPath", "env", "cwd", "args"} in that order.
    json::Value to_value() const;
};

struct OpencodeServiceError {
    enum class Kind { Runtime, Io, HomeDirUnavailable };
    Kind kind = Kind::Io;
    std::string detail;
    // "runtime resolution failed: {}", "io: {}", "home directory not available".
    std::string display() const;
    static OpencodeServiceError io(std::string t) { return {Kind::Io, std::move(t)}; }
};

template <typename T>
using OpencodeResult = std::expected<T, OpencodeServiceError>;

// The account's key for the command-line tool and the web-service origin it talks to.
struct OvxCredentials {
    std::string api_key;
    std::string base_url;
};

namespace opencode_service {

inline constexpr std::size_t kMaxConfigEnvBytes = 16384;
inline constexpr std::string_view kSchemaUrl = "https://opencode.ai/config.json";

struct PrepareRequest {
    std::string session_id;
    std::optional<std::string> workspace_path;
    std::optional<std::string> workspace_settings_json;
    bool resume = false;
};

// `<application data>/opencode-tabs/<session id>`; an id that is empty, "." or "..", or holds "/", "\" or
// ":" is refused, so nothing outside that folder is ever made or removed.
OpencodeResult<std::filesystem::path> tabs_dir(const std::string& session_id);
// The folder that holds every tab's folder.
OpencodeResult<std::filesystem::path> tabs_root();

// Prepares one agent tab: runtime, per-tab folder with its opencode.json, working directory, identity and
// resume arguments.
rt::Task<OpencodeResult<TuiLaunchSpec>> prepare_tui(std::shared_ptr<AuthService> auth, std::shared_ptr<Paths> paths,
                                                    std::optional<McpEndpoint> mcp, PrepareRequest request);

// Builds the per-tab configuration, writes it (0600) as pretty JSON to `<dir>/opencode.json` and returns its
// compact text. Never fails.
std::string write_opencode_json(const std::filesystem::path& dir, const std::optional<json::Value>& settings,
                                const std::optional<McpEndpoint>& mcp, const std::string& session_id);

// The newest top-level, unarchived agent conversation kept for `directory`, from the agents' opencode.db.
std::optional<std::string> last_agent_session(const std::string& directory);

struct CleanupTimings {
    int attempts = 10;
    std::chrono::milliseconds delay = std::chrono::milliseconds(300);
};
// Removes the tab's folder, retrying a failed removal.
rt::Task<OpencodeResult<void>> cleanup_session(std::string session_id, CleanupTimings timings = {});
// The blocking body: at most `attempts` removals, `delay` apart; the error text of the last when all fail.
Status remove_tab_dir(const std::filesystem::path& dir, const std::string& session_id, CleanupTimings timings);

// ---- the command-line tool ----

// `<per-account dir>/ovx-cli/config.json`; none before an account is known.
std::optional<std::filesystem::path> ovx_config_path(const Paths& paths);
// The variables a run of the tool gets on top of the program's environment (the config folder is made).
std::vector<std::pair<std::string, std::string>> agent_env(const OvxCredentials& creds, const Paths& paths);

struct OvxOutcome {
    enum class Kind { StartFailed, WaitFailed, TimedOut, Exited };
    Kind kind = Kind::Exited;
    std::string error;
    int exit_code = 0;
    std::string out;
    std::string err;
};
// Runs the tool in a process group of its own; at the limit the whole group is killed.
rt::Task<OvxOutcome> run_ovx(std::filesystem::path ovx, std::vector<std::string> args, OvxCredentials creds,
                             std::shared_ptr<Paths> paths, std::chrono::seconds limit);
// Reports the key as rejected when standard error holds "HTTP 401"; true when that cleared the cached token.
bool report_rejected_key(AuthService& auth, const OvxCredentials& creds, std::string_view err,
                         const std::string& session_id);
std::optional<json::Value> read_json_file(const std::filesystem::path& path);

}  // namespace opencode_service

}  // namespace orv
