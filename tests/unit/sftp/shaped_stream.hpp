// A byte stream that moves at most a given number of bytes a second each way, as a slow link does. Writes are
// taken at once into the link's queue, as a socket's buffers take them, and reach the peer at the rate; the
// peer's bytes are read at the rate. It records the most bytes that ever waited in the queue.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "core/runtime.hpp"
#include "services/sftp/sftp_stream.hpp"

namespace orv::testing {

class ShapedStream : public ByteStream, public std::enable_shared_from_this<ShapedStream> {
public:
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<ShapedStream> make(std::shared_ptr<ByteStream> inner, double bytes_per_second) {
        auto s = std::shared_ptr<ShapedStream>(new ShapedStream(std::move(inner), bytes_per_second));
        rt::spawn(pump(s), s->inner_->executor());
        return s;
    }
    ~ShapedStream() override { close(); }

    rt::Executor executor() override { return inner_->executor(); }

    rt::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        auto n = co_await inner_->read_some(buf.first(std::min(buf.size(), kSlice)));
        if (n && *n > 0) co_await pace(down_free_, *n);
        co_return n;
    }

    rt::Task<Status> write_all(std::vector<std::vector<std::uint8_t>> parts) override {
        {
            std::lock_guard l(m_);
            if (closed_) co_return fail("closed");
            for (auto& p : parts) {
                queued_ += p.size();
                queue_.push_back(std::move(p));
            }
            most_queued_ = std::max(most_queued_, queued_);
        }
        wake_.try_send(boost::system::error_code{});
        co_return Status{};
    }

    void close() override {
        {
            std::lock_guard l(m_);
            if (closed_) return;
            closed_ = true;
        }
        wake_.close();
        inner_->close();
    }

    // The most bytes that waited in the link at once, and those waiting now.
    std::size_t most_queued() const {
        std::lock_guard l(m_);
        return most_queued_;
    }
    std::size_t queued() const {
        std::lock_guard l(m_);
        return queued_;
    }

private:
    static constexpr std::size_t kSlice = 4096;

    ShapedStream(std::shared_ptr<ByteStream> inner, double rate)
        : inner_(std::move(inner)), rate_(rate), wake_(inner_->executor(), 1) {}

    // Waits until the link has carried `n` more bytes after those before them.
    rt::Task<void> pace(Clock::time_point& free_at, std::size_t n) {
        free_at = std::max(free_at, Clock::now()) +
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / rate_));
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, free_at);
        co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

    // Moves the queue to the peer a slice at a time.
    static rt::Task<void> pump(std::shared_ptr<ShapedStream> self) {
        for (;;) {
            std::vector<std::uint8_t> slice;
            std::size_t n = 0;
            {
                std::lock_guard l(self->m_);
                if (self->closed_) co_return;
                if (!self->queue_.empty()) {
                    auto& front = self->queue_.front();
                    n = std::min(kSlice, front.size());
                    slice.assign(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
                    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
                    if (front.empty()) self->queue_.pop_front();
                }
            }
            if (slice.empty()) {
                auto [ec] = co_await self->wake_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
                if (ec) co_return;
                continue;
            }
            co_await self->pace(self->up_free_, slice.size());
            std::vector<std::vector<std::uint8_t>> parts;
            parts.push_back(std::move(slice));
            auto sent = co_await self->inner_->write_all(std::move(parts));
            std::lock_guard l(self->m_);
            self->queued_ -= n;
            if (!sent) co_return;
        }
    }

    std::shared_ptr<ByteStream> inner_;
    double rate_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
    mutable std::mutex m_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::size_t queued_ = 0, most_queued_ = 0;
    bool closed_ = false;
    Clock::time_point up_free_{}, down_free_{};
};

}  // namespace orv::testing
