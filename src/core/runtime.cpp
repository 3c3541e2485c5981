#include "core/runtime.hpp"

#include <algorithm>

namespace orv::rt {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::global() {
    // Lives until the process ends: tasks may still hold its executor during static destruction.
    static Runtime* rt = new Runtime(std::max(2u, std::thread::hardware_concurrency()), 32);
    return *rt;
}

bool Runtime::on_worker() const {
    auto me = std::this_thread::get_id();
    return std::any_of(workers_.begin(), workers_.end(), [me](const std::thread& t) { return t.get_id() == me; });
}

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    guard_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    blocking_.stop();
    blocking_.join();
}

bool Runtime::shutdown_within(Duration limit) {
    if (stopped_) return true;
    stopped_ = true;
    guard_.reset();
    io_.stop();
    // Joined on a thread of its own, so that a task that never ends costs the limit and no more.
    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    const auto me = std::this_thread::get_id();
    std::thread([this, joined, me] {
        for (auto& t : workers_)
            if (t.joinable() && t.get_id() != me) t.join();
        blocking_.stop();
        blocking_.join();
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
