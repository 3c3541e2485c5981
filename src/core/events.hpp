// Named events with JSON payloads from the core to the front end. Until a window (or the headless harness)
// attaches a sink, events are dropped.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orv {

class EventSink {
public:
    virtual ~EventSink() = default;
    // `window` is empty for an event to every window.
    virtual void emit(std::string_view window, std::string_view name, const json::Value& payload) = 0;
};

class EventEmitter {
public:
    void attach(std::shared_ptr<EventSink> sink) {
        std::lock_guard l(m_);
        sink_ = std::move(sink);
    }
    void detach() { attach(nullptr); }
    bool attached() const {
        std::lock_guard l(m_);
        return sink_ != nullptr;
    }
    void emit(std::string_view name, const json::Value& payload) const { emit_to({}, name, payload); }
    void emit_to(std::string_view window, std::string_view name, const json::Value& payload) const {
        std::shared_ptr<EventSink> sink;
        {
            std::lock_guard l(m_);
            sink = sink_;
        }
        if (sink) sink->emit(window, name, payload);
    }

private:
    mutable std::mutex m_;
    std::shared_ptr<EventSink> sink_;
};

}  // namespace orv
