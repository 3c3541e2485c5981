// Starting the local MCP server in the background and publishing its handle in the application state.
#pragma once

#include "app_state/app_state.hpp"
#include "core/runtime.hpp"

namespace orv::mcp_start {

// Starts the server and stores its handle in `mcp_server`; logs the outcome. Not retried.
rt::Task<void> run(AppState state, std::shared_ptr<EventEmitter> events);
// Spawns `run` without waiting for it.
void spawn(const AppState& state, std::shared_ptr<EventEmitter> events);

// Writes {"url","token"} to the file that ORVTERMINAL_TEST_MCP_ENDPOINT_FILE names (mode 0600), when it names
// one; the test tooling's way to reach the server.
void write_endpoint_file(const McpServerHandle& handle);

}  // namespace orv::mcp_start
