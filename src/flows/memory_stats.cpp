/*
 * Samples resident memory and three session counts and writes them as one log line, repeated by
 * the endless coroutine that `start` spawns.
 */
#include "flows/memory_stats.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>

#include "filelog/log.hpp"

namespace orv::mem_stats {
namespace {
constexpr std::string_view kTarget = "orvantix_terminal::services::mem_stats";
}

std::optional<std::uint64_t> resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    // The first two numbers are counted in pages: 25600 resident pages of 4096 bytes give
    // 104857600 bytes, logged as 100.
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return std::nullopt;
    long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    return resident * static_cast<std::uint64_t>(page);
}

std::string format_line(std::optional<std::uint64_t> rss_bytes, std::size_t mcp, std::size_t ssh, std::size_t pty) {
    // Whole units, rounded down; "?" keeps a failed query apart from a true 0.
    std::string rss = rss_bytes ? std::to_string(*rss_bytes / 1048576) : "?";
    return fmt::format("[MemStats] rss_mb:{} mcp_sessions:{} ssh_sessions:{} pty_sessions:{}", rss, mcp, ssh, pty);
}

void log_once(const AppState& state) {
    auto rss = resident_bytes();
    auto mcp_registry = state.mcp_server->get();
    std::size_t mcp = mcp_registry && mcp_registry->sessions ? mcp_registry->sessions->live_total() : 0;
    if (!log::enabled(log::Level::Info)) return;
    std::size_t ssh = state.ssh->connection_count();
    std::size_t pty = state.pty->session_count();
    log::at(log::Level::Info, kTarget, "{}", format_line(rss, mcp, ssh, pty));
}

void start(AppState state, std::chrono::seconds period) {
    // State and period are parameters, not captures: the coroutine frame keeps parameters, while
    // captures would vanish with the temporary lambda.
    rt::spawn([](AppState s, std::chrono::seconds p) -> rt::Task<void> {
        for (;;) {
            log_once(s);
            co_await rt::sleep(p);
        }
    }(std::move(state), period));
}

}  // namespace orv::mem_stats
