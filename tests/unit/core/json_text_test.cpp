// The text form of JSON strings: what is escaped, and that long runs copied whole give the same text as a
// byte-by-byte writer.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/json.hpp"
#include "core/json_form.hpp"
#include "core/utf8.hpp"

namespace orv::json {
namespace {

std::string as_json_string(std::string_view s) {
    std::string out;
    append_string(out, s);
    return out;
}

// One byte at a time: the escapes JSON asks for, everything from 0x20 up as it stands, and non-ASCII runs read
// lossily a byte each.
std::string reference(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t end = i;
            while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80) ++end;
            utf8::append_lossy(out, s.substr(i, end - i), utf8::Replace::EachByte);
            i = end - 1;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            out += '\\';
            out += c == '\b' ? 'b' : c == '\f' ? 'f' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        } else if (c < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

TEST(JsonText, EscapesWhatJsonAsksAndCopiesTheRest) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", R"("")"},
        {"plain text 0123 ~\x7f", "\"plain text 0123 ~\x7f\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
        {"h\xc3\xa9 \xe2\x82\xac", "\"h\xc3\xa9 \xe2\x82\xac\""},
        {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
        {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
        {"\x1b[31mred\x1b[0m\r\n", R"("\u001b[31mred\u001b[0m\r\n")"},
    };
    for (const auto& c : cases) EXPECT_EQ(as_json_string(c.in), c.out) << c.in;
}

TEST(JsonText, EveryByteIsJudgedWhereverItStandsInALongRun) {
    // The bytes on either side of each class boundary, at every place of a run read several bytes at a time,
    // with plain neighbours and with another such byte beside it (a borrow from one byte must not hide the next).
    const unsigned char edges[] = {0x00, 0x01, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x5b,
                                   0x5c, 0x5d, 0x7e, 0x7f, 0x80, 0xc3, 0xff};
    for (auto b : edges) {
        for (auto next : {static_cast<unsigned char>('a'), static_cast<unsigned char>(0x1f), b}) {
            for (std::size_t at = 0; at < 24; ++at) {
                std::string s(24, 'a');
                s[at] = static_cast<char>(b);
                if (at + 1 < s.size()) s[at + 1] = static_cast<char>(next);
                ASSERT_EQ(as_json_string(s), reference(s))
                    << "byte " << int(b) << " then " << int(next) << " at " << at;
            }
        }
    }
}

TEST(JsonText, LongMixedTextMatchesAByteByByteWriter) {
    std::mt19937 rng(40);
    const std::string pieces[] = {"abc", "\"", "\\", "\n", "\x1b", "\xc3\xa9", "\xff", "\xe2\x82", "\x7f", " "};
    for (int round = 0; round < 200; ++round) {
        std::string s;
        const auto parts = rng() % 400;
        for (std::uint32_t i = 0; i < parts; ++i) {
            const auto& p = pieces[rng() % std::size(pieces)];
            s += rng() % 3 == 0 ? std::string(rng() % 200, p[0]) : p;
        }
        ASSERT_EQ(as_json_string(s), reference(s)) << "round " << round;
    }
    // Appending goes after what the text holds already.
    std::string out = "x:";
    append_string(out, "y");
    EXPECT_EQ(out, R"(x:"y")");
}

// A text judged compact is kept as it stands in place of the value printed again: whenever the check says so,
// printing the parsed text must give it back byte for byte; texts that print differently are refused.
TEST(JsonText, CompactFormIsExactlyWhatPrintingTheParsedTextGives) {
    struct Case {
        std::string text;
        bool compact;
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
        {R"({"":0,"A":-5,"a":"x\"y\\z\n\t"})", true},
        {R"([])", true},
        {R"({})", true},
        {R"("plain")", true},
        {"123456789012345678", true},
        {R"({"b":1,"a":2})", false},        // keys out of order
        {R"({"a":1,"a":2})", false},        // a key given twice
        {R"({"a": 1})", false},             // white space
        {R"( {"a":1})", false},             // white space before
        {R"({"a":1} )", false},             // white space after
        {R"({"a":1.0})", false},            // a fraction prints in its shortest form
        {R"({"a":1e2})", false},            // an exponent
        {R"({"a":-0})", false},             // prints as 0
        {R"({"a":01})", false},             // not JSON
        {"1234567890123456789012", false},  // beyond the integer types
        {R"({"a":"\u0041"})", false},       // prints as "A"
        {R"({"a":"\/"})", false},           // prints as "/"
        {"{\"a\":\"h\xc3\xa9\"}", false},   // non-ASCII: left to the long way
        {R"({"a\n":1})", false},            // an escaped key
        {R"({"a":tru})", false},
        {R"({"a":1)", false},
        {R"({"a":1}x)", false},
        {R"([1,])", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_compact_form(c.text), c.compact) << c.text;
        if (!c.compact) continue;
        auto parsed = Value::parse(c.text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << c.text;
        EXPECT_EQ(compact(parsed), c.text);
    }
}

}  // namespace
}  // namespace orv::json
