// Records application events and channel messages of terminal output, so a test can wait for text or for
// the end of a session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"

namespace orv::testing {

struct Sent {
    bool channel = false;  // by channel (else as an application event)
    std::uint64_t channel_id = 0;
    std::string name;     // the application event's name
    json::Value payload;  // the message or the event's payload
};

class TerminalRecorder : public EventSink {
public:
    void emit(std::string_view, std::string_view name, const json::Value& payload) override {
        push({false, 0, std::string(name), payload});
    }
    void channel_send(std::uint64_t id, const json::Value& message) override { push({true, id, "", message}); }

    std::vector<Sent> all() const {
        std::lock_guard l(m_);
        return sent_;
    }
    // The event objects of one session, whichever road they took ("ssh_shell_ready" events aside).
    std::vector<json::Value> events_of(const std::string& session_id) const {
        std::lock_guard l(m_);
        std::vector<json::Value> out;
        for (const auto& s : sent_)
            if (s.payload.is_object() && s.payload.value("sessionId", "") == session_id) out.push_back(s.payload);
        return out;
    }
    // All "pty_data" text of a session, joined.
    std::string text_of(const std::string& session_id) const {
        std::string t;
        for (const auto& e : events_of(session_id))
            if (e["event"] == "pty_data") t += e["data"].get<std::string>();
        return t;
    }
    bool exited(const std::string& session_id) const {
        for (const auto& e : events_of(session_id))
            if (e["event"] == "pty_exit") return true;
        return false;
    }
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::unique_lock l(m_);
            cv_.wait_for(l, std::chrono::milliseconds(20));
        }
    }
    bool wait_text(const std::string& session_id, const std::string& needle,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return wait_until([&] { return text_of(session_id).find(needle) != std::string::npos; }, limit);
    }
    bool wait_exit(const std::string& session_id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return wait_until([&] { return exited(session_id); }, limit);
    }

private:
    void push(Sent s) {
        std::lock_guard l(m_);
        sent_.push_back(std::move(s));
        cv_.notify_all();
    }
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Sent> sent_;
};

}  // namespace orv::testing
