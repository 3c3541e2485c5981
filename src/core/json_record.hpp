// Reading records (structs, tagged choices) out of a JSON tree with one set of rules and one set of error
// texts: "missing field `x`", "duplicate field `x`", "invalid type: <found>, expected <what>",
// "invalid value: ...", "invalid length ...", "unknown variant `x`, expected one of ...".
//
// A record is read from an object by key or from an array by position. Which array-length text applies
// depends on where the tree came from (`Source`): straight from text, from members buffered while a tagged
// choice was being recognised, or from an already parsed generic value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orv::json {

enum class Source : std::uint8_t { Text, Buffered, Value };

struct ReadError {
    std::string message;
    std::size_t offset = Node::npos;  // as ParseFault::offset; npos when unknown
};

template <typename T>
using Read = std::expected<T, ReadError>;

inline std::unexpected<ReadError> read_fail(std::string message, std::size_t offset = Node::npos) {
    return std::unexpected(ReadError{std::move(message), offset});
}
// Gives a fault without a position the position `offset` (the value being read when it arose).
inline ReadError at_offset(ReadError e, std::size_t offset) {
    if (e.offset == Node::npos) e.offset = offset;
    return e;
}
std::unexpected<ReadError> type_mismatch(const Node& n, std::string_view expected);
std::unexpected<ReadError> value_mismatch(const Node& n, std::string_view expected);

// The error text for callers: the message, followed by " at line L column C" when the record came from
// `text` and the fault has a position.
std::string error_text(const ReadError& e, std::string_view text);
std::string error_text(const ReadError& e);

struct ReadCtx {
    Source source = Source::Value;
};

// ---- Values -----------------------------------------------------------------------------------------

Read<std::string> read_string(const Node& n);
Read<bool> read_bool(const Node& n);

template <typename I>
Read<I> read_integer(const Node& n) {
    constexpr auto name = integer_name<I>();
    if (n.kind == Node::Kind::Int || n.kind == Node::Kind::UInt) {
        bool negative = n.kind == Node::Kind::Int;
        if (!integer_fits<I>(negative, n.int_value, n.uint_value)) return value_mismatch(n, name);
        return negative ? static_cast<I>(n.int_value) : static_cast<I>(n.uint_value);
    }
    return type_mismatch(n, name);
}

// How each member type is read; records provide `static Read<T> read(const Node&, const ReadCtx&)`.
template <typename T>
struct ReadAs {
    static Read<T> read(const Node& n, const ReadCtx& ctx) { return T::read(n, ctx); }
};

template <>
struct ReadAs<std::string> {
    static Read<std::string> read(const Node& n, const ReadCtx&) { return read_string(n); }
};

template <>
struct ReadAs<bool> {
    static Read<bool> read(const Node& n, const ReadCtx&) { return read_bool(n); }
};

template <typename I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct ReadAs<I> {
    static Read<I> read(const Node& n, const ReadCtx&) { return read_integer<I>(n); }
};

// Any JSON value, taken whole; a repeated key inside keeps its last value.
template <>
struct ReadAs<Value> {
    static Read<Value> read(const Node& n, const ReadCtx&) { return to_value(n); }
};

// null reads as absent.
template <typename T>
struct ReadAs<std::optional<T>> {
    static Read<std::optional<T>> read(const Node& n, const ReadCtx& ctx) {
        if (n.is_null()) return std::optional<T>{};
        auto r = ReadAs<T>::read(n, ctx);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>{std::move(*r)};
    }
};

template <typename T>
struct ReadAs<std::vector<T>> {
    static Read<std::vector<T>> read(const Node& n, const ReadCtx& ctx) {
        if (!n.is_array()) return type_mismatch(n, "a sequence");
        std::vector<T> out;
        out.reserve(n.items.size());
        for (const auto& item : n.items) {
            auto r = ReadAs<T>::read(item, ctx);
            if (!r) {
                if (r.error().offset == Node::npos) r.error().offset = item.end;
                return std::unexpected(std::move(r.error()));
            }
            out.push_back(std::move(*r));
        }
        return out;
    }
};

// ---- Records ----------------------------------------------------------------------------------------

// What a missing member means. In the array form an `Optional` member is still required, while a
// `Default` member may be left off (and the record reads on with the next position).
enum class Missing : std::uint8_t { Required, Optional, Default };

struct Field {
    std::string_view key;
    Missing missing = Missing::Required;
    std::function<Read<void>(const Node&, const ReadCtx&)> read;
};

template <typename T>
Field field(std::string_view key, T& target, Missing missing = Missing::Required) {
    return Field{key, missing, [&target](const Node& n, const ReadCtx& ctx) -> Read<void> {
                     auto r = ReadAs<T>::read(n, ctx);
                     if (!r) return std::unexpected(std::move(r.error()));
                     target = std::move(*r);
                     return {};
                 }};
}

template <typename F>
Field custom(std::string_view key, Missing missing, F&& fn) {
    return Field{key, missing, std::forward<F>(fn)};
}

struct RecordShape {
    std::string_view name;     // "struct WireHost"
    bool object_only = false;  // no array form
};

// Reads the record's members into the fields' targets. Members the record does not name are skipped, or
// handed to `others` in document order when given (a record that keeps them).
Read<void> read_record(const Node& n, const ReadCtx& ctx, const RecordShape& shape, std::span<Field> fields,
                       std::vector<const Member*>* others = nullptr);

// The length text when an array holds more values than a record reads (`count` values read).
ReadError too_many_elements(const Node& array, std::size_t count, const ReadCtx& ctx);

// ---- Choices ----------------------------------------------------------------------------------------

// "`a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// A string naming one of `names`, by index; another string is an unknown variant.
Read<std::size_t> read_variant_name(const Node& n, std::span<const std::string_view> names);

// A choice tagged by a member inside the object (or by the first element of an array form). The rest of
// the members (or elements) stays in `rest`, to be read as the chosen variant's fields.
struct Tagged {
    std::size_t variant = 0;
    Node rest;
};
Read<Tagged> read_tagged(const Node& n, std::string_view tag_key, std::span<const std::string_view> names,
                         std::string_view enum_name);
// As above, moving the rest out of `n` instead of copying it: a choice that holds a large record list (a pull
// of many hosts) is not held twice. `n` is left partly emptied.
Read<Tagged> take_tagged(Node&& n, std::string_view tag_key, std::span<const std::string_view> names,
                         std::string_view enum_name);

// A tree the caller owns and reads once, handed to a field's reader: the field reads may move its values out
// (take_tagged) and free each read element (take_each). Every node of a tree from `parse_tree` is the caller's
// own object, so a reader handed a `const Node&` of it may take it back as writable.
inline Node& owned(const Node& n) { return const_cast<Node&>(n); }

// Reads every element of a sequence with `read(Node&&, ctx)`, freeing each element's tree once read, so that the
// records and the whole tree of the list are not held at once. Errors as ReadAs<std::vector<T>>.
template <typename T, typename F>
Read<std::vector<T>> take_each(Node& n, const ReadCtx& ctx, F&& read) {
    if (!n.is_array()) return type_mismatch(n, "a sequence");
    std::vector<T> out;
    out.reserve(n.items.size());
    for (auto& item : n.items) {
        const std::size_t end = item.end;
        auto r = read(std::move(item), ctx);
        item = Node{};
        if (!r) {
            if (r.error().offset == Node::npos) r.error().offset = end;
            return std::unexpected(std::move(r.error()));
        }
        out.push_back(std::move(*r));
    }
    return out;
}

// A field whose elements are read by `ReadAs<T>` and freed as they are read (see take_each).
template <typename T>
Field taken_list(std::string_view key, std::vector<T>& target, Missing missing = Missing::Required) {
    return Field{key, missing, [&target](const Node& n, const ReadCtx& ctx) -> Read<void> {
                     auto r = take_each<T>(owned(n), ctx,
                                           [](Node&& item, const ReadCtx& c) { return ReadAs<T>::read(item, c); });
                     if (!r) return std::unexpected(std::move(r.error()));
                     target = std::move(*r);
                     return {};
                 }};
}

// Reads a whole text as one record with `reader`; nothing but white space may follow it.
template <typename T, typename F>
Result<T> read_text(std::string_view text, F&& reader, Source source = Source::Text,
                    std::size_t max_depth = kRecordDepth) {
    auto tree = parse_tree(text, max_depth);
    if (!tree) return fail(with_position(tree.error().message, text, tree.error().offset));
    ReadCtx ctx{source};
    Read<T> r = reader(*tree, ctx);
    if (!r) {
        if (r.error().offset == Node::npos) r.error().offset = tree->end;
        return fail(error_text(r.error(), text));
    }
    return std::move(*r);
}

// Reads a generic value as one record with `reader`.
template <typename T, typename F>
Result<T> read_generic(const Value& v, F&& reader) {
    Node tree = to_node(v);
    ReadCtx ctx{Source::Value};
    Read<T> r = reader(tree, ctx);
    if (!r) return fail(std::move(r.error().message));
    return std::move(*r);
}

}  // namespace orv::json
