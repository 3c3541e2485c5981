// The output of every local terminal on one thread ("pty-output"): it waits on all their terminals at once,
// gathers each session's batch, holds it while the front end has paused the session, cuts it at whole UTF-8
// characters and emits it, and announces the end of the output. A session costs no thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/pty.hpp"
#include "services/terminal/pty_output.hpp"

namespace orv::pty {

// What the loop needs of one session.
struct ReaderSession {
    std::unique_ptr<platform::PtyReader> reader;
    std::shared_ptr<SessionOutput> out;
    std::shared_ptr<FlowGate> gate;
    SharedWriter writer;
    std::optional<StartupCommand> startup;
};

class OutputLoop {
public:
    // The program's loop, started with the first session and never stopped.
    static OutputLoop& shared();

    OutputLoop();
    // Ends the thread; sessions still running are dropped without an end event.
    ~OutputLoop();
    OutputLoop(const OutputLoop&) = delete;
    OutputLoop& operator=(const OutputLoop&) = delete;

    // Hands the session's output to the loop; false when the loop cannot take it (no thread, no descriptors).
    bool add(ReaderSession session);
    // Sessions whose output has not ended yet.
    std::size_t sessions() const;

private:
    struct Session;
    void run();
    void wake();
    void take_added();
    void read_ready(Session& s);
    void settle(Session& s, std::chrono::steady_clock::time_point now);
    bool flush(Session& s);
    void finish(Session& s);
    void watch(Session& s, bool reading);
    std::optional<std::chrono::steady_clock::time_point> next_deadline() const;

    int epoll_ = -1;
    // Shared with the resume hooks of the gates, which may outlive the loop.
    std::shared_ptr<platform::UniqueFd> wake_fd_;
    mutable std::mutex m_;
    std::vector<std::unique_ptr<Session>> added_;  // under m_
    bool stopping_ = false;                        // under m_
    std::size_t count_ = 0;                        // under m_
    std::vector<std::unique_ptr<Session>> live_;   // the loop thread's own
    std::thread thread_;
};

}  // namespace orv::pty
