/*
 * Passes queue items from any number of senders to one receiver through a bounded first-in,
 * first-out channel. Sender and receiver handles share ownership of the channel, and one mutex
 * guards its items, sender count and open flag. Either end can finish first: once the last sender
 * is gone the receiver drains what is left and then gets nothing, while a departing receiver
 * discards the queued items and makes later sends fail.
 */
#include "filelog/line_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace filelog {

class LineChannel {
public:
    explicit LineChannel(std::size_t capacity) : capacity_(capacity) {}

    LineSender::TrySend try_send(QueueItem&& item) {
        {
            std::lock_guard l(m_);
            if (!receiver_open_) return LineSender::TrySend::Closed;
            if (items_.size() >= capacity_) return LineSender::TrySend::Full;
            items_.push_back(std::move(item));
        }
        // Notified after the lock is released, so the woken receiver need not wait for the mutex
        // again.
        has_items_.notify_one();
        return LineSender::TrySend::Sent;
    }

    bool send(QueueItem&& item) {
        {
            std::unique_lock l(m_);
            // The wait must also end when the receiver closes, or a sender facing a full queue
            // would block forever.
            has_room_.wait(l, [&] { return !receiver_open_ || items_.size() < capacity_; });
            if (!receiver_open_) return false;
            items_.push_back(std::move(item));
        }
        has_items_.notify_one();
        return true;
    }

    std::optional<QueueItem> recv(bool wait) {
        std::unique_lock l(m_);
        if (wait) has_items_.wait(l, [&] { return !items_.empty() || senders_ == 0; });
        // Items are checked before the sender count matters, so lines queued by a sender that has
        // since gone are still delivered. After a wait, an empty result means the end; without
        // one, it only means nothing is queued now.
        if (items_.empty()) return std::nullopt;
        QueueItem item = std::move(items_.front());
        items_.pop_front();
        l.unlock();
        has_room_.notify_one();
        return item;
    }

    void close_receiver() {
        // Declared outside the locked block so that the discarded items are destroyed after the
        // mutex is released.
        std::deque<QueueItem> dropped;
        {
            std::lock_guard l(m_);
            receiver_open_ = false;
            dropped.swap(items_);
        }
        has_room_.notify_all();
    }

    bool wait_receiver_gone(std::chrono::milliseconds timeout) {
        std::unique_lock l(m_);
        // Gives the state of the condition at the end, so it is true at once if the receiver has
        // already closed and false on timeout.
        return has_room_.wait_for(l, timeout, [&] { return !receiver_open_; });
    }

    void add_sender() {
        std::lock_guard l(m_);
        ++senders_;
    }

    void drop_sender() {
        {
            std::lock_guard l(m_);
            --senders_;
        }
        // A receiver waiting on an empty queue has to recheck the count, or it would never learn
        // that the last sender went.
        has_items_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable has_items_;
    std::condition_variable has_room_;  // also signalled when the receiver goes
    std::deque<QueueItem> items_;
    std::size_t capacity_;
    std::size_t senders_ = 0;
    bool receiver_open_ = true;
};

LineSender::LineSender(std::shared_ptr<LineChannel> channel) : channel_(std::move(channel)) {
    if (channel_) channel_->add_sender();
}

LineSender::LineSender(const LineSender& other) : LineSender(other.channel_) {}

// The count stays as it is: the handle changes owner, and the emptied source skips `drop_sender`
// in its destructor.
LineSender::LineSender(LineSender&& other) noexcept : channel_(std::move(other.channel_)) {}

// The parameter leaves with the old channel, and its destructor drops that sender.
LineSender& LineSender::operator=(LineSender other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
}

LineSender::~LineSender() {
    if (channel_) channel_->drop_sender();
}

LineSender::TrySend LineSender::try_send(QueueItem item) {
    if (!channel_) return TrySend::Closed;
    return channel_->try_send(std::move(item));
}

bool LineSender::send(QueueItem item) { return channel_ && channel_->send(std::move(item)); }

bool LineSender::wait_receiver_gone(std::chrono::milliseconds timeout) const {
    return !channel_ || channel_->wait_receiver_gone(timeout);
}

LineReceiver::LineReceiver(std::shared_ptr<LineChannel> channel) : channel_(std::move(channel)) {}

LineReceiver& LineReceiver::operator=(LineReceiver&& other) noexcept {
    if (this != &other) {
        if (channel_) channel_->close_receiver();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

LineReceiver::~LineReceiver() {
    if (channel_) channel_->close_receiver();
}

std::optional<QueueItem> LineReceiver::recv() {
    if (!channel_) return std::nullopt;
    return channel_->recv(true);
}

std::optional<QueueItem> LineReceiver::try_recv() {
    if (!channel_) return std::nullopt;
    return channel_->recv(false);
}

std::pair<LineSender, LineReceiver> make_queue(std::size_t capacity) {
    auto channel = std::make_shared<LineChannel>(capacity);
    // The sender is built first and counted at once; a count of zero would read as the end of the
    // queue in `recv`.
    return {LineSender(channel), LineReceiver(channel)};
}

}  // namespace filelog
