#include "services/terminal/pty_output.hpp"

#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "filelog/log.hpp"

namespace orv::pty {

bool SessionOutput::emit(TerminalEvent event) {
    std::lock_guard l(m_);
    if (superseded_) return false;
    emit_terminal_event(ctx_.stream, *ctx_.events, std::move(event));
    return true;
}

void SessionOutput::supersede() {
    std::lock_guard l(m_);
    superseded_ = true;
}

bool SessionOutput::superseded() const {
    std::lock_guard l(m_);
    return superseded_;
}

void send_startup_once(const SharedWriter& writer, const StartupCommand& cmd, const std::string& session_id) {
    if (cmd.sent->exchange(true)) return;
    {
        std::lock_guard l(writer->m);
        if (writer->writer) {
            [[maybe_unused]] auto w = writer->writer->write_all(*cmd.bytes);
            [[maybe_unused]] auto f = writer->writer->flush();
        }
    }
    log::info("[PTY] [{}] startup command sent bytes:{}", session_id, cmd.bytes->size());
}

void pty_startup_command_thread(SharedWriter writer, std::string session_id, StartupCommand cmd,
                                std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    send_startup_once(writer, cmd, session_id);
}

std::string notice_text(std::string_view text) { return fmt::format("\r\n\x1b[2m[OrvTerminal] {}\x1b[0m\r\n", text); }

void pty_notice(SessionOutput& out, std::string_view text) { out.data(notice_text(text)); }

void pty_bootstrap_drain(std::shared_ptr<SessionOutput> out, platform::UniqueFd pipe,
                         std::shared_ptr<OutputMirror> mirror) {
    char buf[4096];
    for (;;) {
        auto n = ::read(pipe.get(), buf, sizeof buf);
        if (n <= 0) break;
        auto text = mirror->feed(std::string_view(buf, static_cast<std::size_t>(n)));
        if (text) out->data(std::move(*text));
    }
}

}  // namespace orv::pty
