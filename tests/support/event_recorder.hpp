// Records emitted events so a test can wait for one and look at its payload.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events.hpp"

namespace orv::testing {

// Emitted events are appended to one list under a mutex, and waiting tests are woken to search it.
// Nothing is ever removed, so the list is the full history in order of arrival.
struct RecordedEvent {
    std::string window;
    std::string name;
    json::Value payload;
};

class EventRecorder : public EventSink {
public:
    void emit(std::string_view window, std::string_view name, const json::Value& payload) override {
        std::lock_guard l(m_);
        events_.push_back({std::string(window), std::string(name), payload});
        cv_.notify_all();
    }
    // Returns a copy, so the caller can walk it while other threads keep emitting.
    std::vector<RecordedEvent> events() const {
        std::lock_guard l(m_);
        return events_;
    }
    // Finds the oldest event of that name, including one emitted before the call; asking again
    // gives the same one. Empty when the limit passes first.
    std::optional<RecordedEvent> wait_for(const std::string& name, std::chrono::milliseconds limit) {
        std::unique_lock l(m_);
        std::optional<RecordedEvent> found;
        cv_.wait_for(l, limit, [&] {
            for (const auto& e : events_)
                if (e.name == name) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
};

}  // namespace orv::testing
