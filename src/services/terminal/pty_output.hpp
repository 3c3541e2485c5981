// The output path of a local terminal: a pump thread reading the terminal into a bounded queue, a reader
// thread that batches, decodes and emits it while the front end's flow gate allows, and the one-time typing
// of the startup command.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

struct PtyReadEvent {
    enum class Kind : std::uint8_t { Data, End, Error };
    Kind kind = Kind::Data;
    std::string bytes;
    int error = 0;
};

inline constexpr std::size_t kQueueCapacity = 32;
inline constexpr std::size_t kReadSize = 65536;

// The bounded queue between pump and reader. It counts as closed once either side has gone.
class ReadQueue {
public:
    enum class Recv { Item, Timeout, Closed };

    explicit ReadQueue(std::size_t capacity = kQueueCapacity) : capacity_(capacity) {}
    // Waits while full; false when the receiver is gone.
    bool send(PtyReadEvent item);
    Recv recv(PtyReadEvent& out);
    Recv recv_for(PtyReadEvent& out, std::chrono::nanoseconds limit);
    void close_sender();
    void close_receiver();

private:
    std::size_t capacity_;
    std::mutex m_;
    std::condition_variable not_empty_, not_full_;
    std::deque<PtyReadEvent> items_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

// Ends of the queue that close their side when dropped.
class QueueSender {
public:
    explicit QueueSender(std::shared_ptr<ReadQueue> q) : q_(std::move(q)) {}
    QueueSender(QueueSender&&) = default;
    QueueSender& operator=(QueueSender&&) = default;
    ~QueueSender() {
        if (q_) q_->close_sender();
    }
    bool send(PtyReadEvent item) { return q_->send(std::move(item)); }

private:
    std::shared_ptr<ReadQueue> q_;
};

class QueueReceiver {
public:
    explicit QueueReceiver(std::shared_ptr<ReadQueue> q) : q_(std::move(q)) {}
    QueueReceiver(QueueReceiver&&) = default;
    QueueReceiver& operator=(QueueReceiver&&) = default;
    ~QueueReceiver() {
        if (q_) q_->close_receiver();
    }
    ReadQueue& queue() { return *q_; }
    // An End or Error taken while a batch was gathered, handed out by the next gathering.
    std::optional<PtyReadEvent> holdover;

private:
    std::shared_ptr<ReadQueue> q_;
};

// Gathers one batch into `batch`: its length, 0 at the end of the output, or the read error.
struct Batch {
    std::size_t bytes = 0;
    int error = 0;
};
Batch pty_collect_batch(QueueReceiver& rx, std::string& batch);

void pty_pump_thread(std::unique_ptr<platform::PtyReader> reader, QueueSender tx);

struct ReaderState {
    QueueReceiver rx;
    std::shared_ptr<SessionOutput> out;
    std::shared_ptr<FlowGate> gate;
    SharedWriter writer;
    std::optional<StartupCommand> startup;
};
void pty_reader_thread(ReaderState state);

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
