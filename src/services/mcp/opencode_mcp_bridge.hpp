// The bridge that carries an MCP tool call to the web front end as the event "mcp_request" and its answer
// back through the command "mcp_tool_reply"; "mcp_bridge_heartbeat" tells the front end when its listener
// seems dead and must be re-created.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace orv {

// What a front-end reply carries: a JSON value, or the front end's failure text.
using McpReply = Result<json::Value>;
using McpReplySlot = rt::Watch<std::optional<McpReply>>;

// How long a call waits for the front end.
struct McpBridgeWaits {
    std::chrono::milliseconds normal = std::chrono::seconds(25);
    // The tools that ask the user first.
    std::chrono::milliseconds long_wait = std::chrono::seconds(120);
};

// One per process: the calls waiting for the front end and the count of consecutive time-outs.
struct McpBridgeState {
    rt::AsyncMutex m;
    std::map<std::string, std::shared_ptr<McpReplySlot>> pending;
    std::atomic<std::uint32_t> consecutive_timeouts{0};
    McpBridgeWaits waits;
};

namespace opencode_mcp_bridge {

inline constexpr std::string_view kTarget = "orvantix_terminal::services::opencode_mcp_bridge";

// Whether the tool waits the long time (it asks the user before acting).
bool is_long_tool(std::string_view tool);

// Emits the call and waits for its reply; the failure text is what the agent is told.
rt::Task<McpReply> forward_to_renderer(std::shared_ptr<McpBridgeState> bridge, std::shared_ptr<EventEmitter> events,
                                       std::string tool, json::Value args);

// Delivers the front end's reply; `error` wins over `result`, neither gives null.
rt::Task<void> tool_reply(McpBridgeState& bridge, const std::string& request_id, std::optional<json::Value> result,
                          std::optional<std::string> error);

// {"remount": counter >= 2, "consecutive_timeouts": counter}, after clearing the counter on a remount.
json::Ordered heartbeat(McpBridgeState& bridge, bool did_remount);

// A random version-4 UUID, lower-case and hyphenated.
std::string new_uuid();

}  // namespace opencode_mcp_bridge
}  // namespace orv
