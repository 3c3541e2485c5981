// The MCP server's table of live sessions.
#pragma once

#include <cstddef>
#include <mutex>

namespace orv {

class McpSessionManager {
public:
    std::size_t live_total() const {
        std::lock_guard l(m_);
        return live_;
    }

private:
    mutable std::mutex m_;
    std::size_t live_ = 0;
};

}  // namespace orv
