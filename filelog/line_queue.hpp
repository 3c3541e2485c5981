// The bounded multi-producer queue between the callers that log and the one writer thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace filelog {

struct StopMessage {};
using QueueItem = std::variant<std::string, StopMessage>;

class LineChannel;

class LineSender {
public:
    enum class TrySend { Sent, Full, Closed };

    LineSender() = default;
    explicit LineSender(std::shared_ptr<LineChannel> channel);
    LineSender(const LineSender& other);
    LineSender(LineSender&& other) noexcept;
    LineSender& operator=(LineSender other) noexcept;
    ~LineSender();

    // Never waits.
    TrySend try_send(QueueItem item);
    // Waits while the queue is full; false (at once) when the receiver is gone.
    bool send(QueueItem item);
    // True once the receiver is gone, waiting at most `timeout`.
    bool wait_receiver_gone(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<LineChannel> channel_;
};

class LineReceiver {
public:
    explicit LineReceiver(std::shared_ptr<LineChannel> channel);
    LineReceiver(LineReceiver&&) noexcept = default;
    LineReceiver& operator=(LineReceiver&&) noexcept;
    LineReceiver(const LineReceiver&) = delete;
    LineReceiver& operator=(const LineReceiver&) = delete;
    // Closes the queue: senders fail from then on and waiting items are dropped.
    ~LineReceiver();

    // Waits for the next item; empty once every sender is gone and nothing is left.
    std::optional<QueueItem> recv();
    std::optional<QueueItem> try_recv();

private:
    std::shared_ptr<LineChannel> channel_;
};

std::pair<LineSender, LineReceiver> make_queue(std::size_t capacity);

}  // namespace filelog
