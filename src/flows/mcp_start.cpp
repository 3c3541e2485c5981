/*
 * Starts the MCP server in a coroutine and offers its handle to the slot in the application state;
 * the endpoint file is written only when the slot takes that handle.
 */
#include "flows/mcp_start.hpp"

#include <cstdlib>
#include <string>

#include "filelog/log.hpp"
#include "paths/paths.hpp"

namespace orv::mcp_start {

void write_endpoint_file(const McpServerHandle& handle) {
    const char* path = std::getenv("ORVTERMINAL_TEST_MCP_ENDPOINT_FILE");
    if (path == nullptr || *path == '\0') return;
    const std::string text = json::compact(json::Value{{"url", handle.url}, {"token", handle.token}});
    (void)write_private_file_atomic(path, text);
}

rt::Task<void> run(AppState state, std::shared_ptr<EventEmitter> events) {
    opencode_mcp_server::Shared shared{std::move(events), state.mcp_pending, state.port_forwards};
    auto handle = co_await opencode_mcp_server::start(std::move(shared));
    if (!handle) {
        log::warn("[Main] MCP server failed to start: {}", handle.error());
        co_return;
    }
    log::info("[Main] MCP server ready url:{}", handle->url);
    auto h = std::make_shared<McpServerHandle>(std::move(*handle));
    if (state.mcp_server && state.mcp_server->set(h)) write_endpoint_file(*h);
}

// `run` takes its arguments by value, so the coroutine owns a copy of the state and the caller's
// reference need not outlive this call.
void spawn(const AppState& state, std::shared_ptr<EventEmitter> events) { rt::spawn(run(state, std::move(events))); }

}  // namespace orv::mcp_start
