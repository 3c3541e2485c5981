// The upgrade of credentials an older version synced in the clear: which records qualify, what is pushed,
// what stays queued when the push fails, and the generation rules that stop it.
#include <gtest/gtest.h>

#include "core/vault_text.hpp"
#include "services/store/database.hpp"
#include "services/sync/credential_upgrade.hpp"
#include "services/sync/vault_meta_sync.hpp"
#include "support/log_capture.hpp"
#include "unit/store/db_fixture.hpp"
#include "unit/sync/sync_fixture.hpp"

namespace orv::testing {
namespace {

using json::Value;
using sync_service::GenerationDecision;

Host host(const std::string& id, std::optional<std::string> password) {
    Host h;
    h.id = id;
    h.label = id;
    h.address = "192.0.2.1";
    h.port = 22;
    h.ssh_config.username = "root";
    h.ssh_config.password = std::move(password);
    return h;
}

Value wire_host(const std::string& id, const std::string& password) {
    return {{"id", id},
            {"label", id},
            {"address", "192.0.2.1"},
            {"port", 22},
            {"tags", Value::array()},
            {"notes", ""},
            {"os", "linux"},
            {"ssh_config", {{"username", "root"}, {"password", password}}},
            {"updated_at", 1}};
}

Value wire_identity(const std::string& id, const std::string& password) {
    return {{"id", id}, {"label", id}, {"username", "root"}, {"password", password}, {"updated_at", 1}};
}

bool sealed(const std::optional<std::string>& v) { return v && is_sealed(std::string_view(*v)); }

// The cloud holds h1, h2 and h4 in the clear and h3 sealed; i1 in the clear.
class CredentialUpgrade : public SyncCommands {
protected:
    void SetUp() override {
        create_vault();
        auto h2 = host("h2", std::nullopt);
        h2.ssh_config.private_key = "-----BEGIN KEY-----";
        h2.ssh_config.passphrase = "vault:AES256:kept-as-it-is";
        for (const auto& h : {host("h1", "pw1"), h2, host("h3", "pw3"), host("h4", "pw4")})
            ASSERT_TRUE(db().insert_host(h).has_value());
        exec_sql(db(), "UPDATE hosts SET sync_status = 3 WHERE id = 'h4'");
        Identity i;
        i.id = "i1";
        i.label = "i1";
        i.username = "root";
        i.password = "ipw";
        ASSERT_TRUE(db().insert_identity(i).has_value());
    }

    // Pulls see `cloud`; pushes are answered `push_status` (200: every action taken).
    void serve(int push_status = 200) {
        on_sync([this, push_status](const std::string& body) {
            auto req = Value::parse(body);
            std::string items;
            bool pushes = false;
            for (const auto& a : req["actions"]) {
                if (!items.empty()) items += ",";
                if (a["action"] == "pull") {
                    Value pull = {{"action", "pull"},
                                  {"hosts", cloud_hosts},
                                  {"identities", cloud_identities},
                                  {"groups", Value::array()},
                                  {"snippets", Value::array()}};
                    items += pull.dump();
                    continue;
                }
                pushes = true;
                Value r = {{"action", a["action"]},
                           {"type", a["type"]},
                           {"id", a["data"]["id"]},
                           {"ok", true},
                           {"data", {{"mtime", 5}}}};
                items += r.dump();
            }
            if (pushes && push_status != 200) return HttpResponse::json("<html/>", push_status);
            return HttpResponse::json(answer(items));
        });
    }

    Value cloud_hosts = Value::array(
        {wire_host("h1", "pw1"), wire_host("h2", "pw2"), wire_host("h3", "vault:v2:x"), wire_host("h4", "pw4")});
    Value cloud_identities = Value::array({wire_identity("i1", "ipw")});

    std::map<std::string, Host> local_hosts() {
        std::map<std::string, Host> out;
        auto hosts = db().get_all_hosts();
        EXPECT_TRUE(hosts.has_value());
        for (auto& h : hosts.value_or(std::vector<Host>{})) out[h.id] = h;
        return out;
    }
    Identity local_identity() { return db().list_identities().value().at(0); }
    // The upserts of the last request that pushed anything.
    std::vector<Value> pushed() {
        std::vector<Value> out;
        for (const auto& r : sync_requests()) {
            auto body = Value::parse(r.body);
            for (const auto& a : body["actions"])
                if (a["action"] == "upsert") out.push_back(a);
        }
        return out;
    }
};

TEST_F(CredentialUpgrade, SealsWhatTheCloudHoldsInTheClearAndAnswersTheCounts) {
    serve();
    LogCapture logs;
    auto counts = call("sync_upgrade_plaintext_credentials", {{"authToken", "t"}});
    ASSERT_TRUE(counts.has_value()) << counts.error();
    EXPECT_EQ(*counts, Value::array({2, 1}));
    EXPECT_TRUE(logs.contains("[Sync] cloud plaintext credential scan hosts:3 identities:1"));
    EXPECT_TRUE(logs.contains("[Sync] upgrading plaintext credentials hosts:2 identities:1"));
    EXPECT_TRUE(logs.contains("[Sync] sync_upgrade_plaintext_credentials ok hosts:2 identities:1"));

    auto hosts = local_hosts();
    EXPECT_TRUE(sealed(hosts["h1"].ssh_config.password));
    EXPECT_TRUE(sealed(hosts["h2"].ssh_config.private_key));
    EXPECT_EQ(hosts["h2"].ssh_config.passphrase, "vault:AES256:kept-as-it-is") << "already sealed stays";
    EXPECT_EQ(hosts["h3"].ssh_config.password, "pw3") << "its cloud copy is sealed already";
    EXPECT_EQ(hosts["h4"].ssh_config.password, "pw4") << "held back by a vault change";
    EXPECT_TRUE(sealed(local_identity().password));
    EXPECT_EQ(db().list_entity_pending().value().size(), 0u) << "the push took the identity";

    auto upserts = pushed();
    ASSERT_EQ(upserts.size(), 3u);
    for (const auto& a : upserts) {
        const auto& data = a["data"];
        const auto& creds = a["type"] == "host" ? data["ssh_config"] : data;
        for (const char* f : {"password", "private_key", "passphrase"})
            if (creds.contains(f)) {
                EXPECT_TRUE(is_sealed(std::string_view(creds[f].get<std::string>()))) << a;
            }
    }

    // Nothing left that is plain both here and in the cloud.
    auto again = call("sync_upgrade_plaintext_credentials", {{"authToken", "t"}});
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, Value::array({0, 0}));
}

TEST_F(CredentialUpgrade, AFailedPushLeavesTheSealedRecordsQueued) {
    serve(502);
    auto counts = call("sync_upgrade_plaintext_credentials", {{"authToken", "t"}});
    ASSERT_FALSE(counts.has_value());
    EXPECT_EQ(counts.error(), "Server error: HTTP 502 shape:non_json");

    auto hosts = local_hosts();
    EXPECT_TRUE(sealed(hosts["h1"].ssh_config.password));
    EXPECT_EQ(hosts["h1"].sync_status, 1) << "pending: the automatic sync pushes it again";
    EXPECT_TRUE(sealed(local_identity().password));
    auto queued = db().list_entity_pending().value();
    ASSERT_EQ(queued.size(), 1u) << "a sealed identity must still reach the cloud";
    EXPECT_EQ(queued[0].first, "coverage_entity_pending:identity:i1");
    auto action = Value::parse(queued[0].second);
    EXPECT_TRUE(is_sealed(std::string_view(action["data"]["password"].get<std::string>()))) << action;
}

TEST_F(CredentialUpgrade, ALockedVaultAsksNothing) {
    serve();
    ASSERT_TRUE(vault().lock().has_value());
    auto counts = call("sync_upgrade_plaintext_credentials", {{"authToken", "t"}});
    ASSERT_TRUE(counts.has_value()) << counts.error();
    EXPECT_EQ(*counts, Value::array({0, 0}));
    EXPECT_TRUE(sync_requests().empty());
}

TEST_F(CredentialUpgrade, AnAnswerOfAnotherGenerationStopsIt) {
    ASSERT_TRUE(vault().set_vault_id("local-v").has_value());
    on_sync(
        [](const std::string&) { return HttpResponse::json(answer(pull_item(R"("retired_vault_ids":["local-v"])"))); });
    LogCapture logs;
    auto counts = call("sync_upgrade_plaintext_credentials", {{"authToken", "t"}});
    ASSERT_TRUE(counts.has_value()) << counts.error();
    EXPECT_EQ(*counts, Value::array({0, 0}));
    EXPECT_TRUE(logs.contains("[Sync] credential upgrade skipped reason:generation_not_current decision:Changed"));
    EXPECT_EQ(local_hosts()["h1"].ssh_config.password, "pw1");
}

TEST(GenerationOfAnAnswer, DecisionAndMatchTable) {
    auto meta = [](const std::string& id) {
        vault::VaultMeta m;
        m.vault_id = id;
        m.verifier = "x";
        return m;
    };
    struct Case {
        const char* name;
        std::optional<std::string> local;
        std::optional<vault::VaultMeta> cloud;
        std::vector<std::string> retired;
        bool rotating;
        GenerationDecision decision;
        bool matches;
    };
    const Case cases[] = {
        {"no local id, nothing", std::nullopt, std::nullopt, {}, false, GenerationDecision::Current, true},
        {"no local id, rotating", std::nullopt, std::nullopt, {}, true, GenerationDecision::Rotating, true},
        {"no local id, cloud id", std::nullopt, meta("v1"), {}, false, GenerationDecision::Current, false},
        {"same id", "v1", meta("v1"), {}, false, GenerationDecision::Current, true},
        {"same id, rotating", "v1", meta("v1"), {}, true, GenerationDecision::Rotating, true},
        {"other id", "v1", meta("v2"), {}, false, GenerationDecision::Changed, false},
        {"retired", "v1", meta("v1"), {"v1"}, false, GenerationDecision::Changed, true},
        {"no meta, other retired", "v1", std::nullopt, {"v0"}, false, GenerationDecision::Current, false},
        {"no meta, none retired", "v1", std::nullopt, {}, false, GenerationDecision::Current, true},
    };
    for (const auto& c : cases) {
        SyncActionResult::Pull pull;
        pull.vault_meta = c.cloud;
        pull.retired_vault_ids = c.retired;
        if (c.rotating) pull.vault_rotation = CloudRotation{std::nullopt, "rotating", std::nullopt, 0};
        auto gen = sync_service::answer_generation(pull, c.local);
        EXPECT_EQ(gen.decision, c.decision) << c.name;
        EXPECT_EQ(gen.matches, c.matches) << c.name;
    }
}

TEST(InjectVaultMeta, KeepsTheOtherKeysAndRefusesWhatIsNoDocument) {
    vault::VaultMeta meta;
    meta.vault_id = "v1";
    meta.verifier = "ver";
    const std::string stamped = R"({"vault_id":"v1","verifier":"ver","verifier_v":1})";
    struct Case {
        const char* name;
        std::string document;
        std::string expected;  // the result, or the error text
        bool ok;
    };
    const Case cases[] = {
        {"empty", "", R"({"vault_meta":)" + stamped + "}", true},
        {"blank", " \n\t", R"({"vault_meta":)" + stamped + "}", true},
        {"replaces, keys sorted", R"({"vault_meta":{"vault_id":"old"},"theme":"dark"})",
         R"({"theme":"dark","vault_meta":)" + stamped + "}", true},
        {"array", "[1]", "cloud_settings root is not an object", false},
        {"not json", "{theme", "cloud_settings is not valid JSON: ", false},
    };
    for (const auto& c : cases) {
        auto r = sync_service::inject_vault_meta(c.document, meta);
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        if (c.ok)
            EXPECT_EQ(*r, c.expected) << c.name;
        else
            EXPECT_TRUE(r.error().starts_with(c.expected)) << c.name << ": " << r.error();
    }
}

}  // namespace
}  // namespace orv::testing
