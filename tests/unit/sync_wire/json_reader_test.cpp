// The shared strict reader: syntax faults with their positions, number kinds, how a found value is named,
// and the compact writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "wire_test_util.hpp"

namespace orv {
namespace {

using wire_test::error_of;
using wire_test::parse;

// Feeds small texts to the JSON reader and compares the value, or the fault and its position, with
// what is expected. One table of faulty texts serves two tests: `parse_strict` must report the
// listed error, and `parse_tree` must fail alike whether it keeps the elements of a list or reads
// past them. `parse_strict` gives a value and refuses repeated keys unless told otherwise, while
// `parse_tree` gives nodes that keep repeats, written order and offsets. `to_value` turns such
// nodes into a value, and `compact` writes values as text, which many checks compare.
struct SyntaxCase {
    std::string input;
    std::string error;
};

// Faulty texts and the fault the reader names, with where it stands.
std::vector<SyntaxCase> syntax_faults() {
    // Columns count from 1 and point at the character that broke the rule: in `{} x` the `x` is
    // the fourth. Where the text ends too early, the column is the number of characters read on
    // that line, so empty text gives 0 and three blanks give 3. `tru` could still become `true`
    // and is reported as cut short, while `trux` cannot and fails at its `x`. A number that is too
    // large is reported at its last digit: `0.001e312` equals 1e309, beyond a double, and fails at
    // column 9.
    return {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"x", "expected value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n\n  x", "trailing characters at line 3 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
        {"0.001e312", "number out of range at line 1 column 9"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"plain\\x\"", "invalid escape at line 1 column 8"},
        {"\"plain", "EOF while parsing a string at line 1 column 6"},
        {"\"plain\\", "EOF while parsing a string at line 1 column 7"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"plain text\t\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
        {"\"plain\xff\"", "invalid unicode code point at line 1 column 7"},
        {"\n\n   [1,,2]", "expected value at line 3 column 7"},
    };
}

TEST(JsonReader, SyntaxFaultsNameTheFaultAndWhereItStands) {
    for (const auto& c : syntax_faults()) EXPECT_EQ(error_of(json::parse_strict(c.input)), c.error) << c.input;
}

// Elements that a sink without `take` reads past meet every syntax fault that the tree meets, at the same place,
// and leave nothing of themselves in the tree.
TEST(JsonReader, ElementsReadPastFailWhereTheTreeFails) {
    // The predicate picks the list by its key and by depth 0, the outermost object, so a `past`
    // key deeper down would not match. The empty second member means there is no `take`.
    const json::ElementSink past{[](std::string_view key, std::size_t depth) { return depth == 0 && key == "past"; },
                                 {}};
    // Turns success and failure into one text so that two results can be compared directly. The
    // offset is included, so equal outcomes mean the same fault at the same place; the `ok:`
    // prefix keeps a value from being mistaken for a fault.
    auto outcome = [](const std::expected<json::Node, json::ParseFault>& tree) {
        if (!tree) return tree.error().message + " at " + std::to_string(tree.error().offset);
        return "ok:" + json::compact(json::to_value(*tree));
    };
    std::vector<std::string> elements;
    // The errors in the table are not used here: positions shift inside the surrounding text, and
    // some inputs stop being faults. The empty text, for one, merely leaves the list empty.
    for (const auto& c : syntax_faults()) elements.push_back(c.input);
    // Besides the faults above: values of every kind, and numbers at the edges of what is stepped over.
    for (const char* other :
         {"-01", "00", "1x", "2e999", "--1", "1", "-0", "-0.5e3", "1234567890123456789", "-9223372036854775809",
          "123456789012345678901234567890", "\"t\\u00e9xt \xc3\xa9\"", "null", "[1,[2,{\"a\":[]}]]",
          "{\"k\":{\"n\":[true,false]}}", "\"\\ud83d\\ude00\"", " {\"a\" : 1 } ", "[1] , {}"})
        elements.push_back(other);
    for (const auto& element : elements) {
        // The element stands between two members that are kept, so the reader must find its exact
        // end to reach `after` correctly.
        const std::string text = R"({"kept":[1,"a"],"past":[)" + element + R"(],"after":{"b":2}})";
        const auto read_past = json::parse_tree(text, json::kRecordDepth, &past);
        const auto whole = json::parse_tree(text, json::kRecordDepth);
        // The full parse decides what is expected. If it fails, reading past must give the same
        // message and offset, and there is no tree left to check.
        if (!whole) {
            EXPECT_EQ(outcome(read_past), outcome(whole)) << element;
            continue;
        }
        ASSERT_TRUE(read_past) << element << ": " << outcome(read_past);
        // The list itself stays in the tree but is empty, and its neighbours are untouched.
        // `after` comes first because the writer sorts keys.
        EXPECT_EQ(outcome(read_past), R"(ok:{"after":{"b":2},"kept":[1,"a"],"past":[]})") << element;
    }
    // The depth of what is read past counts as it does in the tree.
    auto nested = [](std::size_t levels) {
        return R"({"past":[)" + std::string(levels, '[') + std::string(levels, ']') + "]}";
    };
    // The object and the list around the brackets add two levels: 125 makes 127, the deepest that
    // `kRecordDepth` allows, and 126 makes 128, which is refused.
    EXPECT_TRUE(json::parse_tree(nested(125), json::kRecordDepth, &past));
    EXPECT_EQ(outcome(json::parse_tree(nested(126), json::kRecordDepth, &past)),
              outcome(json::parse_tree(nested(126), json::kRecordDepth)));
    EXPECT_FALSE(json::parse_tree(nested(126), json::kRecordDepth, &past));
}

TEST(JsonReader, WhiteSpaceAroundTheValueIsAllowed) {
    auto v = json::parse_strict(" \t\r\n{\"a\" : [ 1 , 2 ] } \n\t ");
    ASSERT_TRUE(v) << v.error();
    // None of the white space survives, as the writer puts no blanks between tokens.
    EXPECT_EQ(json::compact(*v), "{\"a\":[1,2]}");
}

TEST(JsonReader, EscapesAndUnicodeAreDecoded) {
    auto v = json::parse_strict(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é"])");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)[0].get<std::string>(), "\"\\/\b\f\n\r\t");
    EXPECT_EQ((*v)[1].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
    // An accented letter gives the same two bytes whether it is escaped, as above, or written out,
    // as here.
    EXPECT_EQ((*v)[2].get<std::string>(), "\xc3\xa9");
    // Plain stretches between escapes and other characters are kept whole and in place.
    auto mixed = json::parse_strict(R"(["plain \"quoted\" then \u0041, é and / end", "\\", "a\nb", "", "é"])");
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_EQ((*mixed)[0].get<std::string>(), "plain \"quoted\" then A, \xc3\xa9 and / end");
    EXPECT_EQ((*mixed)[1].get<std::string>(), "\\");
    EXPECT_EQ((*mixed)[2].get<std::string>(), "a\nb");
    EXPECT_EQ((*mixed)[3].get<std::string>(), "");
    EXPECT_EQ((*mixed)[4].get<std::string>(), "\xc3\xa9");
}

TEST(JsonReader, RepeatedKeysAreRefusedUnlessTheLastMayWin) {
    // The fault stands at the closing quote of the second key, the tenth character, so it is
    // raised before the second value is read.
    EXPECT_EQ(error_of(json::parse_strict(R"({"a":1,"a":2})")), "duplicate field `a` at line 1 column 10");
    // Equal values do not excuse the repeat, and the rule holds for objects at any depth, not just
    // the root.
    EXPECT_EQ(error_of(json::parse_strict(R"([{"x":{"b":1,"b":1}}])")), "duplicate field `b` at line 1 column 16");
    auto last = json::parse_strict(R"({"a":1,"a":2})", json::kMaxDepth, json::DuplicateKeys::LastWins);
    ASSERT_TRUE(last);
    EXPECT_EQ(json::compact(*last), "{\"a\":2}");
}

TEST(JsonReader, NestingDepthIsLimited) {
    // Two levels give `[[]]`; the depth is the number of opening brackets.
    auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(json::parse_strict(nested(128)));
    // The bracket that goes one level too deep is the one reported, here the 129th.
    EXPECT_EQ(error_of(json::parse_strict(nested(129))), "recursion limit exceeded at line 1 column 129");
    // `kRecordDepth` allows one level less than the default: 127 pass and 128 do not.
    EXPECT_TRUE(json::parse_tree(nested(127), json::kRecordDepth));
    auto deep = json::parse_tree(nested(128), json::kRecordDepth);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    // Far deeper input fails the same way instead of exhausting the stack.
    EXPECT_FALSE(json::parse_strict(std::string(100000, '[')));
}

struct NumberCase {
    std::string input;
    std::string as_i32;  // the decode error or value of the number read as i32
};

// Decoding as i32 serves as a probe: the refusal names the kind and value that the reader kept, so
// one expected text covers both.
TEST(JsonReader, NumbersKeepTheirKindAndAreNamedLikeTheReaderNamesThem) {
    // The way a number is written decides its kind: `22.0` is floating point although it is whole.
    // An integer outside i32 is an invalid value, while another kind is an invalid type. `-0`
    // becomes floating point, which keeps its sign, and so do integers that fit no 64-bit type,
    // such as 18446744073709551616, one above the largest u64. Numbers too small for a double
    // become zero instead of failing, unlike those too large. Large values switch to exponent form
    // between 1e15 and 1e16.
    const NumberCase cases[] = {
        {"22", "22"},
        {"-5", "-5"},
        {"22.0", "invalid type: floating point `22.0`, expected i32"},
        {"1e3", "invalid type: floating point `1000.0`, expected i32"},
        {"1E3", "invalid type: floating point `1000.0`, expected i32"},
        {"1.5", "invalid type: floating point `1.5`, expected i32"},
        {"1e16", "invalid type: floating point `1e16`, expected i32"},
        {"1e15", "invalid type: floating point `1000000000000000.0`, expected i32"},
        {"0.0001", "invalid type: floating point `0.0001`, expected i32"},
        {"1e-7", "invalid type: floating point `1e-7`, expected i32"},
        {"-0", "invalid type: floating point `-0.0`, expected i32"},
        {"1e-400", "invalid type: floating point `0.0`, expected i32"},
        {"-0." + std::string(400, '0') + "1", "invalid type: floating point `-0.0`, expected i32"},
        {"0.0000000000000000000000000000001e-300", "invalid type: floating point `0.0`, expected i32"},
        {"123.456e-2", "invalid type: floating point `1.23456`, expected i32"},
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected i32"},
        {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i32"},
        {"3000000000", "invalid value: integer `3000000000`, expected i32"},
        {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected i32"},
        {"\"22\"", "invalid type: string \"22\", expected i32"},
        {"\"a\\\"b\\n\\u0001\"", "invalid type: string \"a\\\"b\\n\\u{1}\", expected i32"},
        {"null", "invalid type: null, expected i32"},
        {"true", "invalid type: boolean `true`, expected i32"},
        {"[]", "invalid type: sequence, expected i32"},
        {"{}", "invalid type: map, expected i32"},
    };
    for (const auto& c : cases) {
        // Each text is sound JSON and the refusal comes from decoding the value afterwards, so
        // these errors carry no line or column.
        auto r = json::decode<std::int32_t>(parse(c.input));
        EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.as_i32) << c.input;
    }
    // The largest u64 is still an integer; one more, as in the table, turns it into floating
    // point.
    EXPECT_EQ(json::decode<std::uint64_t>(parse("18446744073709551615")).value(), 18446744073709551615ull);
    // A negative number is a proper integer, so this is an invalid value and not an invalid type.
    EXPECT_EQ(error_of(json::decode<std::uint64_t>(parse("-1"))), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(json::decode<std::int64_t>(parse("-9223372036854775808")).value(), INT64_MIN);
}

TEST(JsonReader, CompactWriterIsStableAndEscapesOnlyWhatItMust) {
    // `b` is written before `a` to show that the writer sorts keys. `22.0` and `-0.0` must keep
    // their fraction, or they would be read back as a different kind or lose their form.
    auto v = parse(R"({"b":1,"a":[1.5,1e20,-0.0,22.0,"x\u0001\u001f\"\\\/é\b\f\n\r\t",true,null,{}],"c":-3})");
    // The slash and the accented letter are written bare, although the input escapes the slash.
    // Control characters use the short escape where there is one and four lower-case hex digits
    // otherwise.
    EXPECT_EQ(json::compact(v),
              "{\"a\":[1.5,1e20,-0.0,22.0,\"x\\u0001\\u001f\\\"\\\\/\xc3\xa9\\b\\f\\n\\r\\t\",true,null,{}],"
              "\"b\":1,\"c\":-3}");
    // A string that is not UTF-8 (only code can make one) still comes out as valid UTF-8.
    EXPECT_EQ(json::compact(json::Value("a\xff\xc3(b\xc3\xa9")), "\"a\xef\xbf\xbd\xef\xbf\xbd(b\xc3\xa9\"");
    // `Ordered` keeps the order of insertion, so `z` stays ahead of `a`, where a plain value would
    // be sorted.
    json::Ordered o = json::Ordered::object();
    o["z"] = 1;
    o["a"] = "x";
    EXPECT_EQ(json::compact(o), "{\"z\":1,\"a\":\"x\"}");
}

TEST(JsonReader, ListsSideBySideAndInsideEachOtherKeepTheirOwnElements) {
    // Lists open inside and beside each other, some of them empty, so an element attached to the
    // wrong parent would change one of the counts below.
    const std::string text =
        R"([{"b":{"y":1,"x":[2,{"q":3}]},"a":[]},{"c":[{"d":4},{"e":[5,6]},[]],"f":{}},[[7],[8,9]],{}])";
    auto t = json::parse_tree(text);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->items.size(), 4u);
    const auto& first = t->items[0];
    ASSERT_EQ(first.members.size(), 2u);
    EXPECT_EQ(first.members[0].key, "b");
    EXPECT_EQ(first.members[0].value.members.size(), 2u);
    // Members stay in written order in the tree, so index 1 is `x`, whose two items are the 2 and
    // the object with `q`.
    EXPECT_EQ(first.members[0].value.members[1].value.items.size(), 2u);
    EXPECT_TRUE(first.members[1].value.items.empty());
    // The three items under `c` are two objects and an empty list; the 5 and 6 belong to `e` and
    // must not be counted here.
    EXPECT_EQ(t->items[1].members.at(0).value.items.size(), 3u);
    EXPECT_EQ(t->items[2].items.at(1).items.size(), 2u);
    EXPECT_TRUE(t->items[3].members.empty());
    // The whole tree gives the text back (its keys already in the order the writer sorts them).
    EXPECT_EQ(json::compact(json::to_value(*t)),
              R"([{"a":[],"b":{"x":[2,{"q":3}],"y":1}},{"c":[{"d":4},{"e":[5,6]},[]],"f":{}},[[7],[8,9]],{}])");
}

TEST(JsonReader, TreeKeepsMembersInOrderWithRepeatsAndOffsets) {
    auto t = json::parse_tree(R"({"b":1, "a":"x", "b":[true]})");
    ASSERT_TRUE(t);
    // Both `b` members are kept, since the tree neither refuses nor merges repeats.
    ASSERT_EQ(t->members.size(), 3u);
    EXPECT_EQ(t->members[0].key, "b");
    EXPECT_EQ(t->members[2].key, "b");
    // Offsets count from 0, and `end` is one past the last character. The value `"x"` with its
    // quotes fills 12 to 14, so it ends at 15.
    EXPECT_EQ(t->members[1].value.begin, 12u);
    EXPECT_EQ(t->members[1].value.end, 15u);
    // Turning the tree into a value settles the repeat: the last `b` wins and the 1 is dropped.
    EXPECT_EQ(json::compact(json::to_value(*t)), "{\"a\":\"x\",\"b\":[true]}");
    auto pos = json::position_at("ab\ncd\nef", 7);
    EXPECT_EQ(pos.line, 3u);
    EXPECT_EQ(pos.column, 1u);
}

}  // namespace
}  // namespace orv
