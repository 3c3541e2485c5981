// A line in the log every 300 s with the resident memory and the live session counts.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"

namespace orv::mem_stats {

// The process's resident memory in bytes, or empty when the system refuses the query.
std::optional<std::uint64_t> resident_bytes();
// "[MemStats] rss_mb:{} mcp_sessions:{} ssh_sessions:{} pty_sessions:{}"
std::string format_line(std::optional<std::uint64_t> rss_bytes, std::size_t mcp, std::size_t ssh, std::size_t pty);
void log_once(const AppState& state);
// Writes the first line at once, then one every `period`; runs until the runtime stops.
void start(AppState state, std::chrono::seconds period = std::chrono::seconds(300));

}  // namespace orv::mem_stats
