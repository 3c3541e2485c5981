// The terminal stall recovery against a recorded terminal and a hand-moved clock.
#include <gtest/gtest.h>

#include <vector>

#include "services/mesh_ssh/stall_recovery.hpp"
#include "support/log_capture.hpp"

namespace orv::testing {
namespace {

using mesh_ssh::StallRecovery;
using mesh_ssh::TerminalSize;

class RecordedTerminal : public mesh_ssh::SizedTerminal {
public:
    Result<TerminalSize> size() override { return current; }
    Status resize(const TerminalSize& s) override {
        if (fail_next_resizes > 0) {
            --fail_next_resizes;
            if (fail_next_resizes == 0 && fail_second_only) return fail("busy");
            if (!fail_second_only) return fail("busy");
        }
        resizes.push_back(s);
        current = s;
        return {};
    }
    TerminalSize current{24, 80, 0, 0};
    std::vector<TerminalSize> resizes;
    int fail_next_resizes = 0;
    bool fail_second_only = false;
};

TEST(StallRecovery, InputWithoutOutputForHalfASecondBouncesTheWidthAndOutputResetsTheCount) {
    LogCapture logs(log::Level::Info);
    RecordedTerminal t;
    StallRecovery r;
    r.check(t, 100, 0, 0);  // before any input or output: nothing
    EXPECT_TRUE(t.resizes.empty());
    r.check(t, 1300, 1000, 900);  // input at 1000, last output 900: stalled 400 ms
    EXPECT_TRUE(t.resizes.empty());
    r.check(t, 1400, 1000, 900);
    ASSERT_EQ(t.resizes.size(), 2u);
    EXPECT_EQ(t.resizes[0].cols, 79);
    EXPECT_EQ(t.resizes[1].cols, 80);
    EXPECT_TRUE(logs.contains("[MeshSSH] conpty unstick: bounce attempt:1 stall_ms:500"));
    r.check(t, 1800, 1700, 900);  // 400 ms since the bounce: not yet
    EXPECT_EQ(t.resizes.size(), 2u);
    r.check(t, 1900, 1700, 900);
    EXPECT_EQ(r.attempts(), 2u);
    r.check(t, 2000, 1950, 1990);  // output came: no stall, count starts again
    EXPECT_EQ(r.attempts(), 0u);
    // An echoing shell never bounces.
    RecordedTerminal echoing;
    StallRecovery quiet;
    for (std::uint64_t ms = 100; ms < 5000; ms += 100) quiet.check(echoing, ms, ms - 50, ms - 40);
    EXPECT_TRUE(echoing.resizes.empty());
}

TEST(StallRecovery, AOneColumnTerminalStaysAndAFailedRestoreIsRetriedUnlessThePeerResized) {
    LogCapture logs(log::Level::Info);
    RecordedTerminal narrow;
    narrow.current.cols = 1;
    StallRecovery r;
    r.check(narrow, 1000, 400, 0);
    ASSERT_EQ(narrow.resizes.size(), 2u);
    EXPECT_EQ(narrow.resizes[0].cols, 1);

    RecordedTerminal t;
    t.fail_next_resizes = 2;
    t.fail_second_only = true;
    StallRecovery s;
    s.check(t, 1000, 400, 0);
    EXPECT_TRUE(logs.contains("[MeshSSH] conpty unstick: bounce FAILED attempt:1 stall_ms:1000"));
    EXPECT_EQ(t.current.cols, 79);
    s.check(t, 1100, 400, 0);  // the next check puts the prior size back first
    EXPECT_EQ(t.current.cols, 80);

    RecordedTerminal resized;
    resized.fail_next_resizes = 2;
    resized.fail_second_only = true;
    StallRecovery u;
    u.check(resized, 1000, 400, 0);
    resized.current.cols = 120;  // the peer's own resize
    u.check(resized, 1100, 400, 0);
    EXPECT_EQ(resized.current.cols, 120);
}

}  // namespace
}  // namespace orv::testing
