// A few threads for the password derivations of private keys, which may each take up to about a minute of one
// core, and some of them much memory. A derivation that asks for memory begins only once that memory is free
// within the pool's bound; until then it waits in line without a thread, so that the threads go to the
// derivations that can run meanwhile.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace orv::rt {

class DerivationPool {
public:
    DerivationPool(unsigned threads, std::uint64_t memory_limit_kib);
    // Waits for the derivations that run (and, unless stopped, those in line) to end.
    ~DerivationPool() { threads_.join(); }
    DerivationPool(const DerivationPool&) = delete;
    DerivationPool& operator=(const DerivationPool&) = delete;

    // Runs `work` on one of the pool's threads once `memory_kib` of the bound is free: derivations that ask
    // for memory take it in the order they came (a later, smaller one does not pass an earlier one), those
    // that ask for none need only a thread. `wanted`, when given, is asked as a waiting derivation's turn
    // comes: false drops it unrun, with whatever it holds. A derivation asking for more than the whole bound
    // waits until no other holds any (the key readers refuse those before).
    void post(std::uint64_t memory_kib, std::function<void()> work, std::function<bool()> wanted = {});

    // The memory that derivations may hold at once, in KiB.
    std::uint64_t memory_limit_kib() const { return limit_kib_; }
    // The memory that derivations begun or about to begin hold now, in KiB.
    std::uint64_t memory_in_use_kib();

    void stop() { threads_.stop(); }
    void join() { threads_.join(); }

    // What this machine lets key derivations hold at once: half of its physical memory, in KiB.
    static std::uint64_t machine_memory_limit_kib();

private:
    struct Waiting {
        std::uint64_t memory_kib;
        std::function<void()> work;
        std::function<bool()> wanted;
    };
    // Hands `work` to a thread; its memory goes back to the bound when it ends.
    void start(std::uint64_t memory_kib, std::function<void()> work);
    void release(std::uint64_t memory_kib);
    bool fits(std::uint64_t memory_kib) const;

    boost::asio::thread_pool threads_;
    const std::uint64_t limit_kib_;
    std::mutex m_;
    std::uint64_t in_use_kib_ = 0;
    std::deque<Waiting> waiting_;
};

}  // namespace orv::rt
