/*
 * Checks which environment variables decide four service addresses, and how the process-wide
 * update channel is set and reconciled. The first test writes the variables, reads the addresses
 * with a default origin and compares them field by field. The second works through logged effects
 * as well as return values, and each of its steps starts from the channel the step before it left.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "env/env.hpp"
#include "support/log_capture.hpp"

namespace {

struct Vars {
    const char* sync;
    const char* mesh;
    const char* share;
    const char* update;
};

// Puts all four variables into a known state on each call: null removes a variable, while an empty
// string sets it to empty. Nothing carries over from one case to the next.
void apply(const Vars& v) {
    auto set = [](const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    set("SYNC_BASE_URL", v.sync);
    set("MESH_BASE_URL", v.mesh);
    set("ORVTERMINAL_API_BASE", v.share);
    set("UPDATE_API_BASE_URL", v.update);
}

}  // namespace

TEST(ServiceOrigins, FallBackInTheirOwnOrder) {
    const std::string D = "https://www.default.test";
    struct Case {
        // Sync alone also supplies mesh and share, but update still comes from the default plus
        // its path. Mesh alone changes only itself, so share stays at D.
        Vars vars;
        orv::env::ServiceOrigins want;
    } cases[] = {
        {{nullptr, nullptr, nullptr, nullptr}, {D, D, D, D + "/api/terminal/checkupdate"}},
        {{"https://s", nullptr, nullptr, nullptr},
         {"https://s", "https://s", "https://s", D + "/api/terminal/checkupdate"}},
        {{"https://s", "https://m", "https://a", "https://u"}, {"https://s", "https://m", "https://a", "https://u"}},
        // A set but empty variable is taken as it is.
        {{"", nullptr, nullptr, ""}, {"", "", "", ""}},
        {{nullptr, "https://m", nullptr, nullptr}, {D, "https://m", D, D + "/api/terminal/checkupdate"}},
    };
    for (const auto& c : cases) {
        apply(c.vars);
        auto o = orv::env::read_service_origins(D);
        EXPECT_EQ(o.sync_base_url, c.want.sync_base_url);
        EXPECT_EQ(o.mesh_base_url, c.want.mesh_base_url);
        EXPECT_EQ(o.share_base_url, c.want.share_base_url);
        EXPECT_EQ(o.update_base_url, c.want.update_base_url);
    }
    // The environment outlives this test, so the variables are removed again.
    apply({nullptr, nullptr, nullptr, nullptr});
}

// The channel is process-wide, so one test walks through its transitions in order.
TEST(UpdateChannel, SettingAndReconcilingFollowTheRules) {
    orv::testing::LogCapture logs;
    EXPECT_EQ(orv::env::current_update_channel(), "auto");

    orv::env::set_update_channel("  Beta ");
    EXPECT_EQ(orv::env::current_update_channel(), "beta");
    EXPECT_EQ(logs.count("INFO [Env] update_channel changed from:auto to:beta"), 1u);
    // Setting the value already in force adds no second "changed" line.
    orv::env::set_update_channel("beta");
    EXPECT_EQ(logs.count("update_channel changed"), 1u);

    orv::env::set_update_channel(" Nightly");
    EXPECT_EQ(orv::env::current_update_channel(), "beta");
    EXPECT_TRUE(logs.contains("WARN [Env] ignoring unknown update_channel value:nightly (must be auto|stable|beta)"));

    orv::env::set_update_channel("");
    EXPECT_EQ(orv::env::current_update_channel(), "auto");

    // From "auto", a missing, empty or unknown value answers "auto" without a log line; an unknown
    // value given to the setter does warn.
    auto before = logs.lines().size();
    EXPECT_EQ(orv::env::reconcile_update_channel(std::nullopt), "auto");
    EXPECT_EQ(orv::env::reconcile_update_channel(""), "auto");
    EXPECT_EQ(orv::env::reconcile_update_channel("weekly"), "auto");
    EXPECT_EQ(logs.lines().size(), before);

    EXPECT_EQ(orv::env::reconcile_update_channel("STABLE"), "stable");
    EXPECT_TRUE(logs.contains("INFO [Env] update_channel reconciled from:auto to:stable"));
    EXPECT_EQ(orv::env::current_update_channel(), "stable");
    // Puts back "auto", which the first expectation relies on if the test is repeated in one
    // process.
    orv::env::set_update_channel("auto");
}
