#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "directory_fixture.hpp"
#include "env/api_origin.hpp"
#include "env/region_directory.hpp"

using namespace std::chrono_literals;
using orv::ServiceEnvironment;
using orv::json::Value;
namespace rd = orv::region_directory;
using orv::testing::directory_doc;
using orv::testing::region;

namespace {

constexpr auto P = ServiceEnvironment::primary;
constexpr auto S = ServiceEnvironment::secondary;

std::string text(const Value& v) { return v.dump(); }

std::string error_of(const orv::Status& s) { return s ? std::string("ok") : s.error(); }

std::vector<std::string> hosts(int n, const std::string& prefix = "h") {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + ".orvtest.localhost");
    return out;
}

class Validation : public ::testing::Test {
protected:
    orv::ServiceSettings settings = orv::testing::test_settings();
    std::shared_ptr<rd::Cache> cache = rd::Cache::create(settings);

    std::string check(const Value& doc, ServiceEnvironment env = P) {
        return error_of(cache->validate_region_directory(text(doc), env));
    }
};

struct Case {
    const char* name;
    std::function<void(Value&)> change;
    const char* expected;
};

}  // namespace

TEST_F(Validation, TableOfDocuments) {
    const Case cases[] = {
        {"valid", [](Value&) {}, "ok"},
        // Shape and types.
        {"top level extra key", [](Value& d) { d["signature"] = "x"; }, "invalid directory"},
        {"top level key missing", [](Value& d) { d.erase("ttl_seconds"); }, "invalid directory"},
        {"region extra key", [](Value& d) { d["regions"][0]["name"] = "Tenants"; }, "invalid directory"},
        {"region key missing", [](Value& d) { d["regions"][0].erase("sso_only"); }, "invalid directory"},
        {"revision negative", [](Value& d) { d["revision"] = -1; }, "invalid directory"},
        {"revision fractional", [](Value& d) { d["revision"] = 1.5; }, "invalid directory"},
        {"revision as text", [](Value& d) { d["revision"] = "1"; }, "invalid directory"},
        {"ttl null", [](Value& d) { d["ttl_seconds"] = nullptr; }, "invalid directory"},
        {"sso_only as text", [](Value& d) { d["regions"][0]["sso_only"] = "true"; }, "invalid directory"},
        {"host not text", [](Value& d) { d["regions"][0]["hosts"].push_back(7); }, "invalid directory"},
        {"regions an object", [](Value& d) { d["regions"] = Value::object(); }, "invalid directory"},
        {"region an array", [](Value& d) { d["regions"][0] = Value::array(); }, "invalid directory"},
        {"document an array", [](Value& d) { d = Value::array({d}); }, "invalid directory"},
        // Envelope.
        {"schema 2", [](Value& d) { d["schema_version"] = 2; }, "invalid directory envelope"},
        {"schema 0", [](Value& d) { d["schema_version"] = 0; }, "invalid directory envelope"},
        {"revision 0", [](Value& d) { d["revision"] = 0; }, "invalid directory envelope"},
        {"revision u64 max", [](Value& d) { d["revision"] = UINT64_MAX; }, "ok"},
        {"ttl 0", [](Value& d) { d["ttl_seconds"] = 0; }, "invalid directory envelope"},
        {"ttl 301", [](Value& d) { d["ttl_seconds"] = 301; }, "invalid directory envelope"},
        {"ttl 300", [](Value& d) { d["ttl_seconds"] = 300; }, "ok"},
        {"ttl 1", [](Value& d) { d["ttl_seconds"] = 1; }, "ok"},
        {"environment of the other domain", [](Value& d) { d["environment"] = "dev"; }, "invalid directory envelope"},
        {"environment in capitals", [](Value& d) { d["environment"] = "PROD"; }, "invalid directory envelope"},
        {"origin with trailing slash", [](Value& d) { d["canonical_origin"] = "https://www.orvtest.localhost/"; },
         "invalid directory envelope"},
        {"origin of the other domain", [](Value& d) { d["canonical_origin"] = "https://www.orvdev.localhost"; },
         "invalid directory envelope"},
        {"65 regions",
         [](Value& d) {
             for (int i = 0; i < 64; ++i)
                 d["regions"].push_back(region("r" + std::to_string(i), hosts(1, "x" + std::to_string(i))));
         },
         "invalid directory envelope"},
        {"64 regions",
         [](Value& d) {
             for (int i = 0; i < 63; ++i)
                 d["regions"].push_back(region("r" + std::to_string(i), hosts(1, "x" + std::to_string(i))));
         },
         "ok"},
        // Regions.
        {"code starts with a digit", [](Value& d) { d["regions"][0]["code"] = "1eu"; }, "invalid directory region"},
        {"code starts with dash", [](Value& d) { d["regions"][0]["code"] = "-eu"; }, "invalid directory region"},
        {"code with capital", [](Value& d) { d["regions"][0]["code"] = "eU"; }, "invalid directory region"},
        {"code with dot", [](Value& d) { d["regions"][0]["code"] = "eu.1"; }, "invalid directory region"},
        {"code empty", [](Value& d) { d["regions"][0]["code"] = ""; }, "invalid directory region"},
        {"code used twice", [](Value& d) { d["regions"].push_back(region("tenants", hosts(1))); },
         "invalid directory region"},
        {"login path with trailing slash", [](Value& d) { d["regions"][0]["login_path"] = "/login_sso/"; },
         "invalid directory region"},
        {"login path other", [](Value& d) { d["regions"][0]["login_path"] = "/login"; }, "invalid directory region"},
        {"region without hosts", [](Value& d) { d["regions"].push_back(region("empty", {})); },
         "invalid directory region"},
        {"sso_only false is fine", [](Value& d) { d["regions"][0]["sso_only"] = false; }, "ok"},
        // Hosts.
        {"same host in two regions",
         [](Value& d) { d["regions"].push_back(region("again", {"eu.orvtest.localhost"})); }, "invalid directory host"},
        {"same host twice in one region",
         [](Value& d) {
             d["regions"].push_back(region("twice", {"ams.orvtest.localhost", "ams.orvtest.localhost"}));
         },
         "invalid directory host"},
        {"host in capitals", [](Value& d) { d["regions"].push_back(region("x", {"AMS.orvtest.localhost"})); },
         "invalid directory host"},
        {"www host", [](Value& d) { d["regions"].push_back(region("x", {"www.orvtest.localhost"})); },
         "invalid directory host"},
        {"host of the other domain", [](Value& d) { d["regions"].push_back(region("x", {"ams.orvdev.localhost"})); },
         "invalid directory host"},
        {"host with port", [](Value& d) { d["regions"].push_back(region("x", {"ams.orvtest.localhost:443"})); },
         "invalid directory host"},
        // Membership.
        {"no regions", [](Value& d) { d["regions"] = Value::array(); }, "invalid directory membership"},
        {"tenant host missing", [](Value& d) { d["regions"][0]["hosts"].erase(d["regions"][0]["hosts"].begin() + 2); },
         "invalid directory membership"},
        {"tenant spread over regions",
         [](Value& d) {
             d["regions"][0]["hosts"].erase(d["regions"][0]["hosts"].begin());
             d["regions"].push_back(region("more", {"eu.orvtest.localhost"}));
         },
         "ok"},
        {"128 hosts", [](Value& d) { d["regions"].push_back(region("many", hosts(124))); }, "ok"},
        {"129 hosts", [](Value& d) { d["regions"].push_back(region("many", hosts(125))); },
         "invalid directory membership"},
    };
    for (const auto& c : cases) {
        auto doc = directory_doc(settings, P);
        c.change(doc);
        auto fresh = rd::Cache::create(settings);
        EXPECT_EQ(error_of(fresh->validate_region_directory(text(doc), P)), c.expected) << c.name;
    }
}

TEST_F(Validation, TextThatIsNotAStrictDocument) {
    auto doc = text(directory_doc(settings, P));
    EXPECT_EQ(error_of(cache->validate_region_directory("", P)), "invalid directory");
    EXPECT_EQ(error_of(cache->validate_region_directory("{", P)), "invalid directory");
    EXPECT_EQ(error_of(cache->validate_region_directory(doc + " x", P)), "invalid directory");
    // A key given twice is refused even when both values would pass.
    auto twice = doc;
    twice.insert(1, "\"revision\":1,");
    EXPECT_EQ(error_of(cache->validate_region_directory(twice, P)), "invalid directory");
    EXPECT_EQ(error_of(cache->validate_region_directory(doc + "\n\t ", P)), "ok");
}

TEST_F(Validation, TheSecondaryEnvironmentUsesItsOwnWordOriginAndHosts) {
    EXPECT_EQ(check(directory_doc(settings, S, 1, 60, {"ams.orvdev.localhost"}), S), "ok");
    EXPECT_EQ(check(directory_doc(settings, S), P), "invalid directory envelope");
    EXPECT_EQ(check(directory_doc(settings, P), S), "invalid directory envelope");
    EXPECT_EQ(check(directory_doc(settings, P), ServiceEnvironment::none), "invalid directory envelope");
}

TEST_F(Validation, ARefusedDocumentLeavesTheSlotAsItWas) {
    ASSERT_EQ(check(directory_doc(settings, P, 3, 60, {"ams.orvtest.localhost"})), "ok");
    auto bad = directory_doc(settings, P, 4, 60, {"fra.orvtest.localhost"});
    bad["regions"][1]["login_path"] = "/x";
    EXPECT_EQ(check(bad), "invalid directory region");
    auto slot = cache->slot(P);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->revision, 3u);
    EXPECT_TRUE(slot->hosts.contains("ams.orvtest.localhost"));
    EXPECT_FALSE(slot->hosts.contains("fra.orvtest.localhost"));
    EXPECT_FALSE(cache->slot(S).has_value());
}

TEST_F(Validation, ALowerRevisionIsRefusedAndAnEqualOneRenewsTheExpiry) {
    ASSERT_EQ(check(directory_doc(settings, P, 7, 1, {"ams.orvtest.localhost"})), "ok");
    auto first = cache->slot(P)->expires_at;

    EXPECT_EQ(check(directory_doc(settings, P, 6, 300, {"fra.orvtest.localhost"})), "directory revision rollback");
    EXPECT_EQ(cache->slot(P)->revision, 7u);
    EXPECT_FALSE(cache->trusted_regional_origin("fra.orvtest.localhost", P));
    EXPECT_EQ(cache->slot(P)->expires_at, first);

    EXPECT_EQ(check(directory_doc(settings, P, 7, 300, {"fra.orvtest.localhost"})), "ok");
    auto renewed = cache->slot(P);
    EXPECT_EQ(renewed->revision, 7u);
    EXPECT_GE(renewed->expires_at - first, 298s);
    EXPECT_TRUE(cache->trusted_regional_origin("fra.orvtest.localhost", P));
    EXPECT_FALSE(cache->trusted_regional_origin("ams.orvtest.localhost", P));  // replaced whole

    EXPECT_EQ(check(directory_doc(settings, P, 8, 300)), "ok");
    EXPECT_EQ(cache->slot(P)->revision, 8u);
}

TEST_F(Validation, RevisionsOfTheTwoEnvironmentsAreIndependent) {
    ASSERT_EQ(check(directory_doc(settings, P, 9)), "ok");
    EXPECT_EQ(check(directory_doc(settings, S, 2), S), "ok");
}

// ---- lookups ----

TEST_F(Validation, TenantHostsAreTrustedWithAnEmptyCache) {
    EXPECT_EQ(cache->trusted_regional_origin("eu.orvtest.localhost", P), "https://eu.orvtest.localhost");
    EXPECT_EQ(cache->trusted_regional_origin("sa.orvdev.localhost", S), "https://sa.orvdev.localhost");
    EXPECT_FALSE(cache->trusted_regional_origin("sa.orvdev.localhost", P));
    EXPECT_FALSE(cache->trusted_regional_origin("EU.orvtest.localhost", P));
    EXPECT_FALSE(cache->trusted_regional_origin("eu.orvtest.localhost", ServiceEnvironment::none));
    EXPECT_FALSE(cache->trusted_regional_origin("www.orvtest.localhost", P));
    EXPECT_FALSE(cache->contains_host("eu.orvtest.localhost", P));
}

TEST_F(Validation, AListedHostIsTrustedOnlyInItsOwnEnvironment) {
    ASSERT_EQ(check(directory_doc(settings, P, 1, 60, {"ams.orvtest.localhost"})), "ok");
    ASSERT_EQ(check(directory_doc(settings, S, 1, 60, {"fra.orvdev.localhost"}), S), "ok");
    EXPECT_EQ(cache->trusted_regional_origin("ams.orvtest.localhost", P), "https://ams.orvtest.localhost");
    EXPECT_TRUE(cache->contains_host("ams.orvtest.localhost", P));
    EXPECT_FALSE(cache->trusted_regional_origin("ams.orvtest.localhost", S));
    EXPECT_FALSE(cache->trusted_regional_origin("fra.orvdev.localhost", P));
    EXPECT_EQ(cache->trusted_regional_origin("fra.orvdev.localhost", S), "https://fra.orvdev.localhost");
    EXPECT_FALSE(cache->trusted_regional_origin("ams.orvtest.localhost", ServiceEnvironment::none));
    // Exact comparison only.
    EXPECT_FALSE(cache->trusted_regional_origin("ams.orvtest.localhost.", P));
    EXPECT_FALSE(cache->trusted_regional_origin("https://ams.orvtest.localhost", P));
}

TEST_F(Validation, AListedHostExpiresAfterTheTtlButTheRevisionStays) {
    ASSERT_EQ(check(directory_doc(settings, P, 7, 1, {"ams.orvtest.localhost"})), "ok");
    EXPECT_TRUE(cache->trusted_regional_origin("ams.orvtest.localhost", P));
    std::this_thread::sleep_for(1050ms);
    EXPECT_FALSE(cache->trusted_regional_origin("ams.orvtest.localhost", P));
    EXPECT_FALSE(cache->contains_host("ams.orvtest.localhost", P));
    EXPECT_TRUE(cache->trusted_regional_origin("eu.orvtest.localhost", P));  // tenants stay trusted

    EXPECT_EQ(check(directory_doc(settings, P, 6, 60, {"ams.orvtest.localhost"})), "directory revision rollback");
    EXPECT_FALSE(cache->trusted_regional_origin("ams.orvtest.localhost", P));
    EXPECT_EQ(check(directory_doc(settings, P, 7, 60, {"ams.orvtest.localhost"})), "ok");
    EXPECT_TRUE(cache->trusted_regional_origin("ams.orvtest.localhost", P));
}

TEST(ProcessWideDirectory, TrustsTheBuiltInTenantHostsWithoutTheNetwork) {
    const auto& d = orv::default_service_settings();
    for (auto env : {P, S}) {
        for (const auto& host : orv::tenant_hosts(d, env))
            EXPECT_EQ(orv::api_origin::trusted_regional_origin(host, env), "https://" + host);
    }
    EXPECT_FALSE(orv::api_origin::trusted_regional_origin("www." + d.primary_domain, P));
    EXPECT_FALSE(rd::contains_host(orv::tenant_hosts(d, P).front(), P));
}
