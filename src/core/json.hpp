// One strict JSON reader for everything that arrives from outside (front end, web service, files), and the
// typed decoding whose error texts the front end sees ("invalid type: ..., expected ...").
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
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

inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON text. Refuses a key given twice in one object, nesting deeper than `max_depth`, and
// anything but white space after the value.
Result<Value> parse_strict(std::string_view text, std::size_t max_depth = kMaxDepth);

// How a value is named in a type mismatch: null, boolean `true`, integer `5`, floating point `1.5`,
// string "abc", sequence, map.
std::string describe_unexpected(const Value& v);
std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);

// Compact text of a value (no spaces), keys in the value's own order.
std::string compact(const Value& v);
std::string compact(const Ordered& v);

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
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decode<T> {
    static Result<T> from(const Value& v) {
        constexpr auto name = integer_name<T>();
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, name));
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto i = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0) return fail(invalid_value(v, name));
                if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return fail(invalid_value(v, name));
            } else {
                if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
                    return fail(invalid_value(v, name));
            }
            return static_cast<T>(i);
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
