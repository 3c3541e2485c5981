// The derivation pool's memory bound: derivations that wait for memory take no thread while they wait, take
// the memory in the order they came, and never hold more than the bound at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/derivation_pool.hpp"

using namespace std::chrono_literals;
using orv::rt::DerivationPool;

namespace {

// A gate that derivations wait at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Opens the gates when a test ends, also one that failed early, so that the pool's threads end before it.
struct OpenAtEnd {
    std::vector<Gate*> gates;
    ~OpenAtEnd() {
        for (auto* g : gates) g->open();
    }
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// What the derivations of one test did: which began, and the most memory held at once while they ran.
struct Record {
    std::mutex m;
    std::vector<std::string> begun;
    std::uint64_t held = 0;
    std::uint64_t most_held = 0;
    std::function<void()> derivation(const std::string& name, std::uint64_t kib, Gate& gate) {
        return [this, name, kib, &gate] {
            {
                std::lock_guard l(m);
                begun.push_back(name);
                held += kib;
                most_held = std::max(most_held, held);
            }
            gate.pass();
            std::lock_guard l(m);
            held -= kib;
        };
    }
    std::size_t count() {
        std::lock_guard l(m);
        return begun.size();
    }
    std::vector<std::string> order() {
        std::lock_guard l(m);
        return begun;
    }
};

}  // namespace

TEST(DerivationPool, DerivationsWaitingForMemoryLeaveTheThreadsToThoseThatCanRun) {
    Record r;
    Gate first, second, third, light;
    DerivationPool pool(3, 100);
    OpenAtEnd at_end{{&first, &second, &third, &light}};
    pool.post(60, r.derivation("first", 60, first));
    ASSERT_TRUE(eventually([&] { return r.count() == 1; }));
    // Neither fits beside the first: both wait in line, holding no thread.
    pool.post(60, r.derivation("second", 60, second));
    pool.post(30, r.derivation("third", 30, third));
    // A derivation of no memory worth counting, and another, find two free threads at once.
    pool.post(0, r.derivation("light", 0, light));
    pool.post(0, r.derivation("light too", 0, light));
    ASSERT_TRUE(eventually([&] { return r.count() == 3; })) << r.count();
    std::this_thread::sleep_for(100ms);
    auto begun = r.order();
    std::sort(begun.begin() + 1, begun.end());
    EXPECT_EQ(begun, (std::vector<std::string>{"first", "light", "light too"}));
    EXPECT_EQ(pool.memory_in_use_kib(), 60u);
    light.open();

    // The first ends: the second takes its memory, and the third, which came after it, fits beside it.
    first.open();
    ASSERT_TRUE(eventually([&] { return r.count() == 5; })) << r.count();
    auto both = r.order();
    // The two light ones began in either order, and so did the two that came in after the first.
    std::sort(both.begin() + 1, both.begin() + 3);
    std::sort(both.begin() + 3, both.end());
    EXPECT_EQ(both, (std::vector<std::string>{"first", "light", "light too", "second", "third"}));
    EXPECT_EQ(pool.memory_in_use_kib(), 90u);
    second.open();
    third.open();
    EXPECT_TRUE(eventually([&] { return pool.memory_in_use_kib() == 0; }));
    EXPECT_LE(r.most_held, 100u);
}

TEST(DerivationPool, ALaterSmallerDerivationDoesNotPassAnEarlierOneThatWaits) {
    Record r;
    Gate first, big, small;
    DerivationPool pool(3, 100);
    OpenAtEnd at_end{{&first, &big, &small}};
    pool.post(50, r.derivation("first", 50, first));
    ASSERT_TRUE(eventually([&] { return r.count() == 1; }));
    pool.post(80, r.derivation("big", 80, big));
    pool.post(10, r.derivation("small", 10, small));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(r.count(), 1u);
    first.open();
    ASSERT_TRUE(eventually([&] { return r.count() == 3; })) << r.count();
    auto order = r.order();
    std::sort(order.begin() + 1, order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"first", "big", "small"}));
    big.open();
    small.open();
    EXPECT_TRUE(eventually([&] { return pool.memory_in_use_kib() == 0; }));
}

TEST(DerivationPool, AWaitingDerivationNoLongerWantedIsDroppedUnrunWithWhatItHolds) {
    Record r;
    Gate first, dropped, kept;
    DerivationPool pool(2, 100);
    OpenAtEnd at_end{{&first, &dropped, &kept}};
    pool.post(100, r.derivation("first", 100, first));
    ASSERT_TRUE(eventually([&] { return r.count() == 1; }));
    std::atomic<bool> wanted{true};
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    pool.post(
        100, [work = r.derivation("dropped", 100, dropped), held] { work(); }, [&wanted] { return wanted.load(); });
    held.reset();
    pool.post(40, r.derivation("kept", 40, kept));
    wanted = false;
    EXPECT_FALSE(watch.expired());
    first.open();
    ASSERT_TRUE(eventually([&] { return r.count() == 2; })) << r.count();
    EXPECT_EQ(r.order(), (std::vector<std::string>{"first", "kept"}));
    EXPECT_TRUE(watch.expired());
    kept.open();
    dropped.open();
    EXPECT_TRUE(eventually([&] { return pool.memory_in_use_kib() == 0; }));
}

TEST(DerivationPool, ADerivationAskingForMoreThanTheBoundRunsAlone) {
    Record r;
    Gate small, huge;
    DerivationPool pool(3, 100);
    OpenAtEnd at_end{{&small, &huge}};
    pool.post(10, r.derivation("small", 10, small));
    ASSERT_TRUE(eventually([&] { return r.count() == 1; }));
    pool.post(150, r.derivation("huge", 150, huge));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(r.count(), 1u);
    small.open();
    ASSERT_TRUE(eventually([&] { return r.count() == 2; }));
    huge.open();
    EXPECT_TRUE(eventually([&] { return pool.memory_in_use_kib() == 0; }));
}
