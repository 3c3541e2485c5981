// A terminal stream's channel that keeps every message, and a wait for a condition on what it got.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "services/terminal/terminal_stream.hpp"

namespace orv::testing {

class RecordingTerminalChannel : public TerminalChannel {
public:
    Status send(const json::Value& message) override {
        std::lock_guard l(m_);
        messages_.push_back(message);
        return {};
    }
    std::vector<json::Value> messages() const {
        std::lock_guard l(m_);
        return messages_;
    }

private:
    mutable std::mutex m_;
    std::vector<json::Value> messages_;
};

// Polls `done` until it holds or the limit passes; whether it held.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5),
                     std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace orv::testing
