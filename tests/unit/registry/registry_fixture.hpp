// Shared helpers of the registry tests: vault keys and sealed values, and an application state around a real
// database, vault, sync and account service, with the command table to call.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "commands/families.hpp"
#include "core/runtime.hpp"
#include "flows/registry_follow_up.hpp"
#include "services/store/database.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault_crypto/vault_crypto.hpp"
#include "support/temp_dir.hpp"
#include "unit/store/db_fixture.hpp"

namespace orv::testing {

inline vault::VaultKey v2_key(std::uint8_t fill, std::string vault_id = "vault-1") {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(fill);
    return vault::VaultKey::format2(std::move(vault_id), vault::Key32(bytes));
}

inline vault::VaultKey v1_key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(fill);
    return vault::VaultKey::format1(vault::Key32(bytes));
}

using Path = std::vector<vault::PathSegment>;

inline Path startup_path() { return {vault::PathSegment::key("startup_command")}; }
inline Path list_path(std::uint64_t i) {
    return {vault::PathSegment::key("extra"), vault::PathSegment::key("startup_commands"), vault::PathSegment::index(i),
            vault::PathSegment::key("command")};
}
inline Path snippet_path() { return {vault::PathSegment::key("command")}; }

inline std::string seal(const vault::VaultKey& key, std::string_view text, std::string store, std::string id,
                        Path path) {
    auto r = vault::encrypt_field(key, text, vault::FieldContext{std::move(store), std::move(id), std::move(path)});
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or("");
}

inline Host make_host(std::string id, std::string label = "web") {
    Host h;
    h.id = std::move(id);
    h.label = std::move(label);
    h.address = "10.0.0.1";
    h.port = 22;
    h.ssh_config.port = 22;
    h.ssh_config.username = "root";
    h.created_at = 100;
    h.updated_at = 200;
    return h;
}

// An application state with real services over a temp data directory, signed in or not.
class RegistryApp : public ::testing::Test {
protected:
    void SetUp() override {
        auto paths = std::make_shared<Paths>(dir_.path());
        auto db = init_open((dir_.path() / "data.db").string());
        ASSERT_TRUE(db.has_value()) << db.error();
        auto s = std::make_shared<AppState>();
        s->paths = paths;
        s->db = *db;
        s->auth = auth_restore_session(dir_.path(), "https://www.example.invalid");
        s->vault = std::make_shared<VaultService>(s->db);
        s->sync = std::make_shared<SyncService>("", nullptr, s->db, s->vault, s->auth, "device");
        s->tracking = std::make_shared<OnceCell<TrackingState>>();
        app_.state = s;
        commands::register_unbuilt(table_);
        commands::register_all_families(table_);
    }

    // The pushes the edits queued end before the state goes.
    void TearDown() override { pushes_done(); }
    // Waits for the pushes that follow the edits in the background.
    void pushes_done() { EXPECT_TRUE(registry::wait_for_background_pushes(std::chrono::seconds(30))); }

    void sign_in() {
        app_.state->auth->set_session("session-1", std::nullopt);
        app_.state->auth->set_tarsel_id("account-1");
    }

    // Calls a command through the table and waits for its answer.
    Result<json::Value> call(const std::string& name, json::Value args = json::Value::object()) {
        auto done = std::make_shared<std::promise<Result<json::Value>>>();
        auto respond = [done](Result<json::Value> r) { done->set_value(std::move(r)); };
        EXPECT_TRUE(commands::invoke_handler(table_, app_, commands::Invocation{name, std::move(args), respond}));
        auto f = done->get_future();
        EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
        return f.get();
    }

    Database& db() { return *app_.state->db; }
    std::string sql(const std::string& q) { return query_one(db(), q); }
    std::string setting(const std::string& key) { return sql("SELECT value FROM settings WHERE key='" + key + "'"); }

    TempDir dir_;
    App app_;
    commands::CommandTable table_;
};

}  // namespace orv::testing
