// Async locks, semaphore, single-value watch and cancellation tokens for tasks on the runtime. Waiting is
// cancellable, so they can take part in time limits and races.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime.hpp"

namespace orv::rt {

namespace detail {

// A queue of suspended tasks. Each waiter is woken at most once, either by `wake_one`/`wake_all` (with no
// error) or by its own cancellation (with operation_aborted), whichever comes first.
class WaitQueue {
public:
    struct Entry {
        std::atomic<bool> done{false};
        std::move_only_function<void(boost::system::error_code)> complete;
    };

    // Suspends the caller, who holds `lock` (the owner's mutex) and gets it back released and empty; gives
    // operation_aborted when cancelled.
    template <typename Lock>
    Task<boost::system::error_code> wait(Lock& lock) {
        auto entry = std::make_shared<Entry>();
        // The caller's lock stays held until the waiter can be woken, so no wake-up is lost.
        auto token = asio::as_tuple(asio::use_awaitable);
        // The initiation is a named local: GCC 12 destroys a capturing lambda written inside a co_await
        // expression twice.
        auto init = [entry, this, &lock](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto ex = asio::get_associated_executor(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            std::weak_ptr<Entry> weak = entry;
            entry->complete = [h, ex](boost::system::error_code ec) mutable {
                asio::post(ex, [h, ec]() mutable { std::move (*h)(ec); });
            };
            if (slot.is_connected()) {
                std::weak_ptr<int> queue_alive = alive_;
                slot.assign([weak, queue_alive, this](asio::cancellation_type) {
                    if (auto e = weak.lock(); e && !e->done.exchange(true)) {
                        if (queue_alive.lock()) remove(e);
                        e->complete(asio::error::operation_aborted);
                    }
                });
            }
            entries_.push_back(entry);
            // Let go of the lock object before the mutex: once the mutex is free the waiter may resume on
            // another thread and end the lock's scope, so the object must not be touched after the unlock.
            auto* m = lock.release();
            m->unlock();
        };
        auto [ec] =
            co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(init), token);
        co_return ec;
    }

    // Wakes the oldest waiter; false when none was waiting. Call with the owner's lock held.
    bool wake_one() {
        while (!entries_.empty()) {
            auto e = entries_.front();
            entries_.pop_front();
            if (!e->done.exchange(true)) {
                e->complete(boost::system::error_code{});
                return true;
            }
        }
        return false;
    }

    void wake_all() {
        while (wake_one()) {}
    }

    bool empty() const { return entries_.empty(); }
    void set_guard(std::mutex* m) { guard_ = m; }

private:
    void remove(const std::shared_ptr<Entry>& e) {
        std::lock_guard l(*guard_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (*it == e) {
                entries_.erase(it);
                return;
            }
    }

    std::deque<std::shared_ptr<Entry>> entries_;
    std::mutex* guard_ = nullptr;
    // Expires with the queue, so a late cancellation does not reach into a queue that is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace detail

// Counting semaphore. Permits are handed to waiters in arrival order.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : permits_(permits) { waiters_.set_guard(&m_); }

    bool try_acquire();
    // Waits for a permit; false when the wait was cancelled.
    Task<bool> acquire();
    void release();
    std::size_t available() const;

private:
    mutable std::mutex m_;
    std::size_t permits_;
    detail::WaitQueue waiters_;
};

// Gives back, when the scope ends, a permit taken with `try_acquire`.
class SemaphorePermit {
public:
    explicit SemaphorePermit(Semaphore& s) : s_(s) {}
    ~SemaphorePermit() { s_.release(); }
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;

private:
    Semaphore& s_;
};

// Mutual exclusion for tasks that hold the lock across awaits.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->sem_.release();
        }
        explicit operator bool() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    // An empty guard means the wait was cancelled.
    Task<Guard> lock();
    std::optional<Guard> try_lock();

private:
    Semaphore sem_{1};
};

// Reader-writer lock for tasks: many readers or one writer; a waiting writer stops new readers.
class AsyncRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard() = default;
        explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
        ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& o) noexcept {
            if (this != &o) {
                if (l_) l_->unlock_shared();
                l_ = std::exchange(o.l_, nullptr);
            }
            return *this;
        }
        ~ReadGuard() {
            if (l_) l_->unlock_shared();
        }
        explicit operator bool() const { return l_ != nullptr; }

    private:
        AsyncRwLock* l_ = nullptr;
    };
    class WriteGuard {
    public:
        WriteGuard() = default;
        explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
        WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&& o) noexcept {
            if (this != &o) {
                if (l_) l_->unlock();
                l_ = std::exchange(o.l_, nullptr);
            }
            return *this;
        }
        ~WriteGuard() {
            if (l_) l_->unlock();
        }
        explicit operator bool() const { return l_ != nullptr; }

    private:
        AsyncRwLock* l_ = nullptr;
    };

    AsyncRwLock() {
        readers_q_.set_guard(&m_);
        writers_q_.set_guard(&m_);
    }
    Task<ReadGuard> read();
    Task<WriteGuard> write();

private:
    void unlock_shared();
    void unlock();

    std::mutex m_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::size_t writers_waiting_ = 0;
    detail::WaitQueue readers_q_;
    detail::WaitQueue writers_q_;
};

// One value that changes over time; tasks can wait for the next change.
template <typename T>
class Watch {
public:
    explicit Watch(T initial) : s_(std::make_shared<State>(std::move(initial))) {}

    T get() const {
        std::lock_guard l(s_->m);
        return s_->value;
    }
    std::uint64_t version() const {
        std::lock_guard l(s_->m);
        return s_->version;
    }
    void set(T v) {
        std::lock_guard l(s_->m);
        s_->value = std::move(v);
        ++s_->version;
        s_->waiters.wake_all();
    }
    // Waits until the version differs from `seen`; returns the value then, or empty when cancelled. The
    // waiter keeps the state alive, so the watch may go away while an abandoned wait still runs.
    Task<std::optional<T>> changed(std::uint64_t seen) {
        auto s = s_;
        for (;;) {
            std::unique_lock l(s->m);
            if (s->version != seen) co_return s->value;
            auto ec = co_await s->waiters.wait(l);
            if (ec) co_return std::nullopt;
        }
    }

private:
    struct State {
        explicit State(T initial) : value(std::move(initial)) { waiters.set_guard(&m); }
        std::mutex m;
        T value;
        std::uint64_t version = 0;
        detail::WaitQueue waiters;
    };
    std::shared_ptr<State> s_;
};

// Cancellation that spreads from a token to the children made from it.
class CancelToken {
public:
    CancelToken();
    CancelToken child() const;
    void cancel() const;
    bool is_cancelled() const;
    // Completes once the token is cancelled (at once if it already is).
    Task<void> cancelled() const;

private:
    struct State;

public:
    // Runs `fn` once when the token is cancelled (at once, on this thread, if it already is), unless the
    // registration is dropped first. `fn` runs on the cancelling thread and must not block.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&&) = delete;
        ~Registration();

    private:
        friend class CancelToken;
        std::weak_ptr<State> s_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

private:
    explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

// Awaits `task` run on a strand of its own until it ends or `token` is cancelled (at once when it already is),
// whichever comes first: the cancellation ends the wait the task is in, and the task ends by the exception the
// cancelled wait throws. Empty (false for a task without a value) when it ended so after the cancellation.
// The cancellation is emitted on the task's strand, so it never lands while the task runs on another thread,
// and nothing races the task: unlike `token.cancelled() || task`, a task that ends by itself hands its result
// on without another branch to cancel and wait for.
template <typename T>
Task<Timed<T>> until_cancelled(CancelToken token, Task<T> task) {
    auto link = std::make_shared<detail::StrandLink>(co_await asio::this_coro::executor);
    // Registered from the strand, once the task's cancellation slot is connected: an emission posted before
    // that could reach the slot while it is being connected on the calling thread.
    auto body = [](Task<T> t, CancelToken tok, std::weak_ptr<detail::StrandLink> weak) -> Task<Timed<T>> {
        auto registration = tok.on_cancel([weak] {
            auto l = weak.lock();
            if (!l) return;
            asio::post(l->strand, [l] {
                if (!l->finished) l->signal.emit(asio::cancellation_type::terminal);
            });
        });
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                co_return true;
            } else {
                co_return Timed<T>(co_await std::move(t));
            }
        } catch (...) {
            if (!tok.is_cancelled()) throw;
        }
        co_return Timed<T>{};
    };
    auto op = body(std::move(task), std::move(token), link);
    // The initiation is a named local: GCC 12 destroys a capturing lambda written inside a co_await
    // expression twice.
    auto init = [link, op = std::move(op)](auto handler) mutable {
        detail::start_on_strand<Timed<T>>(link, std::move(op), std::move(handler));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Timed<T>)>(
        std::move(init), asio::use_awaitable);
}

}  // namespace orv::rt
