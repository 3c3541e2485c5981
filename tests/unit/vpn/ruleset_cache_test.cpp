// The ruleset cache: which stored copy a failed download may fall back on, and that a text is never left
// beside the address of another text when a write breaks off half-way.
#include <gtest/gtest.h>

#include "services/vpn/vpn_rule_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace orv;
using namespace orv::testing;
namespace fs = std::filesystem;

namespace {
const std::string kUrl = "https://rules.example/list.txt";
const std::string kError = "ruleset fetch failed: HTTP 404";

std::string loaded(const std::string& url, const fs::path& dir) {
    auto r = vpn_rule_store::load_cached(url, dir, kError);
    return r ? "rules:" + std::to_string(r->rule_count()) : r.error();
}
}  // namespace

TEST(RulesetCache, OnlyTheSameAddressFallsBackOnTheStoredCopy) {
    TempDir dir;
    const auto cache = dir / "vpn-rules";
    EXPECT_EQ(loaded(kUrl, cache), kError);
    ASSERT_TRUE(vpn_rule_store::write_cache(cache, kUrl, "DOMAIN,a.com,DIRECT\nDOMAIN,b.com,DIRECT\n"));
    EXPECT_EQ(read_file(cache / "vpn_ruleset.url"), kUrl);
    EXPECT_FALSE(fs::exists(cache / "vpn_ruleset.url.tmp"));
    LogCapture log;
    EXPECT_EQ(loaded(kUrl, cache), "rules:2");
    EXPECT_TRUE(log.contains("[VpnRules] fetch failed — riding the last good cached ruleset rules:2 error:" + kError));
    EXPECT_EQ(loaded("https://rules.example/List.txt", cache), kError);
    EXPECT_EQ(loaded(kUrl + "/", cache), kError);
    // An address edited by hand with a line end still matches.
    write_file(cache / "vpn_ruleset.url", kUrl + " \n");
    EXPECT_EQ(loaded(kUrl, cache), "rules:2");
    // An empty copy is a ruleset without rules; one beyond the line limit is not used.
    ASSERT_TRUE(vpn_rule_store::write_cache(cache, kUrl, ""));
    EXPECT_EQ(loaded(kUrl, cache), "rules:0");
    std::string huge;
    for (int i = 0; i < 200001; ++i) huge += "#\n";
    write_file(cache / "vpn_ruleset.cache", huge);
    EXPECT_EQ(loaded(kUrl, cache), kError);
}

TEST(RulesetCache, AWriteThatBreaksOffNeverPairsTheNewTextWithTheOldAddress) {
    TempDir dir;
    const auto cache = dir / "vpn-rules";
    ASSERT_TRUE(vpn_rule_store::write_cache(cache, kUrl, "DOMAIN,old.example,DIRECT\n"));
    // The address file cannot be replaced (its temporary name is taken by a folder), after the text was.
    fs::create_directories(cache / "vpn_ruleset.url.tmp");
    EXPECT_FALSE(vpn_rule_store::write_cache(cache, "https://other.example/", "MATCH,DIRECT\n"));
    EXPECT_EQ(read_file(cache / "vpn_ruleset.cache"), "MATCH,DIRECT\n");
    EXPECT_FALSE(fs::exists(cache / "vpn_ruleset.url"));
    EXPECT_EQ(loaded(kUrl, cache), kError);
    EXPECT_EQ(loaded("https://other.example/", cache), kError);
}
