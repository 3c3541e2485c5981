// The helper's one stop signal: cancelled once, from any thread; every handle sees the same token.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace ottun {

class StopToken {
public:
    StopToken();

    // Idempotent; runs the registered callbacks once, on the cancelling thread.
    void cancel() const;
    bool cancelled() const;
    // Runs `callback` once the token is cancelled (at once when it already is, then 0 is returned). Callbacks
    // must be short. The id returned lets `forget` drop a callback that is no longer wanted.
    std::uint64_t on_cancel(std::function<void()> callback) const;
    void forget(std::uint64_t id) const;
    // Blocks the calling thread until the token is cancelled or `limit` passed; true when cancelled.
    bool wait_for(std::chrono::milliseconds limit) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Completes once the token is cancelled. (Free functions taking the handle by value: the coroutine frame keeps
// its own copy.)
boost::asio::awaitable<void> wait_stopped(StopToken token);
// Completes after `delay`, or earlier when the token is cancelled; true when cancelled (checked first).
boost::asio::awaitable<bool> sleep_or_stopped(StopToken token, std::chrono::milliseconds delay);

}  // namespace ottun
