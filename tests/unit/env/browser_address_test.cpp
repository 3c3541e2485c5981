#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/http_client.hpp"

using orv::browser_address;
using orv::TransportOverrides;

namespace {

// Restores the process's overrides when a test ends.
class WithOverrides {
public:
    explicit WithOverrides(std::vector<std::string> connect_to) : saved_(orv::transport_overrides()) {
        TransportOverrides o;
        o.connect_to = std::move(connect_to);
        orv::set_transport_overrides(o);
    }
    ~WithOverrides() { orv::set_transport_overrides(saved_); }

private:
    TransportOverrides saved_;
};

TEST(BrowserAddress, FollowsTheConnectionTargetOfTheOverrides) {
    struct Case {
        std::vector<std::string> connect_to;
        std::string url, expected;
    };
    const Case cases[] = {
        // The stand-in's own entry: any host and port go to loopback.
        {{"::127.0.0.1:40123"},
         "https://www.example.test/app/signin?login=n1&provider=google#x",
         "https://127.0.0.1:40123/app/signin?login=n1&provider=google#x"},
        {{"::[::1]:40123"}, "https://www.example.test/a", "https://[::1]:40123/a"},
        // An entry for one host and port applies to that host and port only.
        {{"www.example.test:443:127.0.0.1:9"}, "https://www.example.test/a", "https://127.0.0.1:9/a"},
        {{"www.example.test:443:127.0.0.1:9"}, "https://other.test/a", "https://other.test/a"},
        {{"www.example.test:443:127.0.0.1:9"}, "https://www.example.test:8443/a", "https://www.example.test:8443/a"},
        // An empty target host keeps the host; the first entry that matches wins; malformed entries are skipped.
        {{":443::9"}, "https://www.example.test/a", "https://www.example.test:9/a"},
        {{"broken", "other.test:443:127.0.0.1:1", "::127.0.0.1:2"},
         "https://www.example.test/a",
         "https://127.0.0.1:2/a"},
        // Nothing to follow: the address is kept as it is.
        {{}, "https://www.example.test/a", "https://www.example.test/a"},
        {{"::127.0.0.1:40123"}, "orvantixterminal://auth/callback?code=1", "orvantixterminal://auth/callback?code=1"},
        {{"::127.0.0.1:40123"}, "not a url", "not a url"},
    };
    for (const auto& c : cases) {
        WithOverrides scope(c.connect_to);
        EXPECT_EQ(browser_address(c.url), c.expected) << c.url;
    }
}

TEST(BrowserAddress, SelfApprovalNeedsBothTheSettingAndTheOverrides) {
    struct Case {
        const char* setting;
        std::vector<std::string> connect_to;
        bool expected;
    };
    const Case cases[] = {
        {"1", {"::127.0.0.1:40123"}, true},
        {"1", {}, false},
        {"yes", {"::127.0.0.1:40123"}, false},
        {nullptr, {"::127.0.0.1:40123"}, false},
    };
    for (const auto& c : cases) {
        WithOverrides scope(c.connect_to);
        if (c.setting)
            ::setenv("ORVTERMINAL_TEST_APPROVE_SIGNIN", c.setting, 1);
        else
            ::unsetenv("ORVTERMINAL_TEST_APPROVE_SIGNIN");
        EXPECT_EQ(orv::self_approved_sign_in(), c.expected) << (c.setting ? c.setting : "unset");
    }
    ::unsetenv("ORVTERMINAL_TEST_APPROVE_SIGNIN");
}

}  // namespace
