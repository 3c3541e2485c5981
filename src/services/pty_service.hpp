// Local terminals.
#pragma once

#include <cstddef>
#include <mutex>

namespace orv {

class PtyService {
public:
    std::size_t session_count() const {
        std::lock_guard l(m_);
        return sessions_;
    }

private:
    mutable std::mutex m_;
    std::size_t sessions_ = 0;
};

}  // namespace orv
