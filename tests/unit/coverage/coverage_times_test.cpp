// The times an operation writes so that its version is newer than the one it replaces: a host folded for
// coverage, and a record restored from its last good copy.
#include <gtest/gtest.h>

#include <limits>

#include "flows/coverage_migration.hpp"
#include "services/sync/coverage_restore.hpp"

namespace orv::testing {
namespace {

using json::Value;

TEST(CoverageTimes, AFoldedHostMovesPastItsOwnTimeOrToTheClock) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t previous, now, expected;
    };
    const std::vector<Case> cases = {
        {5000, 4000, 5001},  // the clock is behind the record
        {5000, 9000, 9000},
        {kMax, 1, kMax},  // saturates instead of wrapping
    };
    for (const auto& c : cases)
        EXPECT_EQ(vault_coverage::bumped_time(c.previous, c.now), c.expected) << c.previous << " " << c.now;
}

TEST(CoverageTimes, ARestoredRecordIsNewerThanTheServicesCopy) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::int64_t now;
        Value previous;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {4000, Value(5000), 5001}, {9000, Value(5000), 9000},
        {-5, Value(), 1},  // no previous time and a clock before the epoch
        {3, Value("7"), 3},        {0, Value(-4), 1},
        {0, Value(kMax), kMax},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vault_coverage::restore_bump(c.now, c.previous), c.expected) << c.now << " " << c.previous;
}

}  // namespace
}  // namespace orv::testing
