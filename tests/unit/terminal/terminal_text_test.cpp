#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "services/terminal/pty_utf8.hpp"
#include "services/terminal/terminal_stream.hpp"

using namespace orv;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

}  // namespace

TEST(Utf8, CheckTellsACutOffCharacterFromABrokenOne) {
    struct Case {
        std::string text;
        utf8::Verdict verdict;
        std::size_t valid_up_to;
    };
    const std::vector<Case> cases = {
        {"plain ascii text, longer than eight bytes", utf8::Verdict::Valid, 41},
        {"\xE2\x82\xAC and \xF0\x9F\x98\x80", utf8::Verdict::Valid, 12},
        {"ab\xE2\x82", utf8::Verdict::Incomplete, 2},
        {"ab\xF0\x9F\x98", utf8::Verdict::Incomplete, 2},
        {"ab\xFF"
         "cd",
         utf8::Verdict::Invalid, 2},
        {"\xFF"
         "ab\xE2\x82",
         utf8::Verdict::Invalid, 0},                      // a broken byte first: the cut-off end does not matter
        {"\xC0\x80", utf8::Verdict::Invalid, 0},          // overlong
        {"\xED\xA0\x80", utf8::Verdict::Invalid, 0},      // surrogate
        {"\xF4\x90\x80\x80", utf8::Verdict::Invalid, 0},  // above U+10FFFF
        {"\xE2\x28\xA1", utf8::Verdict::Invalid, 0},
    };
    for (const auto& c : cases) {
        auto r = utf8::check(c.text);
        EXPECT_EQ(r.verdict, c.verdict) << c.text;
        EXPECT_EQ(r.valid_up_to, c.valid_up_to) << c.text;
    }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalBrokenPart) {
    EXPECT_EQ(utf8::decode_lossy("a\xFF"
                                 "b"),
              "a" + kFffd + "b");
    // A cut-off three-byte character is one replacement; lone continuation bytes are one each.
    EXPECT_EQ(utf8::decode_lossy("a\xE2\x82"), "a" + kFffd);
    EXPECT_EQ(utf8::decode_lossy("\x82\xAC"
                                 "b"),
              kFffd + kFffd + "b");
    EXPECT_EQ(utf8::decode_lossy("\xE2\x82"
                                 "x"),
              kFffd + "x");
    EXPECT_EQ(utf8::decode_lossy("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
}

TEST(Utf8, CarryJoinsCharactersSplitAcrossChunks) {
    utf8::Carry c;
    EXPECT_EQ(c.feed("price \xE2"), "price ");
    EXPECT_EQ(c.feed("\x82\xAC!"), "\xE2\x82\xAC!");
    EXPECT_TRUE(c.empty());
    // A chunk of nothing but the first byte of a character shows nothing yet.
    EXPECT_EQ(c.feed("\xF0"), "");
    EXPECT_EQ(c.feed("\x9F\x98"), "");
    EXPECT_EQ(c.feed("\x80"), "\xF0\x9F\x98\x80");
    // A broken byte with a cut-off tail: all replaced, nothing carried, the next chunk's continuation bytes
    // each become a replacement.
    EXPECT_EQ(c.feed("\xFF"
                     "a\xE2\x82"),
              kFffd + "a" + kFffd);
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(c.feed("\xAC"
                     "b"),
              kFffd + "b");
    // What is left at the end goes out replaced.
    EXPECT_EQ(c.feed("z\xE2\x82"), "z");
    EXPECT_EQ(c.finish(), kFffd);
    EXPECT_TRUE(c.empty());
}

TEST(Utf8, LeadingUnicodeWhiteSpaceIsSkipped) {
    EXPECT_EQ(utf8::trim_start(" \t\r\n\xC2\xA0\xE3\x80\x80vault:x"), "vault:x");
    EXPECT_EQ(utf8::trim_start("\xE2\x80\x8Bvault:x"), "\xE2\x80\x8Bvault:x");  // zero width space is not white space
    EXPECT_TRUE(utf8::is_blank(" \t\n\xE2\x80\xA8"));
    EXPECT_FALSE(utf8::is_blank(" x "));
    EXPECT_TRUE(utf8::is_blank(""));
}

TEST(CrlfText, BareLineFeedsGetACarriageReturn) {
    EXPECT_EQ(to_crlf_text("a\nb\r\nc"), "a\r\nb\r\nc");
    EXPECT_EQ(to_crlf_text("no line feed"), "no line feed");
    // Whether a carriage return came before is known within one call only.
    EXPECT_EQ(to_crlf_text("x\r"), "x\r");
    EXPECT_EQ(to_crlf_text("\ny"), "\r\ny");
    EXPECT_EQ(to_crlf_text("\xFF\n"), kFffd + "\r\n");
}

TEST(OutputMirror, DecodesAcrossChunksAndConvertsLineEnds) {
    OutputMirror m;
    EXPECT_FALSE(m.feed("\xE2").has_value());  // charged, but nothing to show
    EXPECT_EQ(*m.feed("\x82\xAC\n"), "\xE2\x82\xAC\r\n");
    EXPECT_EQ(*m.feed("a\xFF"), "a" + kFffd);
    EXPECT_EQ(m.budget()->shown.load(), 6u);
}

TEST(OutputMirror, StopsAtTheLimitWithOneNotice) {
    OutputMirror m;
    std::string chunk(100000, 'x');
    EXPECT_EQ(m.feed(chunk)->size(), 100000u);
    EXPECT_EQ(m.feed(chunk)->size(), 100000u);
    EXPECT_EQ(*m.feed(chunk), std::string(kTruncationNotice));
    EXPECT_EQ(kTruncationNotice.size(), 68u);
    EXPECT_FALSE(m.feed("more").has_value());
    EXPECT_EQ(m.budget()->shown.load(), kMirrorLimit);
}

TEST(OutputMirror, FillingTheLimitExactlyStillBringsTheNoticeOnce) {
    OutputMirror m;
    std::string chunk(kMirrorLimit / 2, 'x');
    EXPECT_EQ(m.feed(chunk)->size(), chunk.size());
    EXPECT_EQ(m.feed(chunk)->size(), chunk.size());
    EXPECT_EQ(*m.feed("y"), std::string(kTruncationNotice));
    EXPECT_FALSE(m.feed("z").has_value());
}

TEST(OutputMirror, MirrorsSharingACountCrossTheLimitExactlyOnce) {
    auto budget = std::make_shared<MirrorBudget>();
    std::atomic<int> notices{0};
    std::atomic<std::uint64_t> shown_bytes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            OutputMirror m(budget);
            std::string chunk(1000, 'y');
            for (int i = 0; i < 100; ++i) {
                auto r = m.feed(chunk);
                if (!r) continue;
                if (*r == kTruncationNotice)
                    ++notices;
                else
                    shown_bytes += r->size();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(notices.load(), 1);
    EXPECT_LE(shown_bytes.load(), kMirrorLimit);
    EXPECT_EQ(budget->shown.load(), kMirrorLimit);
}
