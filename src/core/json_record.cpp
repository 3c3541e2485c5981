/*
 * Turns parsed nodes into typed records, reporting the first fault as a message with a byte offset
 * into the source text. Reading a record dispatches on the node's kind: object members are matched
 * to fields by key, array items by position, and each field's own `read` does the conversion.
 * Tagged values are split into the index of the variant and a remaining node that no longer holds
 * the tag. Offsets become a line and column only in `error_text`, which needs the same text the
 * nodes were parsed from.
 */
#include "core/json_record.hpp"

#include <fmt/format.h>

namespace orv::json {

std::unexpected<ReadError> type_mismatch(const Node& n, std::string_view expected) {
    return read_fail(fmt::format("invalid type: {}, expected {}", describe_unexpected(n), expected), n.end);
}

std::unexpected<ReadError> value_mismatch(const Node& n, std::string_view expected) {
    return read_fail(fmt::format("invalid value: {}, expected {}", describe_unexpected(n), expected), n.end);
}

std::string error_text(const ReadError& e, std::string_view text) {
    // `npos` marks an error that has no place in a text, so the message stands alone.
    if (e.offset == Node::npos) return e.message;
    return with_position(e.message, text, e.offset);
}

std::string error_text(const ReadError& e) { return e.message; }

Read<std::string> read_string(const Node& n) {
    if (!n.is_string()) return type_mismatch(n, "a string");
    return n.text;
}

Read<bool> read_bool(const Node& n) {
    if (n.kind != Node::Kind::Bool) return type_mismatch(n, "a boolean");
    return n.boolean;
}

// `count` is the number of elements already taken. It must be below the array's size, since the
// `Text` case indexes the first surplus element with it.
ReadError too_many_elements(const Node& array, std::size_t count, const ReadCtx& ctx) {
    std::size_t len = array.items.size();
    switch (ctx.source) {
        case Source::Text: {
            // Read straight from text, the reader stops at the first value it has no place for.
            std::size_t at = array.items[count].begin;
            // The offset counts the surplus element's first byte as read: in `[1,22]` with `count`
            // 1 the element begins at 3, so the offset is 4 and the column 4.
            return ReadError{"trailing characters", at == Node::npos ? Node::npos : at + 1};
        }
        case Source::Buffered:
            return ReadError{fmt::format("invalid length {}, expected {} {} in sequence", len, count,
                                         count == 1 ? "element" : "elements"),
                             array.end};
        case Source::Value:
            break;
    }
    return ReadError{fmt::format("invalid length {}, expected fewer elements in array", len), array.end};
}

namespace {

// Faults come in member order, and missing fields are looked for only after every member has been
// read. Members with unknown keys, repeats included, go to `others` as pointers into `n.members`,
// so they hold only while that vector is left alone; with a null `others` they are skipped.
Read<void> read_object(const Node& n, const ReadCtx& ctx, std::span<Field> fields, std::vector<const Member*>* others) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& m : n.members) {
        std::size_t k = 0;
        while (k < fields.size() && fields[k].key != m.key) ++k;
        if (k == fields.size()) {
            if (others) others->push_back(&m);
            continue;
        }
        if (seen[k]) return read_fail(fmt::format("duplicate field `{}`", m.key), m.key_end);
        seen[k] = true;
        auto r = fields[k].read(m.value, ctx);
        if (!r) {
            // Only an error without a position gets one here, so a more exact offset set deeper
            // inside the value survives.
            if (r.error().offset == Node::npos) r.error().offset = m.value.end;
            return r;
        }
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (!seen[k] && fields[k].missing == Missing::Required)
            return read_fail(fmt::format("missing field `{}`", fields[k].key), n.end);
    }
    return {};
}

// Once the items run out, a `Default` field is passed over without its `read` being called, and
// the first other field fails with its index as the length: two required fields and one item give
// length 1.
Read<void> read_array(const Node& n, const ReadCtx& ctx, const RecordShape& shape, std::span<Field> fields) {
    std::size_t used = 0;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (used < n.items.size()) {
            const Node& item = n.items[used++];
            auto r = fields[k].read(item, ctx);
            if (!r) {
                if (r.error().offset == Node::npos) r.error().offset = item.end;
                return r;
            }
            continue;
        }
        if (fields[k].missing == Missing::Default) continue;
        return read_fail(fmt::format("invalid length {}, expected {} with {} elements", k, shape.name, fields.size()),
                         n.end);
    }
    // Items can be left over only when each field took one, so `used` equals the number of fields
    // here.
    if (used < n.items.size()) return std::unexpected(too_many_elements(n, used, ctx));
    return {};
}

}  // namespace

Read<void> read_record(const Node& n, const ReadCtx& ctx, const RecordShape& shape, std::span<Field> fields,
                       std::vector<const Member*>* others) {
    if (n.is_object()) return read_object(n, ctx, fields, others);
    if (n.is_array() && !shape.object_only) return read_array(n, ctx, shape, fields);
    return type_mismatch(n, shape.name);
}

std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k) out += ", ";
        out += fmt::format("`{}`", names[k]);
    }
    return out;
}

// The result is an index into `names`, so callers depend on the order of that list.
Read<std::size_t> read_variant_name(const Node& n, std::span<const std::string_view> names) {
    if (!n.is_string()) return type_mismatch(n, "variant identifier");
    for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == n.text) return k;
    return read_fail(fmt::format("unknown variant `{}`, expected one of {}", n.text, one_of(names)), n.end);
}

Read<Tagged> read_tagged(const Node& n, std::string_view tag_key, std::span<const std::string_view> names,
                         std::string_view enum_name) {
    // `take_tagged` moves members out of its node, so a copy keeps the caller's node whole.
    Node copy = n;
    return take_tagged(std::move(copy), tag_key, names, enum_name);
}

// The remaining node keeps the original begin and end, so later faults still point at the whole
// value. On failure `n` may already have lost the members before the fault.
Read<Tagged> take_tagged(Node&& n, std::string_view tag_key, std::span<const std::string_view> names,
                         std::string_view enum_name) {
    Tagged out;
    out.rest.begin = n.begin;
    out.rest.end = n.end;
    if (n.is_object()) {
        out.rest.kind = Node::Kind::Object;
        out.rest.members.reserve(n.members.size());
        bool found = false;
        for (auto& m : n.members) {
            if (m.key != tag_key) {
                out.rest.members.push_back(std::move(m));
                continue;
            }
            if (found) return read_fail(fmt::format("duplicate field `{}`", tag_key), m.key_end);
            auto v = read_variant_name(m.value, names);
            if (!v) return std::unexpected(std::move(v.error()));
            out.variant = *v;
            found = true;
        }
        if (!found) return read_fail(fmt::format("missing field `{}`", tag_key), n.end);
        return out;
    }
    if (n.is_array()) {
        if (n.items.empty()) return read_fail(fmt::format("missing field `{}`", tag_key), n.end);
        auto v = read_variant_name(n.items.front(), names);
        if (!v) return std::unexpected(std::move(v.error()));
        out.variant = *v;
        out.rest.kind = Node::Kind::Array;
        // The tag was the first item, so the rest shift down by one: `["a",1,2]` leaves `1` and
        // `2` to be read by position.
        out.rest.items.assign(std::make_move_iterator(n.items.begin() + 1), std::make_move_iterator(n.items.end()));
        return out;
    }
    return type_mismatch(n, fmt::format("internally tagged enum {}", enum_name));
}

}  // namespace orv::json
