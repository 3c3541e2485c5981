#include <gtest/gtest.h>

#include <string>

#include "directory_fixture.hpp"
#include "env/service_environment.hpp"

using orv::ServiceEnvironment;
namespace waf = orv::native_waf;

namespace {

const orv::ServiceSettings kSettings = orv::testing::test_settings();

bool regional(const std::string& host, ServiceEnvironment env = ServiceEnvironment::primary) {
    return waf::is_regional_host(host, env, kSettings);
}

}  // namespace

TEST(RegionalHost, AcceptsWellFormedLabelsOfTheEnvironmentsDomainOnly) {
    EXPECT_TRUE(regional("a.orvtest.localhost"));
    EXPECT_TRUE(regional("ams-1.orvtest.localhost"));
    EXPECT_TRUE(regional("0.orvtest.localhost"));
    EXPECT_TRUE(regional(std::string(63, 'a') + ".orvtest.localhost"));
    EXPECT_TRUE(regional("a.orvdev.localhost", ServiceEnvironment::secondary));

    EXPECT_FALSE(regional("a.orvtest.localhost", ServiceEnvironment::secondary));
    EXPECT_FALSE(regional("a.orvtest.localhost", ServiceEnvironment::none));
    EXPECT_FALSE(regional("a.orvdev.localhost", ServiceEnvironment::primary));
}

TEST(RegionalHost, RefusesBadLabelsAndLookAlikes) {
    for (const std::string& host : {
             std::string("www.orvtest.localhost"),
             std::string(64, 'a') + ".orvtest.localhost",
             std::string("-a.orvtest.localhost"),
             std::string("a-.orvtest.localhost"),
             std::string("-.orvtest.localhost"),
             std::string("A.orvtest.localhost"),
             std::string("Ams.orvtest.localhost"),
             std::string("a_b.orvtest.localhost"),
             std::string("a.b.orvtest.localhost"),
             std::string("orvtest.localhost"),
             std::string(".orvtest.localhost"),
             std::string("aorvtest.localhost"),
             std::string("a.ORVTEST.localhost"),
             std::string("a.orvtest.localhost."),
             std::string("a.orvtest.localhost:443"),
             std::string("\xc3\xa4.orvtest.localhost"),
             std::string(""),
         }) {
        EXPECT_FALSE(regional(host)) << host;
    }
}

TEST(ServiceSettings, TenantHostsAndEnvironmentWords) {
    EXPECT_EQ(orv::tenant_hosts(kSettings, ServiceEnvironment::primary),
              (std::vector<std::string>{"eu.orvtest.localhost", "us.orvtest.localhost", "ap.orvtest.localhost",
                                        "sa.orvtest.localhost"}));
    EXPECT_TRUE(orv::tenant_hosts(kSettings, ServiceEnvironment::none).empty());
    EXPECT_TRUE(orv::is_tenant_host(kSettings, "sa.orvdev.localhost", ServiceEnvironment::secondary));
    EXPECT_FALSE(orv::is_tenant_host(kSettings, "sa.orvdev.localhost", ServiceEnvironment::primary));
    EXPECT_FALSE(orv::is_tenant_host(kSettings, "SA.orvtest.localhost", ServiceEnvironment::primary));

    EXPECT_EQ(orv::directory_environment(ServiceEnvironment::primary), "prod");
    EXPECT_EQ(orv::directory_environment(ServiceEnvironment::secondary), "dev");
    EXPECT_EQ(orv::directory_environment(ServiceEnvironment::none), "");

    EXPECT_EQ(orv::environment_for_web_origin(kSettings, "https://www.orvtest.localhost"), ServiceEnvironment::primary);
    EXPECT_EQ(orv::environment_for_web_origin(kSettings, "https://www.orvdev.localhost"),
              ServiceEnvironment::secondary);
    EXPECT_EQ(orv::environment_for_web_origin(kSettings, "https://www.orvtest.localhost/"), ServiceEnvironment::none);
}

TEST(ServiceSettings, BuiltInDefaultsComeFromTheBuild) {
    const auto& d = orv::default_service_settings();
    EXPECT_EQ(d.primary_domain, ORV_PRIMARY_DOMAIN);
    EXPECT_EQ(d.secondary_domain, ORV_SECONDARY_DOMAIN);
    EXPECT_EQ(d.primary_web_origin, ORV_DEFAULT_WEB_ORIGIN);
    EXPECT_EQ(d.secondary_web_origin, ORV_SECONDARY_WEB_ORIGIN);
    EXPECT_EQ(d.tenant_labels, orv::split_labels(ORV_TENANT_LABELS));
    ASSERT_EQ(d.tenant_labels.size(), 4u);
    // The built-in tenant hosts must themselves be regional hosts, or no directory could ever be accepted.
    for (auto env : {ServiceEnvironment::primary, ServiceEnvironment::secondary})
        for (const auto& host : orv::tenant_hosts(d, env)) EXPECT_TRUE(waf::is_regional_host(host, env)) << host;
    EXPECT_TRUE(d.ca_file.empty());
    EXPECT_TRUE(d.resolve.empty());
}

TEST(ServiceSettings, SplitLabels) {
    EXPECT_EQ(orv::split_labels("eu,us,,ap,"), (std::vector<std::string>{"eu", "us", "ap"}));
    EXPECT_TRUE(orv::split_labels("").empty());
}
