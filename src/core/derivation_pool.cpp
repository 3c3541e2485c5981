#include "core/derivation_pool.hpp"

#include <boost/asio/post.hpp>

#include <unistd.h>

#include <utility>
#include <vector>

namespace orv::rt {

DerivationPool::DerivationPool(unsigned threads, std::uint64_t memory_limit_kib)
    : threads_(threads), limit_kib_(memory_limit_kib) {}

std::uint64_t DerivationPool::machine_memory_limit_kib() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::uint64_t{1} << 20;  // 1 GiB when the system does not say
    return static_cast<std::uint64_t>(pages) / 2 * static_cast<std::uint64_t>(page_size) / 1024;
}

bool DerivationPool::fits(std::uint64_t memory_kib) const {
    return in_use_kib_ == 0 || (in_use_kib_ <= limit_kib_ && memory_kib <= limit_kib_ - in_use_kib_);
}

std::uint64_t DerivationPool::memory_in_use_kib() {
    std::lock_guard l(m_);
    return in_use_kib_;
}

void DerivationPool::post(std::uint64_t memory_kib, std::function<void()> work, std::function<bool()> wanted) {
    if (memory_kib == 0) {
        boost::asio::post(threads_, std::move(work));
        return;
    }
    {
        std::lock_guard l(m_);
        if (!waiting_.empty() || !fits(memory_kib)) {
            waiting_.push_back({memory_kib, std::move(work), std::move(wanted)});
            return;
        }
        in_use_kib_ += memory_kib;
    }
    start(memory_kib, std::move(work));
}

void DerivationPool::start(std::uint64_t memory_kib, std::function<void()> work) {
    boost::asio::post(threads_, [this, memory_kib, work = std::move(work)]() mutable {
        work();
        work = nullptr;
        release(memory_kib);
    });
}

void DerivationPool::release(std::uint64_t memory_kib) {
    std::vector<Waiting> admitted;
    std::vector<Waiting> dropped;
    {
        std::lock_guard l(m_);
        in_use_kib_ -= memory_kib;
        while (!waiting_.empty()) {
            auto& next = waiting_.front();
            if (next.wanted && !next.wanted()) {
                dropped.push_back(std::move(next));
                waiting_.pop_front();
                continue;
            }
            if (!fits(next.memory_kib)) break;
            in_use_kib_ += next.memory_kib;
            admitted.push_back(std::move(next));
            waiting_.pop_front();
        }
    }
    // Outside the lock: what a dropped derivation holds is freed with it.
    dropped.clear();
    for (auto& w : admitted) start(w.memory_kib, std::move(w.work));
}

}  // namespace orv::rt
