#include "services/terminal/pty_output.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "services/terminal/pty_utf8.hpp"

namespace orv::pty {

using Clock = std::chrono::steady_clock;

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

bool ReadQueue::send(PtyReadEvent item) {
    std::unique_lock l(m_);
    not_full_.wait(l, [&] { return items_.size() < capacity_ || receiver_gone_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
}

ReadQueue::Recv ReadQueue::recv(PtyReadEvent& out) {
    std::unique_lock l(m_);
    not_empty_.wait(l, [&] { return !items_.empty() || sender_gone_; });
    if (items_.empty()) return Recv::Closed;
    out = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return Recv::Item;
}

ReadQueue::Recv ReadQueue::recv_for(PtyReadEvent& out, std::chrono::nanoseconds limit) {
    std::unique_lock l(m_);
    if (!not_empty_.wait_for(l, limit, [&] { return !items_.empty() || sender_gone_; })) return Recv::Timeout;
    if (items_.empty()) return Recv::Closed;
    out = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return Recv::Item;
}

void ReadQueue::close_sender() {
    std::lock_guard l(m_);
    sender_gone_ = true;
    not_empty_.notify_all();
}

void ReadQueue::close_receiver() {
    std::lock_guard l(m_);
    receiver_gone_ = true;
    items_.clear();
    not_full_.notify_all();
}

namespace {

constexpr std::size_t kBatchGrowLimit = 65535;
constexpr std::chrono::nanoseconds kBatchWindow{8'000'000};
constexpr std::chrono::nanoseconds kBatchGap{1'000'000};
constexpr std::chrono::nanoseconds kGapUntil{7'000'001};

}  // namespace

Batch pty_collect_batch(QueueReceiver& rx, std::string& batch) {
    batch.clear();
    PtyReadEvent item;
    if (rx.holdover) {
        item = std::move(*rx.holdover);
        rx.holdover.reset();
    } else if (rx.queue().recv(item) == ReadQueue::Recv::Closed) {
        return {0, 0};
    }
    if (item.kind == PtyReadEvent::Kind::End) return {0, 0};
    if (item.kind == PtyReadEvent::Kind::Error) return {0, item.error};
    batch.append(item.bytes);
    // Everything arriving within 8 ms of the first chunk with gaps of at most 1 ms, until past 64 KiB.
    const auto t0 = Clock::now();
    while (batch.size() <= kBatchGrowLimit) {
        auto e = Clock::now() - t0;
        if (e >= kBatchWindow) break;
        auto wait = e < kGapUntil ? kBatchGap : kBatchWindow - e;
        if (rx.queue().recv_for(item, wait) != ReadQueue::Recv::Item) break;
        if (item.kind != PtyReadEvent::Kind::Data) {
            rx.holdover = std::move(item);
            break;
        }
        batch.append(item.bytes);
    }
    return {batch.size(), 0};
}

void pty_pump_thread(std::unique_ptr<platform::PtyReader> reader, QueueSender tx) {
    ::pthread_setname_np(::pthread_self(), "pty-pump");
    std::vector<char> buf(kReadSize);
    for (;;) {
        auto r = reader->read(buf);
        PtyReadEvent ev;
        if (r.error != 0) {
            ev.kind = PtyReadEvent::Kind::Error;
            ev.error = r.error;
        } else if (r.bytes == 0) {
            ev.kind = PtyReadEvent::Kind::End;
        } else {
            ev.bytes.assign(buf.data(), r.bytes);
        }
        bool last = ev.kind != PtyReadEvent::Kind::Data;
        if (!tx.send(std::move(ev)) || last) break;
    }
}

void pty_reader_thread(ReaderState st) {
    const std::string& id = st.out->session_id();
    std::string batch;
    batch.reserve(kReadSize);
    utf8::Carry carry;
    auto hold_while_paused = [&] {
        if (st.gate->wait_while_paused()) {
            log::warn("[PTY] [{}] flow pause safety timeout expired, resuming read", id);
            st.gate->set_paused(false);
        }
    };
    for (;;) {
        hold_while_paused();
        auto b = pty_collect_batch(st.rx, batch);
        if (b.error == EINTR) continue;
        if (b.error != 0) {
            log::warn("[PTY] [{}] read error err:{}", id, os_error_text(b.error));
            flow_unregister(st.out->context().flow, id, st.gate);
            st.out->exit(-1);
            return;
        }
        if (b.bytes == 0) {
            log::info("[PTY] [{}] EOF", id);
            flow_unregister(st.out->context().flow, id, st.gate);
            if (!carry.empty()) st.out->data(carry.finish());
            st.out->exit(0);
            return;
        }
        // A batch that arrived while the reader was idle and the session got paused is held as well.
        hold_while_paused();
        auto text = carry.feed(batch);
        log::at(log::Level::Trace, log::kDefaultTarget, "[PTY] [{}] read bytes:{}", id, b.bytes);
        if (text.empty()) continue;
        st.out->data(std::move(text));
        if (st.startup) send_startup_once(st.writer, *st.startup, id);
    }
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
