#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "commands/command.hpp"
#include "platform/fonts.hpp"
#include "support/log_capture.hpp"

using namespace std::chrono_literals;

namespace {

bool has(const std::vector<std::string>& v, const std::string& name) {
    return std::find(v.begin(), v.end(), name) != v.end();
}

}  // namespace

TEST(MonospaceFonts, ListerOutputIsTrimmedDedupedAndByteSorted) {
    struct Case {
        const char* what;
        std::string lines;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"nothing", "", {}},
        {"one name with a carriage return repeats a plain one", "Hack\r\nHack\n", {"Hack"}},
        {"spaces and blank lines", "  Fira Code \n\n \t\nInconsolata\n", {"Fira Code", "Inconsolata"}},
        {"capitals sort before small letters",
         "mono\nZed Mono\nAnonymous Pro\n",
         {"Anonymous Pro", "Zed Mono", "mono"}},
        {"Unicode white space is trimmed", "\xe2\x80\x83Noto Sans Mono\xc2\xa0\n", {"Noto Sans Mono"}},
        {"a broken byte becomes U+FFFD", "Bad\xff Mono\n", {"Bad\xef\xbf\xbd Mono"}},
        {"a last line without a line feed", "Hack\nCousine", {"Cousine", "Hack"}},
    };
    for (const auto& c : cases) EXPECT_EQ(orv::platform::tidy_family_names(c.lines), c.want) << c.what;
}

TEST(MonospaceFonts, ListsTheInstalledFixedWidthFamiliesOnly) {
    auto families = orv::platform::monospace_families();
    ASSERT_TRUE(families) << families.error();
    EXPECT_TRUE(has(*families, "DejaVu Sans Mono"));
    EXPECT_FALSE(has(*families, "DejaVu Sans"));
    EXPECT_FALSE(has(*families, "DejaVu Serif"));
    EXPECT_TRUE(std::is_sorted(families->begin(), families->end()));
    EXPECT_EQ(std::adjacent_find(families->begin(), families->end()), families->end());
}

TEST(MonospaceFonts, CommandAnswersTheListAndLogsItsCount) {
    orv::testing::LogCapture logs;
    std::promise<orv::Result<orv::json::Value>> answer;
    auto fut = answer.get_future();
    orv::commands::Invocation inv{"fonts_list_monospace", orv::json::Value::object(),
                                  [&](orv::Result<orv::json::Value> r) { answer.set_value(std::move(r)); }};
    orv::commands::deliver(orv::App{}, std::move(inv));
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto r = fut.get();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->is_array());
    auto names = r->get<std::vector<std::string>>();
    EXPECT_TRUE(has(names, "DejaVu Sans Mono"));
    EXPECT_TRUE(logs.contains("INFO [Fonts] list_monospace count:" + std::to_string(names.size())));
}
