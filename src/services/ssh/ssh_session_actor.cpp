#include "services/ssh/ssh_session_actor.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <string_view>
#include <variant>

#include "filelog/log.hpp"
#include "services/terminal/pty_utf8.hpp"
#include "services/terminal/terminal_stream.hpp"

namespace orv {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "orvantix_terminal::services::ssh_service_v2";

// A channel message, or none when the message stream has ended.
using Incoming = std::optional<ChannelMessage>;

// Rings once the pause ends, by a resume or at the deadline.
rt::Task<void> watch_pause(std::shared_ptr<FlowGate> gate, Clock::time_point deadline,
                           std::shared_ptr<std::atomic<bool>> watching, std::shared_ptr<SessionDoorbell> bell) {
    auto timed_out = co_await gate->wait_resumed_until(deadline);
    (void)timed_out;  // the actor compares the clock with the deadline itself
    watching->store(false);
    ring(*bell);
}

rt::Task<void> wait_bell(std::shared_ptr<SessionDoorbell> bell) {
    auto rung = co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)rung;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The first text of a batch is taken over rather than copied.
void add_text(std::string& pending, std::string text) {
    if (pending.empty())
        pending = std::move(text);
    else
        pending += text;
}

class SessionActor {
public:
    explicit SessionActor(SessionActorParts p) : p_(std::move(p)), bell_(p_.doorbell) {}

    rt::Task<void> run() {
        log::at(log::Level::Info, kTarget, "[SSH] [{}] session actor started", p_.session_id);
        last_rx_log_ = Clock::now() - std::chrono::seconds(2);
        for (;;) {
            auto step = turn();
            if (step == Step::Ended) break;
            if (step == Step::Command) {
                auto cmd = std::move(*command_);
                command_.reset();
                auto going_on = co_await handle_command(std::move(cmd));
                if (!going_on) break;
                continue;
            }
            if (step == Step::Wait) {
                auto rung = co_await bell_->async_receive(asio::as_tuple(asio::use_awaitable));
                (void)rung;  // every turn looks at everything again
            }
        }
        if (eof_seen_ && !exit_status_) co_await wait_status_after_eof();
        co_await finish();
    }

private:
    enum class Step { Command, Again, Wait, Ended };

    // One turn of the main loop, without waiting: a command first, then the pause, then output.
    Step turn() {
        auto queued = take_queued_command();
        if (queued == Step::Command || queued == Step::Ended) return queued;
        if (p_.gate->paused()) return paused_turn();
        pause_deadline_.reset();
        auto first = poll_message();
        if (first) return batch(std::move(*first)) ? Step::Ended : Step::Again;
        listen_for_output();
        return Step::Wait;
    }

    // The channel rings the doorbell once output is there to poll, straight from the thread that queued it: no
    // task of its own per receive, and no ring per message while the actor is busy with a batch.
    void listen_for_output() {
        p_.channel->notify_when_ready([bell = bell_] { ring(*bell); });
    }

    // Command with the command in `command_`; Ended once the channel is closed and empty.
    Step take_queued_command() {
        auto take = [this](boost::system::error_code ec, SessionCommand cmd) {
            if (!ec)
                command_ = std::move(cmd);
            else
                commands_closed_ = true;  // the end of the stream, behind every command queued before it
        };
        bool got = p_.commands->try_receive(take);
        if (!got && !p_.commands->is_open()) commands_closed_ = true;
        if (command_) return Step::Command;
        if (commands_closed_) {
            end_reason_ = "command channel closed";
            return Step::Ended;
        }
        return Step::Again;
    }

    // Paused: no output is read. The deadline is set when the pause is first seen and is not moved by
    // commands served meanwhile.
    Step paused_turn() {
        auto now = Clock::now();
        if (!pause_deadline_) pause_deadline_ = now + p_.gate->safety_timeout();
        if (now >= *pause_deadline_) {
            log::at(log::Level::Warn, kTarget, "[SSH] [{}] flow pause safety timeout expired, resuming read",
                    p_.session_id);
            p_.gate->set_paused(false);
            pause_deadline_.reset();
            return Step::Again;
        }
        if (!pause_watching_->exchange(true)) rt::spawn(watch_pause(p_.gate, *pause_deadline_, pause_watching_, bell_));
        return Step::Wait;
    }

    // A message available without waiting; none when nothing is there right now.
    std::optional<Incoming> poll_message() {
        ChannelMessage m;
        switch (p_.channel->try_recv(m)) {
            case SshChannel::Poll::Message:
                return Incoming(std::move(m));
            case SshChannel::Poll::Ended:
                return Incoming();
            case SshChannel::Poll::Pending:
                break;
        }
        return std::nullopt;
    }

    // Takes every message already waiting, up to the cut; true once the end reason is set.
    bool batch(Incoming first) {
        std::string pending;
        Incoming msg = std::move(first);
        for (;;) {
            handle_message(std::move(msg), pending);
            if (end_reason_) {
                flush(std::move(pending));
                return true;
            }
            if (pending.size() > p_.timings.batch_cut) break;
            auto next = poll_message();
            if (!next) break;
            msg = std::move(*next);
        }
        flush(std::move(pending));
        return false;
    }

    // OpenSSH sends a shell's end-of-file before its exit status, so an exit would read as a plain EOF (and a
    // managed session would reconnect after the user typed exit). Take a status already queued behind the
    // end-of-file, else wait a moment for it or the close.
    rt::Task<void> wait_status_after_eof() {
        const auto until = Clock::now() + p_.timings.eof_status_grace;
        for (;;) {
            auto next = poll_message();
            if (next) {
                if (!*next) co_return;
                if (auto* s = std::get_if<ChannelExitStatus>(&**next)) {
                    log::at(log::Level::Info, kTarget, "[SSH] [{}] exit_status:{}", p_.session_id, s->code);
                    exit_status_ = s->code;
                    end_reason_ = ended_reason("channel EOF");
                    co_return;
                }
                if (std::holds_alternative<ChannelClose>(**next)) co_return;
                continue;  // nothing after end-of-file is shown any more
            }
            const auto left = until - Clock::now();
            if (left <= Clock::duration::zero()) co_return;
            listen_for_output();
            auto rung = co_await rt::with_timeout(left, wait_bell(bell_));
            (void)rung;  // either way the loop looks again
        }
    }

    void flush(std::string pending) {
        if (pending.empty()) return;
        emit(TerminalEvent::ssh_data(p_.session_id, std::move(pending)));
    }

    void emit(TerminalEvent event) { emit_terminal_event(p_.terminal.stream, *p_.terminal.events, std::move(event)); }

    void count_received(std::size_t n) {
        rx_total_ += n;
        auto now = Clock::now();
        if (now - last_rx_log_ < p_.timings.rx_log_interval) return;
        log::at(log::Level::Info, kTarget, "[SSH] [{}] rx bytes:{} total:{}", p_.session_id, n, rx_total_);
        last_rx_log_ = now;
    }

    void shell_ready() {
        if (shell_ready_sent_) return;
        shell_ready_sent_ = true;
        emit(TerminalEvent::ssh_shell_ready(p_.session_id));
        auto callback = std::move(p_.ready_callback);
        p_.ready_callback = nullptr;
        if (callback) callback();
    }

    std::string ended_reason(std::string_view otherwise) const {
        if (exit_status_) return fmt::format("remote exit status:{}", *exit_status_);
        return std::string(otherwise);
    }

    void handle_message(Incoming msg, std::string& pending) {
        if (!msg) {
            end_reason_ = "channel closed";
            return;
        }
        if (auto* d = std::get_if<ChannelData>(&*msg)) {
            shell_ready();
            count_received(d->bytes.size());
            add_text(pending, stdout_carry_.feed(as_text(d->bytes)));
        } else if (auto* e = std::get_if<ChannelExtendedData>(&*msg)) {
            count_received(e->bytes.size());
            add_text(pending, stderr_carry_.feed(as_text(e->bytes)));
        } else if (std::holds_alternative<ChannelEof>(*msg)) {
            log::at(log::Level::Info, kTarget, "[SSH] [{}] channel EOF received", p_.session_id);
            eof_seen_ = true;
            end_reason_ = ended_reason("channel EOF");
        } else if (std::holds_alternative<ChannelClose>(*msg)) {
            log::at(log::Level::Info, kTarget, "[SSH] [{}] channel close received", p_.session_id);
            end_reason_ = ended_reason("channel closed");
        } else if (auto* s = std::get_if<ChannelExitStatus>(&*msg)) {
            log::at(log::Level::Info, kTarget, "[SSH] [{}] exit_status:{}", p_.session_id, s->code);
            exit_status_ = s->code;
        }
    }

    // True while the session goes on.
    rt::Task<bool> handle_command(SessionCommand cmd) {
        if (auto* w = std::get_if<SessionWrite>(&cmd)) {
            // Named arguments: g++ 12 may destroy a converted temporary of an awaited call twice.
            std::optional<rt::CancelToken> interrupt = p_.interrupt;
            auto data = std::move(w->bytes);
            auto sent = co_await p_.channel->write(std::move(data), std::move(interrupt));
            if (sent) co_return true;
            if (p_.interrupt.is_cancelled()) {
                end_reason_ = "client disconnect";  // a disconnect cut a write that did not finish
                co_return false;
            }
            log::at(log::Level::Warn, kTarget, "[SSH] [{}] channel write error:{}", p_.session_id, sent.error());
            end_reason_ = fmt::format("write error: {}", sent.error());
            co_return false;
        }
        if (auto* r = std::get_if<SessionResize>(&cmd)) {
            auto changed = co_await p_.channel->window_change(r->cols, r->rows);
            if (!changed)
                log::at(log::Level::Warn, kTarget, "[SSH] [{}] resize error:{}", p_.session_id, changed.error());
            co_return true;
        }
        end_reason_ = "client disconnect";
        co_return false;
    }

    rt::Task<void> finish() {
        const std::string reason = *end_reason_;
        if (!stdout_carry_.empty()) emit(TerminalEvent::ssh_data(p_.session_id, stdout_carry_.finish()));
        if (!stderr_carry_.empty()) emit(TerminalEvent::ssh_data(p_.session_id, stderr_carry_.finish()));
        log::at(log::Level::Info, kTarget, "[SSH] [{}] session actor ended reason:{}", p_.session_id, reason);
        flow_unregister(p_.terminal.flow, p_.session_id, p_.gate);
        // Only this actor's own entry: a newer shell under the same id keeps running.
        p_.ssh->remove_live_if(p_.session_id, p_.handle);
        close_session_commands(*p_.commands);
        {
            auto guard = co_await p_.handle->mutex.lock();
            auto connection = p_.handle->connection;
            if (connection) co_await connection->disconnect();
        }
        emit(TerminalEvent::ssh_disconnected(p_.session_id, reason));
        if (p_.end_sender) {
            // Never waits: the channel has room for this one reason. A listener that gave up its wait (a stop)
            // leaves Boost 1.81's buffered channel refusing to buffer, and waiting for room would keep this
            // actor, its channel and its connection alive for good.
            auto sent = p_.end_sender->try_send(boost::system::error_code{}, reason);
            (void)sent;  // nobody listens any more
            p_.end_sender.reset();
        }
        co_await p_.channel->close();
    }

    SessionActorParts p_;
    std::shared_ptr<SessionDoorbell> bell_;
    std::optional<SessionCommand> command_;
    bool commands_closed_ = false;
    std::shared_ptr<std::atomic<bool>> pause_watching_ = std::make_shared<std::atomic<bool>>(false);
    bool shell_ready_sent_ = false;
    utf8::Carry stdout_carry_;
    utf8::Carry stderr_carry_;
    std::uint64_t rx_total_ = 0;
    Clock::time_point last_rx_log_;
    std::optional<std::uint32_t> exit_status_;
    bool eof_seen_ = false;
    std::optional<Clock::time_point> pause_deadline_;
    std::optional<std::string> end_reason_;
};

}  // namespace

rt::Task<void> ssh_session_actor(SessionActorParts parts) {
    SessionActor actor(std::move(parts));
    co_await actor.run();
}

}  // namespace orv
