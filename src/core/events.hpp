// Named events with JSON payloads from the core to the front end. Until a window (or the headless harness)
// attaches a sink, events are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orv {

class EventSink {
public:
    virtual ~EventSink() = default;
    // `window` is empty for an event to every window.
    virtual void emit(std::string_view window, std::string_view name, const json::Value& payload) = 0;
    // A message on a channel the front end opened (see `FrontendChannel`).
    virtual void channel_send(std::uint64_t /*channel_id*/, const json::Value& /*message*/) {}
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
    void channel_send(std::uint64_t channel_id, const json::Value& message) const {
        std::shared_ptr<EventSink> sink;
        {
            std::lock_guard l(m_);
            sink = sink_;
        }
        if (sink) sink->channel_send(channel_id, message);
    }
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

// A message channel the front end opened and passed as a command argument (the text "__CHANNEL__:<id>").
// Messages sent on it reach the page's callback for that channel, in order.
class FrontendChannel {
public:
    FrontendChannel(std::uint64_t id, std::shared_ptr<EventEmitter> events) : id_(id), events_(std::move(events)) {}
    std::uint64_t id() const { return id_; }
    void send(const json::Value& message) const {
        if (events_) events_->channel_send(id_, message);
    }

private:
    std::uint64_t id_;
    std::shared_ptr<EventEmitter> events_;
};

// The channel id in a "__CHANNEL__:<id>" argument, or the decoding error text.
Result<std::uint64_t> parse_channel_id(const json::Value& v);

}  // namespace orv
