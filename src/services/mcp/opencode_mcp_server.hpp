// The local MCP server: a loopback HTTP endpoint "/mcp" behind this run's bearer token, speaking the
// streamable-HTTP transport, through which a coding agent lists and calls the program's 18 tools. One tool is
// answered here (list_port_forwards); the others go to the front end through the bridge.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/forward/port_forward_service.hpp"
#include "services/mcp/mcp_session_manager.hpp"
#include "services/mcp/opencode_mcp_bridge.hpp"

namespace orv {

// What a successful start gives: the endpoint, the token and the sessions.
struct McpServerHandle {
    std::string url;
    std::string token;
    std::shared_ptr<McpSessionManager> sessions;
};

struct McpServerConfig {
    std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
    // Request bodies above this get 413.
    std::size_t body_limit = 8 * 1024 * 1024;
    // A connection that has not yet passed the bearer check is closed when a request head has not arrived
    // within `head_timeout`; at most `head_waits` such connections are held, a newcomer beyond that closing
    // the one that has waited longest.
    std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
    std::size_t head_waits = 128;
    // How long the rest of a refused request's body is read and dropped before the connection closes.
    std::chrono::milliseconds linger = std::chrono::seconds(2);
    McpSessionCaps caps;
    McpStoreSettings store;
};

// A JSON-RPC error of a reply.
struct RpcError {
    int code;
    std::string message;
};
using RpcResult = std::expected<json::Value, RpcError>;

namespace opencode_mcp_server {

inline constexpr std::string_view kTarget = "orvantix_terminal::services::opencode_mcp_server";
inline constexpr std::string_view kServerName = "orvantix-terminal";
inline constexpr std::string_view kLatestProtocol = "2025-11-25";

// 32 random bytes in base64url without padding: 43 characters.
std::string generate_token();
// Whether the header value equals the expected one, compared without stopping at the first difference.
bool bearer_matches(std::optional<std::string_view> header_value, std::string_view expected);
// The four protocol versions the transport accepts.
bool is_supported_protocol(std::string_view version);
// The version the server answers a client that asked for `requested`.
std::string settle_protocol(const json::Value& requested);

// What one session's server object shares with the others.
struct Shared {
    std::shared_ptr<EventEmitter> events;
    std::shared_ptr<McpBridgeState> bridge;
    std::shared_ptr<PortForwardService> forwards;
};

// The initialize answer, before the protocol version is settled.
json::Value server_info();

// Starts the server on 127.0.0.1 with a port the system picks.
rt::Task<Result<McpServerHandle>> start(Shared shared, McpServerConfig config = {});

}  // namespace opencode_mcp_server

// The handler of one session: answers every request method.
class OpencodeMcpServer : public McpHandler {
public:
    explicit OpencodeMcpServer(opencode_mcp_server::Shared shared) : shared_(std::move(shared)) {}
    rt::Task<json::Value> handle(json::Value request) override;

    rt::Task<RpcResult> call_tool(const json::Value& params);
    std::optional<json::Value> client_record() const;

private:
    rt::Task<RpcResult> dispatch(const std::string& method, const json::Value& params);
    json::Value initialize(const json::Value& params);
    rt::Task<RpcResult> list_port_forwards();

    opencode_mcp_server::Shared shared_;
    mutable std::mutex m_;
    std::optional<json::Value> client_;
};

}  // namespace orv
