#include <gtest/gtest.h>

#include <string>

#include "env/api_origin.hpp"

using orv::api_origin::endpoint_url;

TEST(EndpointUrl, RebasesPathQueryAndFragmentOntoTheOrigin) {
    struct Case {
        std::string url, origin, expected;
    };
    const Case cases[] = {
        {"https://www.orvantix.com/api/x?y=1", "https://ams.orvantix.com", "https://ams.orvantix.com/api/x?y=1"},
        {"https://www.orvantix.com:8443/api/x?y=1#frag", "https://o", "https://o/api/x?y=1#frag"},
        {"http://user:pw@host/a/b/", "https://o", "https://o/a/b/"},
        {"https://host/p%20q?a=%2F", "https://o", "https://o/p%20q?a=%2F"},
        {"https://host/p?", "https://o", "https://o/p?"},
        // A web URL without a path has "/" as its path.
        {"https://host", "https://o", "https://o/"},
        {"https://host?q=1", "https://o", "https://o/?q=1"},
        // The origin is used as it is: no slash added or removed where the two meet.
        {"https://host/api", "https://o/", "https://o//api"},
        {"https://host/api", "", "/api"},
        // Not absolute URLs: passed through unchanged.
        {"plain words", "https://o", "plain words"},
        {"/api/relative", "https://o", "/api/relative"},
        {"", "https://o", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoint_url(c.url, c.origin), c.expected) << c.url;
}
