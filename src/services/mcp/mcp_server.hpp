// The MCP server as the application state holds it.
#pragma once

#include "services/mcp/opencode_mcp_server.hpp"
