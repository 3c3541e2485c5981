#include "core/runtime.hpp"

#include <algorithm>

namespace orv::rt {

Runtime::Runtime(unsigned workers, unsigned blocking_threads, unsigned derivation_threads)
    : guard_(asio::make_work_guard(io_)),
      loop_guard_(asio::make_work_guard(loop_)),
      blocking_(blocking_threads),
      derivations_(derivation_threads, DerivationPool::machine_memory_limit_kib()) {
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
    loop_thread_ = std::thread([this] { loop_.run(); });
}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::global() {
    // Lives until the process ends: tasks may still hold its executor during static destruction.
    static Runtime* rt = new Runtime(std::max(2u, std::thread::hardware_concurrency()), 32);
    return *rt;
}

bool Runtime::on_worker() const {
    auto me = std::this_thread::get_id();
    return loop_thread_.get_id() == me ||
           std::any_of(workers_.begin(), workers_.end(), [me](const std::thread& t) { return t.get_id() == me; });
}

void Runtime::stop_loops() {
    stopped_ = true;
    guard_.reset();
    loop_guard_.reset();
    io_.stop();
    loop_.stop();
}

void Runtime::join_threads(std::thread::id me) {
    for (auto& t : workers_)
        if (t.joinable() && t.get_id() != me) t.join();
    if (loop_thread_.joinable() && loop_thread_.get_id() != me) loop_thread_.join();
    blocking_.stop();
    derivations_.stop();
    blocking_.join();
    derivations_.join();
}

void Runtime::shutdown() {
    if (stopped_) return;
    stop_loops();
    join_threads(std::this_thread::get_id());
}

bool Runtime::shutdown_within(Duration limit) {
    if (stopped_) return true;
    stop_loops();
    // Joined on a thread of its own, so that a task that never ends costs the limit and no more.
    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    const auto me = std::this_thread::get_id();
    std::thread([this, joined, me] {
        join_threads(me);
        joined->set_value();
    }).detach();
    return done.wait_for(limit) == std::future_status::ready;
}

bool end_for_exit(Duration limit) { return Runtime::global().shutdown_within(limit); }

Task<void> sleep(Duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace orv::rt
