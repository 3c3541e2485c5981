// Per-session pause state of terminal output: the front end's back-pressure, with a safety limit so that no
// reader waits for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/runtime.hpp"

namespace orv {

inline constexpr std::chrono::milliseconds kFlowSafetyTimeout{10000};

class FlowGate {
public:
    explicit FlowGate(std::chrono::milliseconds safety_timeout = kFlowSafetyTimeout) : safety_(safety_timeout) {}

    bool paused() const { return paused_.load(); }
    // Resuming wakes every waiter; pausing wakes nobody.
    void set_paused(bool paused);
    // Blocks while paused, at most the safety timeout; true when it gave up with the gate still paused.
    bool wait_while_paused();
    // Waits until resumed or the deadline; true when the deadline passed with the gate still paused.
    rt::Task<bool> wait_resumed_until(std::chrono::steady_clock::time_point deadline);
    std::chrono::milliseconds safety_timeout() const { return safety_; }
    // Called at every resume, after the waiters are woken (a reader that does not wait on the gate itself);
    // an empty hook removes it.
    void set_resume_hook(std::function<void()> hook);

private:
    struct AsyncWaiter;

    std::chrono::milliseconds safety_;
    std::atomic<bool> paused_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<AsyncWaiter>> async_waiters_;  // under m_
    std::function<void()> resume_hook_;                        // under m_
};

class TerminalFlow {
public:
    explicit TerminalFlow(std::chrono::milliseconds safety_timeout = kFlowSafetyTimeout) : safety_(safety_timeout) {}

    // A new gate, not paused, stored under the id; a gate it replaces passes on its paused state and is
    // resumed.
    std::shared_ptr<FlowGate> register_session(const std::string& session_id);
    // Removes the entry only while it still holds this very gate; the gate is resumed either way.
    void unregister(const std::string& session_id, const std::shared_ptr<FlowGate>& gate);
    void set_paused(const std::string& session_id, bool paused);
    // Resumes every paused gate; the number resumed.
    std::size_t resume_all();
    std::size_t size() const;
    std::chrono::milliseconds safety_timeout() const { return safety_; }

private:
    std::chrono::milliseconds safety_;
    mutable std::mutex m_;
    std::unordered_map<std::string, std::shared_ptr<FlowGate>> sessions_;
};

// The table's operations where the application may hold no table: an unstored gate, and a plain resume.
std::shared_ptr<FlowGate> flow_register(const std::shared_ptr<TerminalFlow>& flow, const std::string& session_id);
void flow_unregister(const std::shared_ptr<TerminalFlow>& flow, const std::string& session_id,
                     const std::shared_ptr<FlowGate>& gate);

}  // namespace orv
