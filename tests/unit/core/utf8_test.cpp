/*
 * Checks the UTF-8 functions against hand-written byte tables, so that the expected values stand
 * apart from the code under test. decode reads one character and gives its value, length and
 * verdict; check finds the first fault in a whole text; the lossy functions put U+FFFD where the
 * faults were. The trim and truncate tables cover cuts made from the end of text that may not be
 * UTF-8. Apart from the constant kFffd the tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace orv::utf8 {
namespace {

// A std::string rather than a bare literal, so that the tables can join it to literals with +.
const std::string kFffd(kReplacement);

TEST(Utf8Decode, OneCharacterAndItsLength) {
    // The verdict has its own member because the value cannot tell a fault from a real U+FFFD:
    // both give 0xFFFD, and only the verdict differs. On a fault, len is how many bytes belong to
    // it.
    struct Case {
        std::string bytes;
        char32_t value;
        std::size_t len;
        Verdict verdict;
    };
    // Some literals are cut in two because a hex escape takes in every hex digit after it: "\xBF"
    // followed directly by an a would be read as one escape. For the lengths, take E2 82 41: 82
    // may follow E2 but 41 may not, so len is 2. In E0 9F BF the second byte is already out of
    // range after E0, so len is 1.
    const std::vector<Case> cases = {
        {"A", U'A', 1, Verdict::Valid},
        {"\xC2\xA0", 0xA0, 2, Verdict::Valid},
        {"\xDF\xBF", 0x7FF, 2, Verdict::Valid},
        {"\xE2\x82\xAC", 0x20AC, 3, Verdict::Valid},
        {"\xED\x9F\xBF", 0xD7FF, 3, Verdict::Valid},  // last code point before the surrogates
        {"\xEF\xBF\xBD", 0xFFFD, 3, Verdict::Valid},  // a real U+FFFD
        {"\xF0\x9F\x98\x80", 0x1F600, 4, Verdict::Valid},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, Verdict::Valid},
        // Overlong forms.
        {"\xC0\x80", 0xFFFD, 1, Verdict::Invalid},
        {"\xC1\xBF", 0xFFFD, 1, Verdict::Invalid},
        {"\xE0\x9F\xBF", 0xFFFD, 1, Verdict::Invalid},
        {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, Verdict::Invalid},
        // Surrogates and values past U+10FFFF.
        {"\xED\xA0\x80", 0xFFFD, 1, Verdict::Invalid},
        {"\xED\xBF\xBF", 0xFFFD, 1, Verdict::Invalid},
        {"\xF4\x90\x80\x80", 0xFFFD, 1, Verdict::Invalid},
        {"\xF5\x80\x80\x80", 0xFFFD, 1, Verdict::Invalid},
        {"\xFF", 0xFFFD, 1, Verdict::Invalid},
        // Stray continuation bytes.
        {"\x80", 0xFFFD, 1, Verdict::Invalid},
        {"\xBF"
         "a",
         0xFFFD, 1, Verdict::Invalid},
        // Broken inside: the maximal invalid part is what came before the bad byte.
        {"\xE2\x41", 0xFFFD, 1, Verdict::Invalid},
        {"\xE2\x82\x41", 0xFFFD, 2, Verdict::Invalid},
        {"\xF0\x9F\x98\x41", 0xFFFD, 3, Verdict::Invalid},
        // Cut off by the end after each byte.
        {"\xC3", 0xFFFD, 1, Verdict::Incomplete},
        {"\xE2", 0xFFFD, 1, Verdict::Incomplete},
        {"\xE2\x82", 0xFFFD, 2, Verdict::Incomplete},
        {"\xF0", 0xFFFD, 1, Verdict::Incomplete},
        {"\xF0\x9F", 0xFFFD, 2, Verdict::Incomplete},
        {"\xF0\x9F\x98", 0xFFFD, 3, Verdict::Incomplete},
    };
    for (const auto& c : cases) {
        auto d = decode(c.bytes);
        EXPECT_EQ(d.value, c.value) << c.bytes;
        EXPECT_EQ(d.len, c.len) << c.bytes;
        EXPECT_EQ(d.verdict, c.verdict) << c.bytes;
    }
    // With an offset the length still counts from the character, not from the start of the text:
    // C3 A9 at 2 gives 0xE9 and length 2, not 4.
    auto at = decode("ab\xC3\xA9", 2);
    EXPECT_EQ(at.value, 0xE9u);
    EXPECT_EQ(at.len, 2u);
}

// The code points sit at the edges where the encoded length changes: 0x7FF is the last of two
// bytes and 0x800 the first of three, 0xFFFF the last of three and 0x10000 the first of four.
TEST(Utf8Decode, AppendEncodesWhatDecodeReads) {
    for (char32_t cp : {char32_t{0x24}, char32_t{0xA2}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0x20AC},
                        char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string s;
        append(s, cp);
        auto d = decode(s);
        EXPECT_EQ(d.verdict, Verdict::Valid) << std::hex << static_cast<unsigned>(cp);
        EXPECT_EQ(d.value, cp);
        EXPECT_EQ(d.len, s.size());
    }
}

// An incomplete end reports error_len 0, since more bytes could still finish the character: "ab"
// with F0 9F 98 gives 2 and 0, while the same bytes followed by c give 2 and 3. valid_up_to counts
// bytes, so a leading C3 A9 puts the next fault at 2.
TEST(Utf8Check, GivesThePlaceAndLengthOfTheFirstFault) {
    struct Case {
        std::string text;
        Verdict verdict;
        std::size_t valid_up_to;
        std::size_t error_len;
    };
    const std::vector<Case> cases = {
        {"", Verdict::Valid, 0, 0},
        {"0123456789\xE2\x82\xAC", Verdict::Valid, 13, 0},
        {"0123456789\xFF", Verdict::Invalid, 10, 1},  // past the eight-byte ASCII steps
        {"ab\xF0\x9F\x98"
         "c",
         Verdict::Invalid, 2, 3},
        {"ab\xF0\x9F\x98", Verdict::Incomplete, 2, 0},
        {"\xC3\xA9\xE0\x80", Verdict::Invalid, 2, 1},
    };
    for (const auto& c : cases) {
        auto r = check(c.text);
        EXPECT_EQ(r.verdict, c.verdict) << c.text;
        EXPECT_EQ(r.valid_up_to, c.valid_up_to) << c.text;
        EXPECT_EQ(r.error_len, c.error_len) << c.text;
        // A text cut off inside a character counts as not valid here, just like a broken one.
        EXPECT_EQ(is_valid(c.text), c.verdict == Verdict::Valid) << c.text;
    }
}

// The default mode writes one U+FFFD for each maximal invalid part, EachByte one for each byte of
// it. F0 9F 98 before A therefore gives one against three. E0 80 80 gives three in both, because
// E0 is a fault by itself and the two 80s are stray.
TEST(Utf8Lossy, EachModeReplacesItsOwnWay) {
    struct Case {
        std::string in;
        std::string maximal_part;
        std::string each_byte;
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {"ok \xE2\x82\xAC", "ok \xE2\x82\xAC", "ok \xE2\x82\xAC"},
        {"a\xFF"
         "b",
         "a" + kFffd + "b", "a" + kFffd + "b"},
        {"a\xE2\x82", "a" + kFffd, "a" + kFffd + kFffd},
        {"\xE2\x82"
         "x",
         kFffd + "x", kFffd + kFffd + "x"},
        {"\x82\xAC"
         "b",
         kFffd + kFffd + "b", kFffd + kFffd + "b"},
        {"\xF0\x9F\x98"
         "A",
         kFffd + "A", kFffd + kFffd + kFffd + "A"},
        {"\xE0\x80\x80", kFffd + kFffd + kFffd, kFffd + kFffd + kFffd},
        {"\xED\xA0\x80z", kFffd + kFffd + kFffd + "z", kFffd + kFffd + kFffd + "z"},
        // A broken sequence whose next byte starts a character: that character survives in both.
        {"\xE2\xC3\xA9", kFffd + "\xC3\xA9", kFffd + "\xC3\xA9"},
        {"0123456789\xC0", "0123456789" + kFffd, "0123456789" + kFffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_lossy(c.in), c.maximal_part) << c.in;
        EXPECT_EQ(decode_lossy(c.in, Replace::EachByte), c.each_byte) << c.in;
    }
    std::string out = "x";
    append_lossy(out, "\xFF", Replace::EachByte);
    EXPECT_EQ(out, "x" + kFffd);
}

TEST(Utf8WhiteSpace, ExactlyTheWhiteSpaceProperty) {
    const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                          0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                          0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : spaces) {
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
        std::string s;
        append(s, c);
        // Each one is trimmed from either end when encoded.
        EXPECT_EQ(trim(s + "x" + s), "x") << std::hex << static_cast<unsigned>(c);
    }
    // Mostly the direct neighbours of the ranges above, such as 0x08 and 0x0E around 0x09 to 0x0D,
    // so that a range one too wide is caught.
    const std::vector<char32_t> others = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                                          0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x200D, 0x2027,
                                          0x202A, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD};
    for (char32_t c : others) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Utf8Trim, EitherEndOrBoth) {
    struct Case {
        std::string in;
        std::string start;
        std::string end;
        std::string both;
    };
    // Trimming the end has to find where the last character starts. C0 A0 would come to 0x20 if
    // overlong forms were let through, and a lone A0 byte is not the character U+00A0, so both
    // stay. In "x\x80 " the blank goes and the stray byte stops the trim.
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {"  a b  ", "a b  ", "  a b", "a b"},
        {"\t\n\xC2\x85\xC2\xA0", "", "", ""},
        {"\xE3\x80\x80x\xE2\x80\x83", "x\xE2\x80\x83", "\xE3\x80\x80x", "x"},
        // Zero width space is no white space.
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
         "\xE2\x80\x8Bx\xE2\x80\x8B"},
        // Bytes that are not UTF-8 are not white space, even an overlong form of a blank.
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
        {" x \xE2\x80", "x \xE2\x80", " x \xE2\x80", "x \xE2\x80"},
        {"x\x80 ", "x\x80 ", "x\x80", "x\x80"},
        {"\x80\x80\x80\xA0 ", "\x80\x80\x80\xA0 ", "\x80\x80\x80\xA0", "\x80\x80\x80\xA0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_start(c.in), c.start) << c.in;
        EXPECT_EQ(trim_end(c.in), c.end) << c.in;
        EXPECT_EQ(trim(c.in), c.both) << c.in;
    }
    EXPECT_TRUE(is_blank("   "));
    EXPECT_TRUE(is_blank("\xe3\x80\x80\t"));
    EXPECT_FALSE(is_blank(" a "));
}

// The limit is in bytes, and a cut that falls on a continuation byte moves back to the byte before
// the run. For "a\xE2\x82\xAC" and 3, positions 3 and 2 hold continuation bytes and 1 holds E2, so
// "a" is left. With stray bytes the same walk also drops the plain character in front:
// "ab\x80\x80c" and 3 gives "a".
TEST(Utf8Truncate, NeverEndsInsideACharacter) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"abcd", 0, ""},
        {"\xC3\xA9", 1, ""},
        {"a\xE2\x82\xAC", 2, "a"},
        {"a\xE2\x82\xAC", 3, "a"},
        {"a\xE2\x82\xAC"
         "b",
         4, "a\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80z", 3, ""},
        {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
        // Stray continuation bytes are stepped back over all the way.
        {"a\x80\x80\x80\x80"
         "b",
         4, ""},
        {"ab\x80\x80"
         "c",
         3, "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate(c.text, c.max), c.expected) << c.text << " " << c.max;
}

}  // namespace
}  // namespace orv::utf8
