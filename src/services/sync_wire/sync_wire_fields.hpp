// One table per sync record: each field once, with its member, its wire key (snake_case) and what a missing
// key means. The generic value (keys sorted), the compact text in table order and the reader are all driven
// from the table. What a field's type implies, for every record alike:
//   - an optional member is written only when present, a null reads as absent;
//   - `extra` (an ExtraMap) is written only when it has members; any value but an object reads as empty;
//   - a member that has a table of its own is written and read through it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "services/records/record_fields.hpp"
#include "services/records/records.hpp"
#include "services/sync_wire/sync_wire_text.hpp"

namespace orv {

// The `extra` member of the sync records: an object gives its members; any other value (null included)
// gives an empty map.
ExtraMap read_extra(const json::Node& n);
// `{...}`: the map's members in key order.
void append_extra_object(std::string& out, const ExtraMap& extra);

namespace wire_fields {

using json::Missing;

template <typename W, typename M>
struct Entry {
    using Member = M;
    M W::*member;
    std::string_view key;
    Missing missing;
};

template <typename W, typename M>
constexpr Entry<W, M> field(M W::*member, std::string_view key, Missing missing = Missing::Required) {
    return Entry<W, M>{member, key, missing};
}

// Specialised per record: `name` (as errors name the record) and `fields` (a tuple of entries).
template <typename W>
struct Table;

template <typename M>
concept Tabled = requires {
    Table<M>::fields;
};

template <typename M>
inline constexpr bool is_optional = false;
template <typename M>
inline constexpr bool is_optional<std::optional<M>> = true;

// std::optional<T> itself.
template <typename O, typename T>
inline constexpr bool is_optional_of = false;
template <typename T>
inline constexpr bool is_optional_of<std::optional<T>, T> = true;

template <typename W, typename F>
void for_each(F&& f) {
    std::apply([&](const auto&... e) { (f(e), ...); }, Table<W>::fields);
}

// Whether the table names `key` at the top level.
template <Tabled W>
bool names_key(std::string_view key) {
    bool found = false;
    for_each<W>([&](const auto& e) { found = found || e.key == key; });
    return found;
}

template <Tabled W>
json::Value to_value(const W& record);

template <typename M>
void put_value(json::Value& out, std::string_view key, const M& value) {
    if constexpr (is_optional<M>) {
        if (value) put_value(out, key, *value);
    } else if constexpr (std::is_same_v<M, ExtraMap>) {
        if (!value.empty()) out[std::string(key)] = json::Value(value);
    } else if constexpr (Tabled<M>) {
        out[std::string(key)] = to_value(value);
    } else {
        out[std::string(key)] = value;
    }
}

// The generic value (keys sorted).
template <Tabled W>
json::Value to_value(const W& record) {
    json::Value out = json::Value::object();
    for_each<W>([&](const auto& e) { put_value(out, e.key, record.*e.member); });
    return out;
}

template <Tabled W>
void serialize(const W& record, std::string& out);

template <typename M>
void put_text(wire_text::Object& o, std::string& out, std::string_view key, const M& value) {
    if constexpr (is_optional<M>) {
        if (value) put_text(o, out, key, *value);
    } else if constexpr (std::is_same_v<M, ExtraMap>) {
        if (value.empty()) return;
        o.key(key);
        append_extra_object(out, value);
    } else if constexpr (Tabled<M>) {
        o.key(key);
        serialize(value, out);
    } else if constexpr (std::is_same_v<M, std::string>) {
        o.string(key, value);
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
        o.strings(key, value);
    } else {
        static_assert(std::is_integral_v<M> && !std::is_same_v<M, bool>, "no text form for this member");
        o.number(key, value);
    }
}

// Compact text, keys in table order.
template <Tabled W>
void serialize(const W& record, std::string& out) {
    wire_text::Object o(out);
    for_each<W>([&](const auto& e) { put_text(o, out, e.key, record.*e.member); });
    o.close();
}

template <Tabled W>
std::string to_text(const W& record) {
    std::string out;
    serialize(record, out);
    return out;
}

template <typename E, typename W>
json::Field read_field(const E& e, W& record) {
    auto& target = record.*e.member;
    if constexpr (std::is_same_v<typename E::Member, ExtraMap>)
        return json::custom(e.key, e.missing, [&target](const json::Node& v, const json::ReadCtx&) -> json::Read<void> {
            target = read_extra(v);
            return {};
        });
    else
        return json::field(e.key, target, e.missing);
}

// Reads the record's members by table.
template <Tabled W>
json::Read<W> read(const json::Node& n, const json::ReadCtx& ctx) {
    W record;
    auto fields =
        std::apply([&](const auto&... e) { return std::array<json::Field, sizeof...(e)>{read_field(e, record)...}; },
                   Table<W>::fields);
    auto ok = json::read_record(n, ctx, {Table<W>::name}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return record;
}

// ---- Copies between a record and its sync form, member by member where the keys agree ----------------

template <typename To, typename From>
void copy_member(To& to, const From& from);

// Every member of `from` whose wire key (in the record's table) `to`'s table names; the others of `to` keep
// their defaults.
template <record_fields::Tabled R, Tabled W>
void record_to_wire(const R& from, W& to) {
    record_fields::for_each<R>([&](const auto& r) {
        if (r.wire.empty()) return;
        for_each<W>([&](const auto& w) {
            if (w.key == r.wire) copy_member(to.*w.member, from.*r.member);
        });
    });
}

template <Tabled W, record_fields::Tabled R>
void wire_to_record(const W& from, R& to) {
    record_fields::for_each<R>([&](const auto& r) {
        if (r.wire.empty()) return;
        for_each<W>([&](const auto& w) {
            if (w.key == r.wire) copy_member(to.*r.member, from.*w.member);
        });
    });
}

// How one member passes between the forms: an absent optional leaves the default (a host without notes
// sends "", without os "linux"); a negative time, which the wire cannot carry, becomes 0.
template <typename To, typename From>
void copy_member(To& to, const From& from) {
    if constexpr (std::is_same_v<To, From>) {
        to = from;
    } else if constexpr (is_optional_of<From, To>) {
        if (from) to = *from;
    } else if constexpr (is_optional_of<To, From>) {
        to = from;
    } else if constexpr (std::is_same_v<To, std::uint64_t> && std::is_same_v<From, std::int64_t>) {
        to = from < 0 ? 0 : static_cast<std::uint64_t>(from);
    } else if constexpr (std::is_same_v<To, std::int64_t> && std::is_same_v<From, std::uint64_t>) {
        to = static_cast<std::int64_t>(from);
    } else if constexpr (record_fields::Tabled<From> && Tabled<To>) {
        record_to_wire(from, to);
    } else if constexpr (Tabled<From> && record_fields::Tabled<To>) {
        wire_to_record(from, to);
    }
    // Members of other types under one key never meet: the keys of the two tables agree on their kinds.
}

}  // namespace wire_fields
}  // namespace orv
