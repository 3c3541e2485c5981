// A count of pieces of work still running, for a thread that must wait until none is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace orv {

class PendingCount {
public:
    void add() {
        std::lock_guard l(m_);
        ++n_;
    }
    void done() {
        std::lock_guard l(m_);
        --n_;
        cv_.notify_all();
    }
    void wait_none() {
        std::unique_lock l(m_);
        cv_.wait(l, [this] { return n_ == 0; });
    }
    // True once none is left, waiting at most `limit`.
    bool wait_none_for(std::chrono::milliseconds limit) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, limit, [this] { return n_ == 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t n_ = 0;
};

}  // namespace orv
