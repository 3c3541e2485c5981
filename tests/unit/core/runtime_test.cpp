#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "core/sync.hpp"

using namespace std::chrono_literals;
namespace rt = orv::rt;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Runtime, TimeLimitAbandonsASlowTaskAndKeepsAFastOne) {
    auto slow = []() -> rt::Task<int> {
        co_await rt::sleep(5s);
        co_return 1;
    };
    auto fast = []() -> rt::Task<int> { co_return 7; };
    auto t0 = std::chrono::steady_clock::now();
    auto r = rt::block_on(rt::with_timeout(100ms, slow()));
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(rt::block_on(rt::with_timeout(1s, fast())), std::optional<int>(7));
}

TEST(Runtime, TimeLimitOnATaskWithoutValue) {
    auto quick = []() -> rt::Task<void> { co_return; };
    auto hangs = []() -> rt::Task<void> { co_await rt::sleep(10s); };
    EXPECT_TRUE(rt::block_on(rt::with_timeout(1s, quick())));
    EXPECT_FALSE(rt::block_on(rt::with_timeout(50ms, hangs())));
}

TEST(Runtime, BlockingWorkRunsOffTheRuntimeAndReturnsItsValue) {
    auto task = []() -> rt::Task<bool> {
        bool on_worker = co_await rt::spawn_blocking([] { return rt::Runtime::global().on_worker(); });
        co_return !on_worker && rt::Runtime::global().on_worker();
    };
    EXPECT_TRUE(rt::block_on(task()));
}

TEST(AsyncMutex, SerialisesHoldersAcrossAwaits) {
    rt::AsyncMutex m;
    std::atomic<int> inside{0}, worst{0};
    auto worker = [&]() -> rt::Task<void> {
        auto g = co_await m.lock();
        int now = ++inside;
        worst = std::max(worst.load(), now);
        co_await rt::sleep(5ms);
        --inside;
    };
    auto all = [&]() -> rt::Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        co_await (worker() && worker() && worker() && worker());
    };
    rt::block_on(all());
    EXPECT_EQ(worst.load(), 1);
}

TEST(AsyncMutex, ACancelledWaitLeavesTheLockUsable) {
    rt::AsyncMutex m;
    auto test = [&]() -> rt::Task<bool> {
        auto held = co_await m.lock();
        auto waiter = [&]() -> rt::Task<bool> { co_return static_cast<bool>(co_await m.lock()); };
        auto r = co_await rt::with_timeout(50ms, waiter());
        held.release();
        auto again = co_await rt::with_timeout(1s, m.lock());
        co_return !r.has_value() && again.has_value() && static_cast<bool>(*again);
    };
    EXPECT_TRUE(rt::block_on(test()));
}

// A lock freed the moment a timed-out wait for it is abandoned stays free: the wait is gone by the time the
// caller goes on, so it never takes the lock and runs on.
TEST(AsyncMutex, ALockFreedRightAfterATimedOutWaitNeverReachesTheAbandonedWaiter) {
    rt::AsyncMutex m;
    std::atomic<int> ran{0};
    auto round = [&]() -> rt::Task<bool> {
        auto held = co_await m.lock();
        auto waiter = [&]() -> rt::Task<void> {
            if (co_await m.lock()) ++ran;
        };
        auto r = co_await rt::with_timeout(1ms, waiter());
        held.release();
        auto free_now = m.try_lock();
        co_return !r && free_now.has_value();
    };
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(rt::block_on(round())) << "round " << i;
    EXPECT_EQ(ran.load(), 0);
}

TEST(Semaphore, TryAcquireRespectsPermits) {
    rt::Semaphore s(1);
    EXPECT_TRUE(s.try_acquire());
    EXPECT_FALSE(s.try_acquire());
    s.release();
    EXPECT_TRUE(s.try_acquire());
}

TEST(AsyncRwLock, ReadersShareAndAWriterExcludesThem) {
    rt::AsyncRwLock l;
    std::atomic<int> readers{0}, max_readers{0};
    std::atomic<bool> writer_saw_reader{false};
    auto reader = [&]() -> rt::Task<void> {
        auto g = co_await l.read();
        int n = ++readers;
        max_readers = std::max(max_readers.load(), n);
        co_await rt::sleep(20ms);
        --readers;
    };
    auto writer = [&]() -> rt::Task<void> {
        co_await rt::sleep(5ms);
        auto g = co_await l.write();
        if (readers.load() != 0) writer_saw_reader = true;
        co_await rt::sleep(5ms);
    };
    auto all = [&]() -> rt::Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        co_await (reader() && reader() && reader() && writer());
    };
    rt::block_on(all());
    EXPECT_GE(max_readers.load(), 2);
    EXPECT_FALSE(writer_saw_reader.load());
}

TEST(Watch, WaitersSeeTheNextValue) {
    rt::Watch<int> w(0);
    auto test = [&]() -> rt::Task<int> {
        auto v = w.version();
        rt::spawn([](rt::Watch<int>& w) -> rt::Task<void> {
            co_await rt::sleep(10ms);
            w.set(42);
        }(w));
        auto got = co_await w.changed(v);
        co_return got.value_or(-1);
    };
    EXPECT_EQ(rt::block_on(test()), 42);
}

TEST(CancelToken, RegisteredCallbacksRunOnceUnlessDroppedAndAtOnceWhenAlreadyCancelled) {
    orv::rt::CancelToken token;
    int kept = 0, dropped = 0, late = 0;
    auto keep = token.on_cancel([&] { ++kept; });
    {
        auto gone = token.on_cancel([&] { ++dropped; });
    }
    token.cancel();
    token.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1) << "a token already cancelled runs the callback at once";
}

TEST(CancelToken, CancellingAParentReachesChildrenAndWaiters) {
    rt::CancelToken parent;
    auto child = parent.child();
    auto grandchild = child.child();
    auto test = [&]() -> rt::Task<bool> {
        rt::spawn([](rt::CancelToken t) -> rt::Task<void> {
            co_await rt::sleep(10ms);
            t.cancel();
        }(parent));
        auto done = co_await rt::with_timeout(2s, grandchild.cancelled());
        co_return done;
    };
    EXPECT_TRUE(rt::block_on(test()));
    EXPECT_TRUE(child.is_cancelled());
    rt::CancelToken other;
    auto c2 = other.child();
    c2.cancel();
    EXPECT_FALSE(other.is_cancelled());
}

TEST(Runtime, BlockingWorkKeepsWhatItCaptures) {
    auto task = []() -> rt::Task<std::size_t> {
        std::string text(1000, 'x');
        auto measure = [text] { return text.size(); };
        auto n = co_await rt::spawn_blocking(std::move(measure));
        auto nothing = [text] {};
        co_await rt::spawn_blocking(std::move(nothing));
        co_return n;
    };
    for (int i = 0; i < 50; ++i) EXPECT_EQ(rt::block_on(task()), 1000u);
}

TEST(Watch, AWaiterMayOutliveTheWatch) {
    auto test = []() -> rt::Task<bool> {
        auto w = std::make_unique<rt::Watch<int>>(0);
        // Abandoned at its limit, then the watch changes and goes away while the wait unwinds.
        auto abandoned = co_await rt::with_timeout(20ms, w->changed(0));
        // Woken by the change, but the watch is gone before the waiter runs.
        auto woken = std::make_shared<std::atomic<int>>(-1);
        auto wait = [](std::shared_ptr<std::atomic<int>> out, rt::Task<std::optional<int>> t) -> rt::Task<void> {
            auto v = co_await std::move(t);
            out->store(v.value_or(-2));
        };
        rt::spawn(wait(woken, w->changed(0)));
        co_await rt::sleep(10ms);
        w->set(5);
        w.reset();
        co_await rt::sleep(50ms);
        co_return !abandoned.has_value() && woken->load() == 5;
    };
    EXPECT_TRUE(rt::block_on(test()));
}

// Sixteen threads at once, each running 400 rounds of `round` with a token that another worker cancels at about
// the moment the round's own 50 µs wait ends, so that the two meet; gives how many rounds settled as they should.
template <class Round>
rt::Task<int> rounds_cancelled_as_they_end(Round round, int count) {
    int settled = 0;
    for (int i = 0; i < count; ++i) {
        rt::CancelToken token;
        auto cancel_soon = [](rt::CancelToken t) -> rt::Task<void> {
            co_await rt::sleep(std::chrono::microseconds(50));
            t.cancel();
        };
        rt::spawn(cancel_soon(token));
        settled += co_await round(token) ? 1 : 0;
    }
    co_return settled;
}

template <class Round>
void expect_every_round_settles(Round round) {
    constexpr int kRacers = 16;
    constexpr int kRounds = 400;
    std::atomic<int> settled{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i)
        racers.emplace_back([&] { settled += rt::block_on(rounds_cancelled_as_they_end(round, kRounds)); });
    for (auto& t : racers) t.join();
    EXPECT_EQ(settled.load(), kRacers * kRounds);
}

// Races whose branches settle at the same moment on different threads of the pool: the loser is cancelled
// from the winner's thread while it may itself be waking up.
TEST(Runtime, RacesThatSettleTogetherOnThePoolCancelTheirLoserSafely) {
    expect_every_round_settles([](rt::CancelToken token) -> rt::Task<bool> {
        auto which = co_await rt::on_strand(token.cancelled() || rt::sleep(std::chrono::microseconds(50)));
        co_return which.index() <= 1;
    });
}

// A task on the loop keeps to the loop's one thread across its waits, wherever the work it awaits ran; a
// runtime's shutdown ends its loop with the rest (a task still waiting there is simply never resumed).
TEST(Runtime, TheLoopKeepsItsTasksOnOneThreadAndEndsWithItsRuntime) {
    auto on_loop = []() -> rt::Task<std::vector<std::thread::id>> {
        std::vector<std::thread::id> seen{std::this_thread::get_id()};
        for (int i = 0; i < 20; ++i) {
            co_await rt::spawn_blocking([] {});
            seen.push_back(std::this_thread::get_id());
            co_await rt::sleep(1ms);
            seen.push_back(std::this_thread::get_id());
            auto worker = []() -> rt::Task<std::thread::id> { co_return std::this_thread::get_id(); };
            auto id = co_await boost::asio::co_spawn(rt::executor(), worker(), boost::asio::use_awaitable);
            EXPECT_NE(id, seen.front());
            seen.push_back(std::this_thread::get_id());
        }
        EXPECT_TRUE(rt::Runtime::global().on_worker());
        co_return seen;
    };
    auto seen = rt::block_on(on_loop(), rt::loop_executor());
    ASSERT_EQ(seen.size(), 61u);
    for (auto id : seen) EXPECT_EQ(id, seen.front());

    rt::Runtime own(2, 1);
    auto waits = [](rt::Executor ex) -> rt::Task<void> {
        boost::asio::steady_timer t(ex, std::chrono::hours(1));
        co_await t.async_wait(boost::asio::use_awaitable);
    };
    rt::spawn(waits(own.loop_executor()), own.loop_executor());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(own.shutdown_within(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// A task awaited until a token is cancelled: it keeps its own result when it ends first, ends at its pending
// wait when the token is cancelled (or already was), and an exception of its own still reaches the caller.
TEST(CancelToken, UntilCancelledEndsTheTaskAtItsWaitOrHandsOnItsResult) {
    auto value = []() -> rt::Task<int> {
        co_await rt::sleep(1ms);
        co_return 7;
    };
    rt::CancelToken idle;
    EXPECT_EQ(rt::block_on(rt::until_cancelled(idle, value())), std::optional<int>(7));
    auto nothing = []() -> rt::Task<void> { co_return; };
    EXPECT_TRUE(rt::block_on(rt::until_cancelled(idle, nothing())));

    // Past the wait means the cancellation did not end it.
    std::atomic<int> past_wait{0};
    auto long_wait = [&]() -> rt::Task<int> {
        co_await rt::sleep(1h);
        ++past_wait;
        co_return 1;
    };
    rt::CancelToken later;
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        later.cancel();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rt::block_on(rt::until_cancelled(later, long_wait())), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    canceller.join();
    rt::CancelToken already;
    already.cancel();
    EXPECT_EQ(rt::block_on(rt::until_cancelled(already, long_wait())), std::nullopt);
    EXPECT_EQ(past_wait.load(), 0);

    auto throws = []() -> rt::Task<int> {
        co_await rt::sleep(1ms);
        throw std::runtime_error("own failure");
    };
    EXPECT_THROW(rt::block_on(rt::until_cancelled(idle, throws())), std::runtime_error);
}

// Tokens cancelled from another worker at about the moment their task's wait ends by itself: the cancellation
// either ends the wait or comes too late, and nothing is freed twice.
TEST(CancelToken, UntilCancelledMeetsATaskThatEndsAtTheSameMomentSafely) {
    expect_every_round_settles([](rt::CancelToken token) -> rt::Task<bool> {
        auto ends = []() -> rt::Task<int> {
            co_await rt::sleep(std::chrono::microseconds(50));
            co_return 1;
        };
        auto got = co_await rt::until_cancelled(token, ends());
        co_return !got || *got == 1;
    });
}
