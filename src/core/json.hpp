// One strict JSON reader for everything that arrives from outside (front end, web service, files), and the
// typed decoding whose error texts the front end sees ("invalid type: ..., expected ...").
//
// Two results of reading text exist: a generic `Value` (nlohmann, sorted keys), and a `Node` tree that keeps
// every member in document order, repeated keys included, with the byte offsets of each value. Record readers
// work on `Node` (see json_record.hpp), so that they can refuse a repeated field and report where it stood.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.hpp"

namespace orv::json {

// Object keys sorted by byte order, as generic objects print.
using Value = nlohmann::json;
// Object keys in insertion order, for records written field by field.
using Ordered = nlohmann::ordered_json;

// Nesting levels a generic document may have.
inline constexpr std::size_t kMaxDepth = 128;
// Nesting levels of the records exchanged with the sync service (the outermost value counts as one).
inline constexpr std::size_t kRecordDepth = 127;

enum class DuplicateKeys : std::uint8_t { Refuse, LastWins };

// Parses one JSON text. Refuses a key given twice in one object (unless told to keep the last one), nesting
// deeper than `max_depth`, and anything but white space after the value. Errors read like
// "trailing characters at line 1 column 5".
Result<Value> parse_strict(std::string_view text, std::size_t max_depth = kMaxDepth,
                           DuplicateKeys duplicates = DuplicateKeys::Refuse);

// How a value is named in a type mismatch: null, boolean `true`, integer `5`, floating point `1.5`,
// string "abc", sequence, map.
std::string describe_unexpected(const Value& v);
std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);

// Compact text of a value (no spaces), keys in the value's own order. Floats print in their shortest
// round-trip form ("22.0", "1e20"); control characters are escaped, everything else stays UTF-8.
std::string compact(const Value& v);
std::string compact(const Ordered& v);

// A value whose keys keep the order they were written in, carried where a generic value goes (a command's
// answer): `compact` prints it as `v` prints, members in their own order. Other readers see it through
// `plain`.
Value in_order(const Ordered& v);
bool is_in_order(const Value& v);
// The generic value of one made by `in_order` (keys sorted); any other value comes back as it is.
Value plain(const Value& v);

// Building blocks of hand-written record text.
void append_string(std::string& out, std::string_view s);
void append_value(std::string& out, const Value& v);
std::string format_float(double d);

// ---- The tree form -------------------------------------------------------------------------------

struct Member;

struct Node {
    enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t int_value = 0;    // Kind::Int: negative integers only
    std::uint64_t uint_value = 0;  // Kind::UInt
    double float_value = 0;        // Kind::Float: any number with a fraction or an exponent, or out of range
    std::string text;              // Kind::String
    std::vector<Node> items;       // Kind::Array
    std::vector<Member> members;   // Kind::Object, in document order, repeats kept
    std::size_t begin = npos;      // offset of the value's first byte in its text; npos when not from text
    std::size_t end = npos;        // offset just past its last byte

    bool is_null() const { return kind == Kind::Null; }
    bool is_string() const { return kind == Kind::String; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_object() const { return kind == Kind::Object; }
};

struct Member {
    std::string key;
    std::size_t key_end = Node::npos;  // offset just past the key's closing quote
    Node value;
};

// A syntax fault: the message and the number of bytes read up to and including the faulty one.
struct ParseFault {
    std::string message;
    std::size_t offset = 0;
};

// Elements of chosen arrays handed over as soon as each is parsed instead of being kept in the tree, so that a
// long list of records can be read into its records without the whole list being held as a tree first. The
// array's node stays in the tree with its offsets and without items.
struct ElementSink {
    // Whether the elements of the array that is the value of member `key`, in an object at nesting `depth`
    // (the outermost value at 0), go to `take`.
    std::function<bool(std::string_view key, std::size_t depth)> wants;
    // One element of such an array, named by the offset of its array's first byte. Left empty, the elements
    // are only read past: every syntax fault in them fails the parse as it would in the tree, and nothing of
    // them is built or kept.
    std::function<void(std::size_t array_begin, Node&& element)> take;
};

std::expected<Node, ParseFault> parse_tree(std::string_view text, std::size_t max_depth = kRecordDepth,
                                           const ElementSink* sink = nullptr);

struct TextPosition {
    std::size_t line = 1;    // from 1
    std::size_t column = 0;  // bytes of that line up to the offset
};
TextPosition position_at(std::string_view text, std::size_t offset);
// "<message> at line L column C".
std::string with_position(std::string_view message, std::string_view text, std::size_t offset);

// The generic value of a tree: a repeated key keeps its last value.
Value to_value(const Node& n);
// The tree of a generic value (members in the value's sorted order, no offsets).
Node to_node(const Value& v);
std::string describe_unexpected(const Node& n);

// ---- Typed decoding of generic values --------------------------------------------------------------

template <typename T>
struct Decode;

template <typename T>
Result<T> decode(const Value& v) {
    return Decode<T>::from(v);
}

template <>
struct Decode<Value> {
    static Result<Value> from(const Value& v) { return v; }
};

template <>
struct Decode<std::string> {
    static Result<std::string> from(const Value& v) {
        if (!v.is_string()) return fail(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
};

template <>
struct Decode<bool> {
    static Result<bool> from(const Value& v) {
        if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};

template <>
struct Decode<double> {
    static Result<double> from(const Value& v) {
        if (!v.is_number()) return fail(invalid_type(v, "f64"));
        return v.get<double>();
    }
};

template <typename T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else
        return "i64";
}

// Whether an integer fits T; `negative` integers arrive as int64, the others as uint64.
template <typename T>
constexpr bool integer_fits(bool negative, std::int64_t i, std::uint64_t u) {
    if (negative) {
        if constexpr (std::is_unsigned_v<T>)
            return false;
        else
            return i >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
    }
    return u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
}

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Decode<T> {
    static Result<T> from(const Value& v) {
        constexpr auto name = integer_name<T>();
        if (v.is_number_unsigned() || v.is_number_integer()) {
            bool negative = v.type() == Value::value_t::number_integer && v.get<std::int64_t>() < 0;
            std::int64_t i = negative ? v.get<std::int64_t>() : 0;
            std::uint64_t u = negative ? 0 : v.get<std::uint64_t>();
            if (!integer_fits<T>(negative, i, u)) return fail(invalid_value(v, name));
            return negative ? static_cast<T>(i) : static_cast<T>(u);
        }
        return fail(invalid_type(v, name));
    }
};

template <typename T>
struct Decode<std::optional<T>> {
    static Result<std::optional<T>> from(const Value& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = Decode<T>::from(v);
        if (!r) return fail(std::move(r.error()));
        return std::optional<T>{std::move(*r)};
    }
};

template <typename T>
struct Decode<std::vector<T>> {
    static Result<std::vector<T>> from(const Value& v) {
        if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            auto r = Decode<T>::from(item);
            if (!r) return fail(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }
};

template <typename T>
struct Decode<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> from(const Value& v) {
        if (!v.is_object()) return fail(invalid_type(v, "a map"));
        std::map<std::string, T> out;
        for (const auto& [k, item] : v.items()) {
            auto r = Decode<T>::from(item);
            if (!r) return fail(std::move(r.error()));
            out.emplace(k, std::move(*r));
        }
        return out;
    }
};

}  // namespace orv::json
