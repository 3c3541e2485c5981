// The format floor: refusing a downgrade, raising the floor once, and a damaged floor file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "services/vault_crypto/vault_format_floor.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orv::vault_format_floor {
namespace {

using orv::testing::LogCapture;
using orv::testing::read_file;
using orv::testing::TempDir;
using orv::testing::write_file;

// Runs the vault format floor checks against real files in temporary folders. Metadata built from
// a verifier version and a format goes through check_meta_at or check_and_raise, which compare it
// with the number in the floor file and may write a higher one; check_floor and check_unproven_at
// give a verdict and leave the file alone. The tests look at the returned error and at the file
// afterwards, so a refusal that still changed the file would fail.
vault::VaultMeta meta(std::uint32_t verifier_v, std::uint32_t format) {
    vault::VaultMeta m;
    m.vault_id = "vault-7";
    m.verifier_v = verifier_v;
    m.format = format;
    return m;
}

TEST(VaultFormatFloor, PathsSitBesideTheDatabase) {
    // The transition path has its last suffix replaced, while the database path has one appended.
    // Both must name the same file, or the two callers would keep separate floors.
    EXPECT_EQ(floor_path_from_transition("/d/users/a1/data.db.vault-transition"), "/d/users/a1/data.db.vault-floor");
    EXPECT_EQ(floor_path_for_database("/d/users/a1/data.db"), "/d/users/a1/data.db.vault-floor");
}

TEST(VaultFormatFloor, DecisionsTable) {
    struct Case {
        const char* name;
        // A missing file and an empty one are different inputs: the first lets first-format
        // metadata through, the second is refused as invalid.
        std::optional<std::string> floor_file;  // none: no file
        std::uint32_t verifier_v, format;
        std::optional<std::string> error;  // none: accepted
        std::optional<std::string> after;  // file content afterwards; none: no file
    };
    const std::string kDown(kDowngradeText);
    // Either number is enough to ask for floor 2: verifier_v 2 with format 0 and verifier_v 1 with
    // format 2 both leave "2" behind. Metadata below that, such as 1 and 0, creates no file.
    const Case cases[] = {
        {"no file, verifier_v 2", std::nullopt, 2, 0, std::nullopt, "2"},
        {"no file, format 2", std::nullopt, 1, 2, std::nullopt, "2"},
        {"no file, first format", std::nullopt, 1, 0, std::nullopt, std::nullopt},
        {"no file, both zero", std::nullopt, 0, 0, std::nullopt, std::nullopt},
        {"floor 2, first format", "2", 1, 1, kDown, "2"},
        {"floor 2, both zero", "2", 0, 0, kDown, "2"},
        {"floor 2, format 2", "2", 2, 2, std::nullopt, "2"},
        {"floor 2 with white space", " 2\r\n", 2, 2, std::nullopt, " 2\r\n"},
        {"floor 2 with white space refuses", " 2\r\n", 1, 1, kDown, " 2\r\n"},
        {"floor 1, format 2 raises", "1", 2, 2, std::nullopt, "2"},
        {"floor 1, first format", "1\n", 1, 1, std::nullopt, "1\n"},
        {"damaged floor", "3", 2, 2, "Database error: Invalid vault format floor", "3"},
        {"empty floor", "", 1, 1, "Database error: Invalid vault format floor", ""},
    };
    // Each case has its own folder, so a floor raised by one row cannot decide the next.
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir / "data.db.vault-floor";
        if (c.floor_file) write_file(path, *c.floor_file);
        auto r = check_meta_at(path, meta(c.verifier_v, c.format));
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        }
        if (c.after) {
            ASSERT_TRUE(std::filesystem::exists(path)) << c.name;
            // The comparison is byte for byte. A floor of " 2\r\n" that already suffices must stay
            // as it is, not be rewritten as a bare "2".
            EXPECT_EQ(read_file(path), *c.after) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
        }
        // Nothing but the floor file is left in the folder (no temporary files).
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, c.after ? 1u : 0u) << c.name;
    }
}

TEST(VaultFormatFloor, RaisedFileIsPrivateAndExactlyOneByte) {
    TempDir dir;
    const auto path = dir / "data.db.vault-floor";
    ASSERT_TRUE(check_and_raise(path, meta(2, 2)));
    EXPECT_EQ(read_file(path), "2");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(*read_floor(path), 2u);
}

TEST(VaultFormatFloor, DowngradeIsLoggedWithFloorGotAndVaultId) {
    TempDir dir;
    const auto path = dir / "data.db.vault-floor";
    write_file(path, "2");
    // The capture must exist before the call, since the warning is written during it.
    LogCapture logs;
    auto r = check_and_raise(path, meta(1, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FloorError::Kind::DowngradeRejected);
    EXPECT_TRUE(logs.contains("WARN [Vault] vault meta downgrade rejected floor:2 got:1 vault_id:vault-7"));
}

// Metadata nobody has proven yet is checked against the floor but never raises it.
TEST(VaultFormatFloor, TheUnprovenCheckRefusesDowngradesAndWritesNothing) {
    TempDir dir;
    const auto path = dir / "data.db.vault-floor";
    auto newer = check_floor(path, meta(2, 2));
    ASSERT_TRUE(newer);
    // Without a file the floor counts as 1. The result is the floor in force, not the 2 the
    // metadata asks for; it becomes 2 below, once the file says so.
    EXPECT_EQ(*newer, 1u);
    EXPECT_TRUE(check_unproven_at(path, meta(2, 2)));
    EXPECT_FALSE(std::filesystem::exists(path));
    write_file(path, "2");
    EXPECT_EQ(check_unproven_at(path, meta(1, 1)).error(), kDowngradeText);
    EXPECT_EQ(*check_floor(path, meta(2, 2)), 2u);
    EXPECT_EQ(read_file(path), "2");
}

TEST(VaultFormatFloor, FileSystemFaultsAreDatabaseErrors) {
    TempDir dir;
    // The floor path is a folder: reading fails.
    std::filesystem::create_directory(dir / "data.db.vault-floor");
    auto r = check_and_raise(dir / "data.db.vault-floor", meta(2, 2));
    ASSERT_FALSE(r);
    // The kind separates a file fault from a refused downgrade, so a caller need not compare
    // texts.
    EXPECT_EQ(r.error().kind, FloorError::Kind::Database);
    EXPECT_EQ(r.error().display(), "Database error: Is a directory (os error 21)");
    // The folder does not exist: no floor to read, and the raise cannot write.
    auto missing = check_meta_at(dir / "gone" / "data.db.vault-floor", meta(2, 2));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Database error: No such file or directory (os error 2)");
    // Content that is not UTF-8.
    write_file(dir / "bad", "\xff");
    // The byte 0xff never occurs in UTF-8. read_floor gives the bare text; the "Database error: "
    // prefix seen above is added further up.
    EXPECT_EQ(read_floor(dir / "bad").error(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace orv::vault_format_floor
