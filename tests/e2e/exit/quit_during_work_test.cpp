// Quitting while requests still run on the runtime's pool: right after an unlock, whose follow-ups are still
// out, and while an automatic pull waits for a slow service. The process must end on its own, soon and
// cleanly: the exit ends that work before the process tears down the TLS library under it. These tests also
// run in the sanitizer stage, where a request still running at the teardown shows as a use after free.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/json.hpp"
#include "support/answers.hpp"
#include "support/dev_service.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

constexpr const char* kPassword = "correct horse battery staple";

TEST(QuitDuringWork, QuittingRightAfterAnUnlockAndDuringAPullEndsCleanly) {
    for (int cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        TempDir dir, home;
        DevService svc{dir};
        auto env = svc.env();
        // Pulls every 50 ms once the vault is open, so that one is out when the input ends.
        env["ORVTERMINAL_TEST_SYNC_INTERVAL_MS"] = "50";
        // The sanitizer stage checks for leaks in its own tests; a quit mid-request is judged by its faults.
        env["ASAN_OPTIONS"] = "detect_leaks=0";
        InvokeDriver h{home, env};
        ASSERT_TRUE(sign_in(h, svc));
        ok(h.call("vault_create", {{"password", kPassword}, {"timeoutMinutes", 15}}, 60s));
        ok(h.call("vault_lock"));
        // Every other cycle the service answers the sync calls slowly: the quit comes during a pull.
        if (cycle % 2 == 1)
            for (int i = 0; i < 4; ++i)
                svc.control("/inject", Value{{"path", "/api/terminal/sync"}, {"delay_ms", 4000}}.dump());
        ok(h.call("vault_unlock", {{"password", kPassword}}, 60s));
        const auto quit = std::chrono::steady_clock::now();
        h.finish(40s);
        EXPECT_EQ(h.exit_code(), 0) << "the harness did not end cleanly";
        EXPECT_LT(std::chrono::steady_clock::now() - quit, 20s) << "the exit waited for the slow service";
    }
}

}  // namespace
}  // namespace orv::testing
