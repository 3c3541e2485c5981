// The ruleset download against an HTTPS server of the test's own (its CA trusted through the transport
// overrides): the size limit at its exact edge, redirects, replies that fall back to the cache and those that
// never do.
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "services/vpn/vpn_rule_store.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/http_client.hpp"

using namespace orv;
using namespace orv::testing;

namespace {

// Binds one HTTPS server, one answer and one cache folder together for the length of a test. The
// constructor body runs after the members are built, so the server's CA file can already be named
// when the overrides are set.
struct Served {
    Served() {
        saved = transport_overrides();
        TransportOverrides o;
        o.extra_ca_file = server.ca_file().string();
        set_transport_overrides(o);
    }
    ~Served() { set_transport_overrides(saved); }
    std::string url(const std::string& path) const { return server.origin("127.0.0.1") + path; }
    // "rules:N" or the error text.
    std::string fetch(const std::string& url, RulesetFetch limits = {}) const {
        // The cache folder is the same for every call on one Served, so a ruleset stored by an
        // earlier fetch is what a later failed one can fall back on.
        auto r = rt::block_on(vpn_rule_store::fetch_ruleset(url, dir / "vpn-rules", limits));
        if (!r) return r.error();
        return *r ? "rules:" + std::to_string((*r)->rule_count()) : "none";
    }

    TempDir dir;
    HttpResponse reply;
    // The handler reads reply at request time, so a test changes the answer by assigning it.
    // Declared after reply, the server is destroyed before it.
    HttpsServer server{[this](const HttpRequest&) { return reply; }};
    TransportOverrides saved;
};

HttpResponse body(std::string text, unsigned status = 200) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(text);
    return r;
}

}  // namespace

TEST(RulesetFetch, TheSizeLimitIsInclusiveAndAnythingLargerFallsBackToTheCache) {
    Served s;
    const auto url = s.url("/rules");
    const std::string rule = "DOMAIN,a.com,DIRECT\n";
    s.reply = body(rule);
    EXPECT_EQ(s.fetch(url), "rules:1");
    // A body of exactly the limit is taken; one byte more is a download failure.
    RulesetFetch small;
    small.max_bytes = 64;
    // The rule is 20 bytes, so 64 - 20 - 1 = 43 '#' and a line end fill the body to exactly 64.
    // The padding is a comment line and adds no rule.
    s.reply = body(rule + std::string(small.max_bytes - rule.size() - 1, '#') + "\n");
    EXPECT_EQ(s.fetch(url, small), "rules:1");
    // This body has 104 bytes and two rules. An answer of "rules:1" can therefore come from
    // nowhere but the copy stored before.
    s.reply = body("DOMAIN,b.com,DIRECT\nDOMAIN,c.com,DIRECT\n" + std::string(small.max_bytes, '#'));
    LogCapture log;
    EXPECT_EQ(s.fetch(url, small), "rules:1");
    EXPECT_TRUE(log.contains("from_cache:true fetch_error:ruleset exceeds 64 bytes"));
    EXPECT_TRUE(log.contains("riding the last good cached ruleset rules:1 error:ruleset exceeds 64 bytes"));
}

TEST(RulesetFetch, FailedDownloadsFallBackButRefusedAddressesAndBadTextsDoNot) {
    Served s;
    const auto url = s.url("/rules");
    s.reply = body("DOMAIN,a.com,DIRECT\n");
    ASSERT_EQ(s.fetch(url), "rules:1");
    const auto request = s.server.requests().back();
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");
    EXPECT_NE(request.header("User-Agent"), "");
    struct Case {
        const char* name;
        HttpResponse reply;
        std::string want;
    };
    HttpResponse to_plain = body("", 302);
    to_plain.headers = {{"Location", "http://127.0.0.1:1/rules"}};
    std::string huge;
    // One line above the maximum of 200000. The download itself succeeds, so the text's own error
    // is returned although a good copy is stored.
    for (int i = 0; i < 200001; ++i) huge += "#\n";
    const Case cases[] = {
        {"not found", body("gone", 404), "rules:1"},
        {"server error", body("", 500), "rules:1"},
        {"not UTF-8", body("DOMAIN,\xff.com,DIRECT\n"), "rules:1"},
        {"redirected to plain http", to_plain, "rules:1"},
        {"beyond the line limit", body(huge), "ruleset invalid: ruleset has 200001 lines (max 200000)"},
    };
    for (const auto& c : cases) {
        s.reply = c.reply;
        EXPECT_EQ(s.fetch(url), c.want) << c.name;
    }
    s.reply = body("", 404);
    // The stored copy belongs to the address without the query, so the 404 comes through.
    EXPECT_EQ(s.fetch(url + "?other"), "ruleset fetch failed: HTTP 404");
    // A blank address is no error: the result holds no ruleset.
    EXPECT_EQ(s.fetch("   "), "none");
    EXPECT_EQ(s.fetch("http://127.0.0.1/rules"), "only https:// ruleset URLs are supported");
    // The scheme is compared case-sensitively, so upper case is refused like plain http.
    EXPECT_EQ(s.fetch("HTTPS://127.0.0.1/rules"), "only https:// ruleset URLs are supported");
    EXPECT_TRUE(s.fetch("https://exa mple/").starts_with("invalid ruleset URL: ")) << s.fetch("https://exa mple/");
}
