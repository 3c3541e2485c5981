// A vault service over a real SQLCipher file in a temp folder, and ways to look at that file from outside.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "services/store/database.hpp"
#include "services/vault/vault_service.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "unit/store/db_fixture.hpp"

namespace orv::testing {

inline constexpr const char* kVaultPassword = "Correct-Horse-Battery-9";
inline constexpr const char* kOtherPassword = "Another-Strong-Phrase-7";

class VaultTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    // (Re)opens the file as a fresh start of the program would.
    void open() {
        vault_.reset();
        db_.reset();
        auto db = init_open(db_path().string());
        ASSERT_TRUE(db.has_value()) << db.error();
        db_ = *db;
        vault_ = std::make_shared<VaultService>(db_);
    }
    std::filesystem::path db_path() const { return dir_ / "data.db"; }
    std::filesystem::path meta_path() const { return dir_ / "data.db.vault-meta"; }
    void set_floor(const std::string& v) { write_file(dir_ / "data.db.vault-floor", v); }

    vault::VaultConfig create(const char* password = kVaultPassword, std::uint32_t timeout = 15) {
        auto c = vault_->create(password, timeout);
        EXPECT_TRUE(c.has_value()) << c.error();
        return c ? *c : vault::VaultConfig{};
    }

    // What the sqlcipher tool reads from the file with the given key (or none).
    int cli_count_hosts(const DbKey* key, std::string* out = nullptr) {
        std::string script = key ? key_pragma(*key) : "";
        script += "SELECT count(*) FROM hosts;\n";
        return sqlcipher_cli(db_path(), script, out);
    }

    Database& db() { return *db_; }
    VaultService& vault() { return *vault_; }

    TempDir dir_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<VaultService> vault_;
};

inline DbKey db_key_of(const vault::VaultKey& key) {
    auto k = vault::sqlcipher_key_from(key);
    DbKey out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = k.data()[i];
    return out;
}

inline Host sample_host(std::string id) {
    Host h;
    h.id = std::move(id);
    h.label = "web";
    h.address = "192.0.2.10";
    h.ssh_config.username = "ann";
    return h;
}

}  // namespace orv::testing
