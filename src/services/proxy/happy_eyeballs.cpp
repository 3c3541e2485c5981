#include "services/proxy/happy_eyeballs.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

#include "core/io_error.hpp"
#include "core/sync.hpp"

namespace orv::happy_eyeballs {

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What the attempts of one race share; touched only on the race's strand.
struct RaceState {
    explicit RaceState(const rt::Executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    // One per attempt started, to end it once the race is over while it still runs.
    std::vector<rt::CancelToken> stops;
    std::vector<bool> done;
    std::optional<tcp::socket> winner;
    std::size_t running = 0;
    // An attempt failed since the last one started: the next starts at once.
    bool failed = false;
    bool over = false;
    AttemptFailure last;
    bool all_timed_out = true;
};

rt::Task<void> run_attempt(std::shared_ptr<RaceState> st, std::size_t index, Attempt attempt, tcp::endpoint to) {
    std::optional<Attempted> got;
    try {
        auto ended = co_await rt::until_cancelled(st->stops[index], attempt(to));
        if (ended) got = std::move(*ended);
    } catch (...) {}
    if (!got) got = std::unexpected(AttemptFailure{"connect cancelled", false});
    --st->running;
    st->done[index] = true;
    if (*got) {
        if (!st->over && !st->winner) st->winner.emplace(std::move(**got));
    } else {
        st->last = got->error();
        st->all_timed_out = st->all_timed_out && got->error().timed_out;
        st->failed = true;
    }
    st->wake.cancel();
}

// Waits until a connection won, no attempt runs any more, `until` has come, or (with `on_failure`) an attempt
// failed. False when the race itself was cancelled.
rt::Task<bool> wait_next(RaceState& st, Clock::time_point until, bool on_failure) {
    while (!st.winner && st.running > 0 && !(on_failure && st.failed) && Clock::now() < until) {
        st.wake.expires_at(until);
        (void)co_await st.wake.async_wait(asio::as_tuple(asio::use_awaitable));
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return false;
    }
    co_return true;
}

// Ends the attempts still running once the race is over, however it ends.
struct RaceEnd {
    std::shared_ptr<RaceState> st;
    ~RaceEnd() {
        st->over = true;
        for (std::size_t i = 0; i < st->stops.size(); ++i)
            if (!st->done[i]) st->stops[i].cancel();
        st->winner.reset();
    }
};

// In an optional: a task run on a strand must have a value that can be made empty.
rt::Task<std::optional<Attempted>> race_here(std::vector<tcp::endpoint> order, Attempt attempt,
                                             std::chrono::milliseconds delay, std::chrono::milliseconds whole) {
    const auto ex = co_await asio::this_coro::executor;
    const auto until = Clock::now() + whole;
    auto st = std::make_shared<RaceState>(ex);
    RaceEnd end{st};
    bool going = true;
    std::size_t started = 0;
    for (; started < order.size() && going && !st->winner && Clock::now() < until; ++started) {
        // At the most in flight, the next waits for one of them to fail.
        while (going && st->running >= kAttemptsAtOnce && !st->winner && Clock::now() < until) {
            st->failed = false;
            going = co_await wait_next(*st, until, true);
        }
        if (!going || st->winner || Clock::now() >= until) break;
        st->failed = false;
        ++st->running;
        st->stops.emplace_back();
        st->done.push_back(false);
        asio::co_spawn(ex, run_attempt(st, started, attempt, order[started]), asio::detached);
        if (started + 1 < order.size()) going = co_await wait_next(*st, std::min(until, Clock::now() + delay), true);
    }
    if (going) going = co_await wait_next(*st, until, false);
    if (!going) co_return std::unexpected(AttemptFailure{"connect cancelled", false});
    if (st->winner) {
        Attempted won(std::move(*st->winner));
        st->winner.reset();
        co_return won;
    }
    if (order.empty()) co_return std::unexpected(AttemptFailure{io_error_text(asio::error::host_not_found), false});
    if (st->running > 0 || started < order.size()) co_return std::unexpected(AttemptFailure{"timed out", true, true});
    co_return std::unexpected(AttemptFailure{st->last.text, st->all_timed_out});
}

}  // namespace

std::vector<tcp::endpoint> interleaved(const std::vector<tcp::endpoint>& addresses) {
    std::vector<tcp::endpoint> first_family, other;
    for (const auto& a : addresses)
        (a.address().is_v6() == addresses.front().address().is_v6() ? first_family : other).push_back(a);
    std::vector<tcp::endpoint> out;
    for (std::size_t i = 0; i < std::max(first_family.size(), other.size()); ++i) {
        if (i < first_family.size()) out.push_back(first_family[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

rt::Task<Attempted> race(std::vector<tcp::endpoint> order, Attempt attempt, std::chrono::milliseconds delay,
                         std::chrono::milliseconds whole) {
    // Every attempt and the race's own waits on one strand: an attempt's end and the race's cancellation of
    // the others never run at once.
    auto outcome = co_await rt::on_strand(race_here(std::move(order), std::move(attempt), delay, whole));
    if (!outcome) co_return std::unexpected(AttemptFailure{"connect cancelled", false});
    co_return std::move(*outcome);
}

rt::Task<Attempted> connect_within(tcp::endpoint to, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    asio::steady_timer timer(ex, limit);
    auto which = co_await (s.async_connect(to, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 1) co_return std::unexpected(AttemptFailure{"timed out", true});
    if (auto [ec] = std::get<0>(which); ec) co_return std::unexpected(AttemptFailure{io_error_text(ec), false});
    co_return Attempted(std::move(s));
}

}  // namespace orv::happy_eyeballs
