#include "services/terminal/terminal_flow.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>

#include "filelog/log.hpp"

namespace orv {

namespace asio = boost::asio;

struct FlowGate::AsyncWaiter {
    explicit AsyncWaiter(const rt::Executor& ex) : woken(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> woken;
};

void FlowGate::set_paused(bool paused) {
    paused_.store(paused);
    if (paused) return;
    // The flag is stored before the mutex is taken: a waiter that checks it under the mutex cannot miss this.
    std::lock_guard l(m_);
    cv_.notify_all();
    for (auto& w : async_waiters_) w->woken.try_send(boost::system::error_code{});
    async_waiters_.clear();
    if (resume_hook_) resume_hook_();
}

void FlowGate::set_resume_hook(std::function<void()> hook) {
    std::lock_guard l(m_);
    resume_hook_ = std::move(hook);
}

bool FlowGate::wait_while_paused() {
    if (!paused_.load()) return false;
    std::unique_lock l(m_);
    bool resumed = cv_.wait_for(l, safety_, [&] { return !paused_.load(); });
    return !resumed;
}

rt::Task<bool> FlowGate::wait_resumed_until(std::chrono::steady_clock::time_point deadline) {
    if (!paused_.load()) co_return false;
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<AsyncWaiter>(ex);
    {
        std::lock_guard l(m_);
        async_waiters_.push_back(waiter);
    }
    auto forget = [this, waiter] {
        std::lock_guard l(m_);
        std::erase(async_waiters_, waiter);
    };
    // Registered before this second look, so a resume from here on wakes the waiter.
    bool still_paused = paused_.load();
    if (!still_paused) {
        forget();
        co_return false;
    }
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(ex, deadline);
    auto which = co_await rt::on_strand(waiter->woken.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    forget();
    bool timed_out = which.index() == 1 && paused_.load();
    co_return timed_out;
}

std::shared_ptr<FlowGate> TerminalFlow::register_session(const std::string& session_id) {
    auto gate = std::make_shared<FlowGate>(safety_);
    std::shared_ptr<FlowGate> old;
    {
        std::lock_guard l(m_);
        auto& slot = sessions_[session_id];
        old = std::exchange(slot, gate);
    }
    if (old) {
        gate->set_paused(old->paused());
        old->set_paused(false);
    }
    return gate;
}

void TerminalFlow::unregister(const std::string& session_id, const std::shared_ptr<FlowGate>& gate) {
    std::shared_ptr<FlowGate> removed;
    {
        std::lock_guard l(m_);
        auto it = sessions_.find(session_id);
        if (it != sessions_.end() && it->second == gate) {
            removed = std::move(it->second);
            sessions_.erase(it);
        }
    }
    if (gate) gate->set_paused(false);
}

void TerminalFlow::set_paused(const std::string& session_id, bool paused) {
    std::shared_ptr<FlowGate> gate;
    {
        std::lock_guard l(m_);
        auto it = sessions_.find(session_id);
        if (it != sessions_.end()) gate = it->second;
    }
    if (!gate) {
        log::debug("[TerminalFlow] set_paused for unknown session paused:{} session_id:{}", paused, session_id);
        return;
    }
    if (gate->paused() != paused) log::debug("[TerminalFlow] session flow paused:{} session_id:{}", paused, session_id);
    gate->set_paused(paused);
}

std::size_t TerminalFlow::resume_all() {
    std::vector<std::shared_ptr<FlowGate>> gates;
    {
        std::lock_guard l(m_);
        gates.reserve(sessions_.size());
        for (const auto& [_, g] : sessions_) gates.push_back(g);
    }
    std::size_t count = 0;
    for (const auto& g : gates)
        if (g->paused()) {
            ++count;
            g->set_paused(false);
        }
    if (count > 0) log::info("[TerminalFlow] resumed all sessions count:{}", count);
    return count;
}

std::size_t TerminalFlow::size() const {
    std::lock_guard l(m_);
    return sessions_.size();
}

std::shared_ptr<FlowGate> flow_register(const std::shared_ptr<TerminalFlow>& flow, const std::string& session_id) {
    if (!flow) return std::make_shared<FlowGate>();
    return flow->register_session(session_id);
}

void flow_unregister(const std::shared_ptr<TerminalFlow>& flow, const std::string& session_id,
                     const std::shared_ptr<FlowGate>& gate) {
    if (!flow) {
        if (gate) gate->set_paused(false);
        return;
    }
    flow->unregister(session_id, gate);
}

}  // namespace orv
