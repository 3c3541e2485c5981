// The one multi-threaded async runtime every service runs on, its one-thread loop for servers of short steps,
// its pool for blocking work, its small pool for key derivations, and the small helpers around it: spawn, block_on (for
// threads outside the runtime), time limits and sleeps.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/derivation_pool.hpp"

namespace orv::rt {

namespace asio = boost::asio;
template <typename T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;

class Runtime {
public:
    Runtime(unsigned workers, unsigned blocking_threads, unsigned derivation_threads = kDerivationThreads);
    // How many key derivations run at once: each takes a core for its whole run.
    static constexpr unsigned kDerivationThreads = 3;
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide runtime, created on first use.
    static Runtime& global();

    Executor executor() { return io_.get_executor(); }
    // The executor of the runtime's one-thread loop, for a server whose every step is short: its sockets,
    // timers and tasks all run on that thread, so a request goes from read to reply without waking another
    // thread (each hand-over between the pool's workers wakes a sleeping one). Nothing that blocks runs there.
    Executor loop_executor() { return loop_.get_executor(); }
    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking_pool() { return blocking_; }
    // A few threads for the passphrase derivations of private keys, which may each take up to about a minute
    // of one core (and up to half of the machine's memory in all): they wait their turn here and never hold the
    // blocking pool that the store, the vault and transfers use.
    DerivationPool& derivation_pool() { return derivations_; }
    // True on one of this runtime's worker threads or on its loop's thread.
    bool on_worker() const;
    void shutdown();
    // As `shutdown`, waiting at most `limit` for the workers and the blocking pool's running work to end.
    // False when they were still busy at the limit (they are then left to the process's end).
    bool shutdown_within(Duration limit);

private:
    void stop_loops();
    // Joins every thread of the runtime but `me`.
    void join_threads(std::thread::id me);

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    // One thread runs it: handlers posted from that thread stay in its own queue.
    asio::io_context loop_{1};
    asio::executor_work_guard<asio::io_context::executor_type> loop_guard_;
    asio::thread_pool blocking_;
    DerivationPool derivations_;
    std::vector<std::thread> workers_;
    std::thread loop_thread_;
    bool stopped_ = false;
};

inline Executor executor() { return Runtime::global().executor(); }
inline Executor loop_executor() { return Runtime::global().loop_executor(); }

// At the program's exit, before its global teardown (the TLS library's tables, static objects): no task
// resumes after this, and the work running on the blocking pool is waited for up to `limit`. False when it
// was still running at the limit: the caller must then end the process without that teardown.
bool end_for_exit(Duration limit);

// Starts a task that nobody awaits. An exception escaping it ends nothing but the task.
template <typename T>
void spawn(Task<T> task, Executor ex = executor()) {
    asio::co_spawn(ex, std::move(task), asio::detached);
}

// Blocks the calling thread (never a runtime worker) until the task has finished.
template <typename T>
T block_on(Task<T> task, Executor ex = executor()) {
    return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result.
template <typename F, typename R = std::invoke_result_t<F>>
Task<R> spawn_blocking(F f) {
    auto& pool = Runtime::global().blocking_pool();
    // The initiation is a named local: GCC 12 destroys a capturing lambda written inside a co_await
    // expression twice.
    if constexpr (std::is_void_v<R>) {
        auto init = [&pool, f = std::move(f)](auto handler) mutable {
            asio::post(pool, [f = std::move(f), handler = std::move(handler)]() mutable {
                f();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, std::move(handler));
            });
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init), asio::use_awaitable);
    } else {
        auto slot = std::make_shared<std::optional<R>>();
        auto init = [&pool, slot, f = std::move(f)](auto handler) mutable {
            asio::post(pool, [slot, f = std::move(f), handler = std::move(handler)]() mutable {
                slot->emplace(f());
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, std::move(handler));
            });
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(init), asio::use_awaitable);
        co_return std::move(**slot);
    }
}

Task<void> sleep(Duration d);

namespace detail {
// Ties a task run on a strand of its own to the caller that awaits it. The caller's cancellation is carried
// onto the strand through a signal that lives as long as either side holds it, and reaches the task only
// while it still runs.
struct StrandLink {
    explicit StrandLink(const Executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
    bool finished = false;  // read and written on the strand only
};

template <typename T, typename Handler>
void start_on_strand(std::shared_ptr<StrandLink> link, Task<T> op, Handler handler) {
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected())
        outer.assign([link](asio::cancellation_type type) {
            asio::post(link->strand, [link, type] {
                if (!link->finished) link->signal.emit(type);
            });
        });
    auto resume_ex = asio::get_associated_executor(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(link->strand, std::move(op),
                       asio::bind_cancellation_slot(link->signal.slot(), [link, h, resume_ex](std::exception_ptr e) {
                           link->finished = true;
                           asio::post(resume_ex, [h, e]() mutable { std::move (*h)(e); });
                       }));
    } else {
        asio::co_spawn(link->strand, std::move(op),
                       asio::bind_cancellation_slot(
                           link->signal.slot(), [link, h, resume_ex](std::exception_ptr e, T value) mutable {
                               link->finished = true;
                               auto v = std::make_shared<T>(std::move(value));
                               asio::post(resume_ex, [h, e, v]() mutable { std::move (*h)(e, std::move(*v)); });
                           }));
    }
}
}  // namespace detail

// Awaits a race or a join of tasks (`a || b`, `a && b`) with all of its branches on one strand of their own.
// The branch that settles a race cancels the others from its own thread, and a cancellation must never land
// while the branch it is meant for runs on another of the pool's threads: the two would both rework that
// branch's pending wait, and one of them frees what the other is using.
// The strand is one of `ex`'s; without `ex`, of the caller's executor.
template <typename T>
Task<T> on_strand(Executor ex, Task<T> op) {
    auto link = std::make_shared<detail::StrandLink>(ex);
    // The initiation is a named local: GCC 12 destroys a capturing lambda written inside a co_await
    // expression twice.
    auto init = [link, op = std::move(op)](auto handler) mutable {
        detail::start_on_strand<T>(link, std::move(op), std::move(handler));
    };
    if constexpr (std::is_void_v<T>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(init),
                                                                                               asio::use_awaitable);
    } else {
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
            std::move(init), asio::use_awaitable);
    }
}

template <typename T>
Task<T> on_strand(Task<T> op) {
    co_return co_await on_strand(co_await asio::this_coro::executor, std::move(op));
}

namespace detail {
template <typename T>
struct TimedState {
    explicit TimedState(const Executor& ex) : strand(asio::make_strand(ex)), done(ex, 1), cancelled(ex, 1) {}
    asio::strand<Executor> strand;
    // Sent from the task's strand and received on the caller's executor: it must be the thread-safe kind.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    // Sent once the cancellation has been emitted on the task's strand.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> cancelled;
    asio::cancellation_signal cancel;
    std::optional<T> value;
};
struct Unit {};
}  // namespace detail

// What a task under a time limit gives: its value, or empty when the limit passed first (or the task threw);
// for a task without a value, whether it finished.
template <typename T>
using Timed = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {
// `with_timeout` and `with_deadline`: whether the caller's own cancellation reaches the task too.
template <typename T>
Task<Timed<T>> run_timed(Duration limit, Task<T> task, bool ends_with_caller) {
    using namespace asio::experimental::awaitable_operators;
    using Stored = std::conditional_t<std::is_void_v<T>, detail::Unit, T>;
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<detail::TimedState<Stored>>(ex);
    auto body = [](Task<T> t, std::shared_ptr<detail::TimedState<Stored>> s) -> Task<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            s->value.emplace();
        } else {
            s->value.emplace(co_await std::move(t));
        }
    };
    asio::co_spawn(st->strand, body(std::move(task), st),
                   asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr) {
                       st->done.try_send(boost::system::error_code{});
                   }));
    asio::steady_timer timer(ex, limit);
    auto which = co_await on_strand(st->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                    timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // A wait that ended with an error ended without its event: the caller was cancelled.
    const bool aborted = static_cast<bool>(std::get<0>(which.index() == 0 ? std::get<0>(which) : std::get<1>(which)));
    if (aborted && ends_with_caller) {
        asio::post(st->strand, [st] { st->cancel.emit(asio::cancellation_type::terminal); });
        co_return Timed<T>{};
    }
    if (which.index() == 1) {
        // Going on before the cancellation lands would let the task take what it waits for (a lock freed
        // right after, say) and run on past its limit.
        asio::post(st->strand, [st] {
            st->cancel.emit(asio::cancellation_type::terminal);
            st->cancelled.try_send(boost::system::error_code{});
        });
        co_await st->cancelled.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return Timed<T>{};
    }
    if constexpr (std::is_void_v<T>) {
        co_return st->value.has_value();
    } else {
        co_return std::move(st->value);
    }
}
}  // namespace detail

// Runs the task under a time limit. When the limit passes first, the task is cancelled at the point where it
// waits and nobody waits for it any more; the caller goes on once that cancellation has landed. A cancellation
// of the caller leaves the task running to its end, unobserved.
template <typename T>
Task<Timed<T>> with_timeout(Duration limit, Task<T> task) {
    co_return co_await detail::run_timed(limit, std::move(task), false);
}

// As `with_timeout`, and a cancellation of the caller cancels the task too, at the point where it waits,
// without waiting for it to end: for work of no use once its caller has gone, such as a dial whose client
// has left.
template <typename T>
Task<Timed<T>> with_deadline(Duration limit, Task<T> task) {
    co_return co_await detail::run_timed(limit, std::move(task), true);
}

}  // namespace orv::rt
