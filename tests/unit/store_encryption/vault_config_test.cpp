// The vault configuration row and its vault-meta copy.
#include <gtest/gtest.h>

#include "services/store/database.hpp"
#include "services/vault_crypto/vault_meta.hpp"
#include "unit/store/db_fixture.hpp"

namespace orv::testing {
namespace {

// Checks that a vault configuration survives the trip through its single database row and through
// the copy written beside the database file. Saving writes the row first and the copy second, so
// an error can come back although the row has already changed. Other tests put values straight
// into the row with SQL to show which damaged ones are tolerated on load and which are reported as
// errors.
vault::KdfParams sample_kdf() { return vault::KdfParams{"argon2id", 19, 65536, 3, 1, "c2FsdA"}; }

// A full second-format configuration; tests change single fields of it. created_at is larger than
// 32 bits can hold, so a narrowing on the way would break the round trip.
vault::VaultConfig v2_config() {
    vault::VaultConfig c;
    c.verifier = "vault:v2:verifier";
    c.timeout_minutes = 30;
    c.created_at = 1'700'000'000'123;
    c.vault_id = "0c7f5f3e-0000-4000-8000-000000000001";
    c.format = 2;
    c.kdf = sample_kdf();
    c.wrapped_dek = "wrapped";
    return c;
}

class VaultConfigTest : public DbTest {
protected:
    // The copy's name is the database path with a suffix added, so it sits in the same folder.
    std::string copy_path() { return path_ + ".vault-meta"; }
};

TEST_F(VaultConfigTest, EmptyTableLoadsAsNothing) {
    auto r = db().load_vault_config();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->has_value());
}

TEST_F(VaultConfigTest, SecondFormatRoundTripsAndWritesTheCopy) {
    auto c = v2_config();
    ASSERT_TRUE(db().save_vault_config(c).has_value());
    auto r = db().load_vault_config();
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(**r, c);
    // Keys are sorted in this column. The vault id is not part of it, yet it comes back in the
    // round trip above.
    EXPECT_EQ(
        query_one(db(), "SELECT v2_meta FROM vault_config"),
        R"({"format":2,"kdf":{"alg":"argon2id","m_kib":65536,"p":1,"salt":"c2FsdA","t":3,"v":19},"wrapped_dek":"wrapped"})");
    EXPECT_EQ(query_one(db(), "SELECT salt FROM vault_config WHERE id = 1"), "");

    auto copy = read_file(copy_path());
    auto back = vault::VaultConfig::deserialize(copy);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c);
    // Position 1 is right after the opening brace, so the verifier is the first key, unlike in the
    // sorted column.
    EXPECT_EQ(copy.find("\"verifier\""), 1u);  // keys in field order
}

TEST_F(VaultConfigTest, FirstFormatDropsSecondFormatFieldsAndCopyHasNulls) {
    auto c = v2_config();
    // kdf and wrapped_dek stay set on purpose: the format number decides that they are not stored.
    c.format = 1;
    c.vault_id.reset();
    ASSERT_TRUE(db().save_vault_config(c).has_value());
    EXPECT_EQ(query_one(db(), "SELECT v2_meta FROM vault_config"), "<null>");
    auto r = db().load_vault_config();
    ASSERT_TRUE(r.has_value() && r->has_value());
    // A NULL v2_meta loads as format 0, although 1 was saved, so callers must not expect the first
    // format to come back as 1.
    EXPECT_EQ((*r)->format, 0u);
    EXPECT_FALSE((*r)->kdf);
    EXPECT_FALSE((*r)->wrapped_dek);
    EXPECT_FALSE((*r)->vault_id);
    auto copy = read_file(copy_path());
    EXPECT_NE(copy.find("\"vault_id\":null"), std::string::npos) << copy;
}

TEST_F(VaultConfigTest, SaveReplacesTheSingleRow) {
    auto c = v2_config();
    ASSERT_TRUE(db().save_vault_config(c).has_value());
    c.verifier = "second";
    c.timeout_minutes = 5;
    ASSERT_TRUE(db().save_vault_config(c).has_value());
    EXPECT_EQ(query_one(db(), "SELECT COUNT(*) FROM vault_config"), "1");
    EXPECT_EQ((*db().load_vault_config())->verifier, "second");
}

TEST_F(VaultConfigTest, StoredV2MetaVariants) {
    // Text that is not JSON gives format 0. JSON without a usable format gives 1, which covers a
    // missing field, 2.0, -1 and an array. A kdf or wrapped_dek of the wrong type is dropped while
    // the valid format 3 next to it is kept.
    struct Case {
        const char* stored;
        std::uint32_t format;
        bool kdf;
        bool dek;
    } cases[] = {
        {"'{}'", 1, false, false},
        {"'not json'", 0, false, false},
        {"'{\"format\":2.0}'", 1, false, false},
        {"'{\"format\":-1,\"wrapped_dek\":\"w\"}'", 1, false, true},
        {"'[1,2]'", 1, false, false},
        {"'{\"format\":3,\"kdf\":{\"alg\":1},\"wrapped_dek\":5}'", 3, false, false},
    };
    for (const auto& tc : cases) {
        // OR REPLACE on id 1 lets each case overwrite the row of the one before.
        exec_sql(db(), std::string("INSERT OR REPLACE INTO vault_config (id, salt, verifier, timeout_minutes, "
                                   "created_at, v2_meta) VALUES (1, '', 'v', 15, 7, ") +
                           tc.stored + ")");
        auto r = db().load_vault_config();
        ASSERT_TRUE(r.has_value() && r->has_value()) << tc.stored;
        EXPECT_EQ((*r)->format, tc.format) << tc.stored;
        EXPECT_EQ((*r)->kdf.has_value(), tc.kdf) << tc.stored;
        EXPECT_EQ((*r)->wrapped_dek.has_value(), tc.dek) << tc.stored;
    }
}

TEST_F(VaultConfigTest, TimeoutKeepsLow32BitsAndWrongTypeIsAnError) {
    exec_sql(db(),
             "INSERT INTO vault_config (id, salt, verifier, timeout_minutes, created_at) "
             "VALUES (1, '', 'v', 4294967301, 7)");
    auto r = db().load_vault_config();
    ASSERT_TRUE(r.has_value() && r->has_value());
    // 4294967301 is 2^32 + 5, so the low 32 bits leave 5.
    EXPECT_EQ((*r)->timeout_minutes, 5u);
    // created_at is not optional in the way v2_meta is: a text here fails the whole load.
    exec_sql(db(), "UPDATE vault_config SET created_at = 'soon'");
    EXPECT_FALSE(db().load_vault_config().has_value());
}

TEST_F(VaultConfigTest, CopyWriteFailureIsReportedAfterTheRowIsWritten) {
    std::filesystem::create_directory(copy_path());  // a directory in the copy's place
    // A file inside keeps the directory from being removed or replaced as an empty one.
    write_file(std::filesystem::path(copy_path()) / "x", "x");
    auto st = db().save_vault_config(v2_config());
    EXPECT_FALSE(st.has_value());
    // The new row stays in place despite the error, so a failed save does not mean that nothing
    // was stored.
    EXPECT_EQ(query_one(db(), "SELECT verifier FROM vault_config"), "vault:v2:verifier");
}

TEST(VaultConfigMemory, InMemoryDatabaseWritesNoCopy) {
    // There is no file to put a copy beside; adding the suffix to this name would create a stray
    // file in the working directory.
    auto db = init_open(":memory:");
    ASSERT_TRUE(db.has_value()) << db.error();
    EXPECT_TRUE((*db)->save_vault_config(v2_config()).has_value());
    EXPECT_FALSE(std::filesystem::exists(":memory:.vault-meta"));
}

}  // namespace
}  // namespace orv::testing
