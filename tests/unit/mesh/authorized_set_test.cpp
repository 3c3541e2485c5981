// The authorized keys a device takes from the synced host records: the own row's opt-out from the local flag,
// platform keys admitted or skipped, the summary line, the mirror that serves while the vault keeps the
// database locked, and the back-off between repairs.
#include <gtest/gtest.h>

#include "services/mesh/authorized_set.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "support/temp_dir.hpp"

namespace orv::mesh_service {
namespace {

using namespace std::chrono_literals;

const std::vector<MeshHostKey> kRows{
    {"self", " ssh-ed25519 AAAA self ", false}, {"peer", "ssh-ed25519 BBBB peer", false}, {"blank", "  ", false}};
const std::vector<std::string> kPlatform{"ssh-ed25519 PPPP platform", ""};

TEST(MeshAuthorizedSet, TheLocalOptOutDecidesWhetherPlatformKeysAreAdmitted) {
    struct Case {
        std::vector<MeshHostKey> rows;
        bool opt_out;
        std::vector<std::string> keys;
        bool self_present;
    };
    const std::vector<Case> cases{
        {kRows, false, {"ssh-ed25519 AAAA self", "ssh-ed25519 BBBB peer", "ssh-ed25519 PPPP platform"}, true},
        {kRows, true, {"ssh-ed25519 AAAA self", "ssh-ed25519 BBBB peer"}, true},
        // Opted out and the own row not synced yet: no platform key either.
        {{kRows[1]}, true, {"ssh-ed25519 BBBB peer"}, false},
        {{kRows[1]}, false, {"ssh-ed25519 BBBB peer", "ssh-ed25519 PPPP platform"}, false},
    };
    for (const auto& c : cases) {
        auto set = compose_authorized_set(c.rows, kPlatform, "self", c.opt_out);
        EXPECT_EQ(set.keys, c.keys);
        EXPECT_EQ(set.self_present, c.self_present);
        EXPECT_EQ(set.platform_keys, 1u);
    }
    // The synced row's own flag is overridden by the local one.
    auto synced_out = kRows;
    synced_out[0].platform_opt_out = true;
    EXPECT_EQ(compose_authorized_set(synced_out, kPlatform, "self", false).keys.size(), 3u);
    auto assembled = assemble_authorized_keys(synced_out, kPlatform, "self");
    EXPECT_TRUE(assembled.opt_out_applied);
    EXPECT_EQ(assembled.platform_skipped, 1u);
}

TEST(MeshAuthorizedSet, TheSummaryNamesTheMissingOwnRecordAndTheSkippedKeys) {
    EXPECT_FALSE(authorized_set_summary(2, 0, false, true, "h"));
    EXPECT_EQ(authorized_set_summary(2, 1, false, true, "h"), "authorized set: 2 device + 1 platform key(s) admitted");
    EXPECT_EQ(authorized_set_summary(1, 3, true, false, "h-1"),
              "own host record (h-1) not found in local sync mirror — using local opt-out preference; authorized set: "
              "1 device + 0 platform key(s) admitted, 3 platform key(s) skipped (this device opted out)");
}

TEST(MeshAuthorizedSet, ALockedVaultServesTheAccountsMirrorAndOtherFailuresServeNothing) {
    testing::TempDir dir;
    AuthorizedSet read{{"ssh-ed25519 AAAA a"}, 1, 0, true};
    auto db = classify_authorized_refresh(read, dir.path(), "acct");
    ASSERT_TRUE(std::holds_alternative<FromDatabase>(db));
    EXPECT_EQ(std::get<FromDatabase>(db).keys, read.keys);
    const Result<AuthorizedSet> locked = fail("file is not a database");
    EXPECT_TRUE(std::holds_alternative<MirrorAbsent>(classify_authorized_refresh(locked, dir.path(), "acct")));
    mesh_ssh::identity::write_authorized_pubkeys_mirror(dir.path(), "acct", {"ssh-ed25519 MMMM m"});
    auto mirror = classify_authorized_refresh(locked, dir.path(), "acct");
    ASSERT_TRUE(std::holds_alternative<FromMirror>(mirror));
    EXPECT_EQ(std::get<FromMirror>(mirror).keys, std::vector<std::string>{"ssh-ed25519 MMMM m"});
    // Another account's mirror is not served.
    EXPECT_TRUE(std::holds_alternative<MirrorAbsent>(classify_authorized_refresh(locked, dir.path(), "other")));
    EXPECT_TRUE(std::holds_alternative<RefreshFailed>(
        classify_authorized_refresh(Result<AuthorizedSet>(fail("disk I/O error")), dir.path(), "acct")));
}

TEST(MeshAuthorizedSet, RepairsBackOffFromOneMinuteToHalfAnHour) {
    const std::vector<std::chrono::seconds> want{60s, 120s, 240s, 480s, 960s, 1800s, 1800s};
    for (std::uint32_t n = 0; n < want.size(); ++n) EXPECT_EQ(repair_backoff(n), want[n]) << n;
    EXPECT_EQ(repair_backoff(40), 1800s);
}

}  // namespace
}  // namespace orv::mesh_service
