// The two guards a reset step holds for its whole run: the coverage operation permit (only ever tried) and
// the reset operation flag (set from false to true in one step). Both are given back on every way out.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "core/sync.hpp"

namespace orv::vault_reset {

class CoveragePermit {
public:
    static std::optional<CoveragePermit> try_take(rt::Semaphore& permit) {
        if (!permit.try_acquire()) return std::nullopt;
        return CoveragePermit(permit);
    }
    CoveragePermit(CoveragePermit&& o) noexcept : permit_(std::exchange(o.permit_, nullptr)) {}
    CoveragePermit(const CoveragePermit&) = delete;
    CoveragePermit& operator=(const CoveragePermit&) = delete;
    CoveragePermit& operator=(CoveragePermit&&) = delete;
    ~CoveragePermit() {
        if (permit_) permit_->release();
    }

private:
    explicit CoveragePermit(rt::Semaphore& permit) : permit_(&permit) {}
    rt::Semaphore* permit_;
};

class ResetFlag {
public:
    static std::optional<ResetFlag> try_set(std::atomic<bool>& flag) {
        bool expected = false;
        if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
        return ResetFlag(flag);
    }
    ResetFlag(ResetFlag&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    ResetFlag(const ResetFlag&) = delete;
    ResetFlag& operator=(const ResetFlag&) = delete;
    ResetFlag& operator=(ResetFlag&&) = delete;
    ~ResetFlag() { release(); }
    // Clears the flag before the end of the step (once).
    void release() {
        if (flag_) std::exchange(flag_, nullptr)->store(false);
    }

private:
    explicit ResetFlag(std::atomic<bool>& flag) : flag_(&flag) {}
    std::atomic<bool>* flag_;
};

}  // namespace orv::vault_reset
