// The account's agent configuration made by the maker's command-line tool: the opencode server configuration
// (cached per account, coalesced across close launches, retried in the background) and the pi documents.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "services/agents/opencode_service.hpp"

namespace orv {

class AuthService;
class Paths;

// The agent a tmux session record asks configuration for.
enum class LaunchKind { Opencode = 0, Orvcode = 1, Pi = 2 };
// "Opencode", "Orvcode", "Pi".
std::string_view launch_kind_name(LaunchKind kind);

// What the configuration runs need of the application.
struct AgentContext {
    std::shared_ptr<AuthService> auth;
    std::shared_ptr<Paths> paths;
    std::shared_ptr<OpencodeService> opencode;
};

// The pi agent's models and settings documents for the account.
struct PiConfigBundle {
    json::Value models;
    json::Value settings;
};

namespace opencode_service {

inline constexpr std::string_view kServerConfigFile = "opencode-server-config.json";
inline constexpr std::string_view kRefreshFile = "ovx-config.refresh.json";
inline constexpr std::string_view kRefreshLabel = "bg-refresh";
inline constexpr std::chrono::seconds kCoalesceWindow{15};

// The per-account directory; none before an account is known.
std::optional<std::filesystem::path> current_user_dir(const Paths& paths);
// A session id as it may stand in a file name: anything but letters, digits, "-" and "_" becomes "_".
std::string file_name_part(std::string_view session_id);

// One run of "ovx init-opencode --out <out>"; the document when it has a non-empty "provider" object.
rt::Task<std::optional<json::Value>> run_init_opencode(AgentContext ctx, OvxCredentials creds, std::string session_id,
                                                       std::filesystem::path ovx, std::filesystem::path out,
                                                       std::chrono::seconds limit);
// Replaces the cache file with the document, every provider's "apiKey" emptied; failures are logged only.
void write_server_config(const AgentContext& ctx, const json::Value& config, const std::string& session_id);
// The cache file with the current key (and the proxy's address) put back in; none when missing or invalid.
std::optional<json::Value> read_cached_server_config(const AgentContext& ctx, const OvxCredentials& creds,
                                                     const std::string& session_id);
// Whether a launch must run the tool: no stamp, another account, or 15 s or more since the stamp.
bool needs_refresh(const std::optional<ServerConfigStamp>& stamp, const std::optional<std::string>& account_id,
                   std::chrono::steady_clock::time_point now);
// The document as the launched agent takes it: {"provider": ...} for opencode, the whole document for pi.
json::Value shape_for_launch(const json::Value& config, LaunchKind kind);
// The configuration text for one launch, compact JSON; none when no configuration can be had.
rt::Task<std::optional<std::string>> server_config_for_launch(AgentContext ctx, OvxCredentials creds,
                                                              std::string session_id, LaunchKind kind);
// Starts the background refresh unless one is running; never waits for it.
void spawn_background_refresh(AgentContext ctx, std::filesystem::path ovx, OvxCredentials creds,
                              std::optional<std::string> account_id);
rt::Task<void> background_refresh(AgentContext ctx, std::filesystem::path ovx, OvxCredentials creds,
                                  std::optional<std::string> account_id);
// One run of "ovx init-pi --out <fresh folder>"; the two documents unless the account changed meanwhile.
rt::Task<std::optional<PiConfigBundle>> run_init_pi(AgentContext ctx, OvxCredentials creds, std::string session_id);

}  // namespace opencode_service
}  // namespace orv
