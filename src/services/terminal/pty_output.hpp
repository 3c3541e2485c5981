// What a local terminal sends to the front end (its output is read by the output loop, pty_output_loop.hpp),
// and the one-time typing of the startup command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/result.hpp"
#include "platform/pty.hpp"
#include "services/terminal/terminal_flow.hpp"
#include "services/terminal/terminal_stream.hpp"

namespace orv::pty {

// How a session's threads reach the front end.
struct TerminalContext {
    std::shared_ptr<TerminalStream> stream;
    std::shared_ptr<TerminalFlow> flow;
    std::shared_ptr<EventEmitter> events = std::make_shared<EventEmitter>();
};

// Everything one session sends goes through here. Once a newer session has taken the id, nothing more is
// sent: a send in progress finishes first, later ones are dropped.
class SessionOutput {
public:
    SessionOutput(TerminalContext ctx, std::string session_id) : ctx_(std::move(ctx)), id_(std::move(session_id)) {}
    const std::string& session_id() const { return id_; }
    const TerminalContext& context() const { return ctx_; }

    // False when the event was dropped because the id belongs to a newer session.
    bool emit(TerminalEvent event);
    void data(std::string text) { emit(TerminalEvent::pty_data(id_, std::move(text))); }
    void exit(std::int32_t code) { emit(TerminalEvent::pty_exit(id_, code)); }
    void supersede();
    bool superseded() const;

private:
    TerminalContext ctx_;
    std::string id_;
    mutable std::mutex m_;
    bool superseded_ = false;
};

// The terminal's input, shared by every thread that types into it; its mutex keeps writes whole.
struct LockedWriter {
    explicit LockedWriter(std::unique_ptr<platform::PtyWriter> w) : writer(std::move(w)) {}
    std::mutex m;
    std::unique_ptr<platform::PtyWriter> writer;
};
using SharedWriter = std::shared_ptr<LockedWriter>;

// A startup command in terminal line endings, typed at most once by whichever thread gets to it first.
struct StartupCommand {
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<std::atomic<bool>> sent = std::make_shared<std::atomic<bool>>(false);
};

// One read of a terminal's output takes at most this much.
inline constexpr std::size_t kReadSize = 65536;

void send_startup_once(const SharedWriter& writer, const StartupCommand& cmd, const std::string& session_id);
void pty_startup_command_thread(SharedWriter writer, std::string session_id, StartupCommand cmd,
                                std::chrono::milliseconds delay);
// A dimmed "[OrvTerminal]" line in the terminal (not typed into the shell).
void pty_notice(SessionOutput& out, std::string_view text);
std::string notice_text(std::string_view text);
// Copies one output pipe of a bootstrap run into the terminal through its mirror until the pipe ends.
void pty_bootstrap_drain(std::shared_ptr<SessionOutput> out, platform::UniqueFd pipe,
                         std::shared_ptr<OutputMirror> mirror);

}  // namespace orv::pty
