#include "stop_token.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace ottun {

namespace asio = boost::asio;

struct StopToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t next_id = 1;
};

StopToken::StopToken() : state_(std::make_shared<State>()) {}

void StopToken::cancel() const {
    std::map<std::uint64_t, std::function<void()>> run;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled.exchange(true)) return;
        run.swap(state_->callbacks);
    }
    state_->cv.notify_all();
    for (auto& [id, callback] : run) callback();
}

bool StopToken::cancelled() const { return state_->cancelled.load(); }

std::uint64_t StopToken::on_cancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load()) {
            auto id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(callback));
            return id;
        }
    }
    callback();
    return 0;
}

void StopToken::forget(std::uint64_t id) const {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id);
}

bool StopToken::wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return state_->cancelled.load(); });
}

asio::awaitable<bool> sleep_or_stopped(StopToken token, std::chrono::milliseconds delay) {
    if (token.cancelled()) co_return true;
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, delay);
    auto wake = [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
    auto id = token.on_cancel(std::move(wake));
    boost::system::error_code ec;
    auto completion = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer->async_wait(completion);
    token.forget(id);
    co_return token.cancelled();
}

asio::awaitable<void> wait_stopped(StopToken token) {
    for (;;) {
        bool stopped = co_await sleep_or_stopped(token, std::chrono::hours(24));
        if (stopped) co_return;
    }
}

}  // namespace ottun
