#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>

#include "ids/ids.hpp"

TEST(RequestId, IsPrefixThenMillisecondsThenFiveRandomCharacters) {
    auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto a = ids::new_session_id();
    auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto b = ids::new_session_id();
    ASSERT_EQ(a.size(), 30u);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-z]{30}")));
    EXPECT_EQ(a.substr(0, 12), b.substr(0, 12));
    EXPECT_EQ(a.substr(0, 12), ids::session_prefix());
    auto ms = std::stoll(a.substr(12, 13));
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_NE(a.substr(25), b.substr(25));  // 1 in 60 million to collide
}

TEST(RandomBase36, UsesEveryCharacterEvenly) {
    std::map<char, int> seen;
    const int n = 36 * 2000;
    for (char c : ids::random_base36(n)) ++seen[c];
    ASSERT_EQ(seen.size(), 36u);
    for (auto [c, count] : seen) {
        EXPECT_NE(ids::kAlphabet.find(c), std::string_view::npos);
        // Expected 2000 each; 5 standard deviations is about 220.
        EXPECT_NEAR(count, 2000, 250) << c;
    }
}

TEST(Mask, KeepsShortValuesAndHidesTheMiddleOfLongOnes) {
    struct Case {
        std::optional<std::string> value;
        std::size_t keep;
        std::string want;
    } cases[] = {
        {std::nullopt, 3, "<none>"},
        {"", 3, "<empty>"},
        {"abcdef", 3, "abcdef"},
        {"abcdefg", 3, "abc***efg"},
        {"äbcdefé", 3, "äbc***efé"},  // characters, not bytes
        {"日本語テキスト", 3, "日本語***キスト"},
        {"ab", 0, "***"},
        {"sess-1234567890", 4, "sess***7890"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> v;
        if (c.value) v = *c.value;
        EXPECT_EQ(ids::mask(v, c.keep), c.want);
    }
}
