// Every file and folder the vault and the store leave beside the database is private, after each step that
// writes, converts, re-keys or recreates the database file, whatever the process's umask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <functional>

#include "services/vault_crypto/vault_key_material.hpp"
#include "unit/vault/vault_fixture.hpp"

namespace orv::testing {
namespace {

namespace fs = std::filesystem;

// Everything under `dir` that is not private: "path mode" per entry.
std::vector<std::string> open_entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;  // gone meanwhile
        const unsigned want = S_ISDIR(st.st_mode) ? 0700 : 0600;
        if ((st.st_mode & 0777) != want) out.push_back(fmt::format("{} {:o}", e.path().string(), st.st_mode & 0777));
    }
    return out;
}

class FileModesTest : public VaultTest {
protected:
    void SetUp() override {
        old_umask_ = ::umask(022);
        VaultTest::SetUp();
    }
    void TearDown() override { ::umask(old_umask_); }
    mode_t old_umask_ = 0;
};

TEST_F(FileModesTest, EveryStepLeavesOnlyPrivateFiles) {
    std::optional<vault::KeyMaterial> next;
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    const Step steps[] = {
        {"first open", [&] { ASSERT_TRUE(db().insert_host(sample_host("h1"))); }},
        {"set-up converts the file", [&] { create(); }},
        {"lock", [&] { ASSERT_TRUE(vault().lock()); }},
        {"unlock", [&] { ASSERT_TRUE(vault().unlock(kVaultPassword)); }},
        {"re-key",
         [&] {
             auto old_key = *vault().held_key();
             auto made = vault_reset::make_key_material(kOtherPassword, true);
             ASSERT_TRUE(made.has_value()) << made.error();
             next = std::move(*made);
             ASSERT_TRUE(vault().lock_blocking());
             ASSERT_TRUE(vault().rekey_database(old_key, next->key, next->meta));
         }},
        {"reset install recreates and converts",
         [&] {
             auto made = vault_reset::make_key_material(kVaultPassword, true);
             ASSERT_TRUE(made.has_value()) << made.error();
             ASSERT_TRUE(vault().install_reset_generation(made->key, made->meta, 15));
         }},
        {"restart", [&] { open(); }},
        {"sign-out clean-up of a locked file", [&] { ASSERT_TRUE(db().clear_user_data()); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(fs::exists(db_path()));
        EXPECT_EQ(open_entries(dir_.path()), std::vector<std::string>{});
    }
}

// A file an earlier release left readable to others is closed to them when the program opens it; SQLite's
// companions then follow the file.
TEST_F(FileModesTest, OpeningTightensADatabaseLeftOpenToOthers) {
    ASSERT_TRUE(db().insert_host(sample_host("h1")));
    db_.reset();
    vault_.reset();
    fs::permissions(db_path(), fs::perms(0644));
    open();
    ASSERT_TRUE(db().insert_host(sample_host("h2")));
    EXPECT_TRUE(fs::exists(db_path().string() + "-wal"));
    EXPECT_EQ(open_entries(dir_.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace orv::testing
