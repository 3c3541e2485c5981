// The generic value and the tree form made of one another, and how a value is named where a type or a
// value does not fit.
#include "core/json.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace orv::json {

Value to_value(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null:
            return nullptr;
        case Node::Kind::Bool:
            return n.boolean;
        case Node::Kind::Int:
            return n.int_value;
        case Node::Kind::UInt:
            return n.uint_value;
        case Node::Kind::Float:
            return n.float_value;
        case Node::Kind::String:
            return n.text;
        case Node::Kind::Array: {
            Value out = Value::array();
            for (const auto& item : n.items) out.push_back(to_value(item));
            return out;
        }
        case Node::Kind::Object: {
            Value out = Value::object();
            for (const auto& m : n.members) out[m.key] = to_value(m.value);
            return out;
        }
    }
    return nullptr;
}

Node to_node(const Value& v) {
    Node n;
    switch (v.type()) {
        case Value::value_t::boolean:
            n.kind = Node::Kind::Bool;
            n.boolean = v.get<bool>();
            break;
        case Value::value_t::number_integer: {
            auto i = v.get<std::int64_t>();
            if (i < 0) {
                n.kind = Node::Kind::Int;
                n.int_value = i;
            } else {
                n.kind = Node::Kind::UInt;
                n.uint_value = static_cast<std::uint64_t>(i);
            }
            break;
        }
        case Value::value_t::number_unsigned:
            n.kind = Node::Kind::UInt;
            n.uint_value = v.get<std::uint64_t>();
            break;
        case Value::value_t::number_float:
            n.kind = Node::Kind::Float;
            n.float_value = v.get<double>();
            break;
        case Value::value_t::string:
            n.kind = Node::Kind::String;
            n.text = v.get<std::string>();
            break;
        case Value::value_t::array:
            n.kind = Node::Kind::Array;
            n.items.reserve(v.size());
            for (const auto& item : v) n.items.push_back(to_node(item));
            break;
        case Value::value_t::object:
            n.kind = Node::Kind::Object;
            n.members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it)
                n.members.push_back(Member{it.key(), Node::npos, to_node(*it)});
            break;
        default:
            break;
    }
    return n;
}

std::string describe_unexpected(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Bool:
            return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
        case Node::Kind::Int:
            return fmt::format("integer `{}`", n.int_value);
        case Node::Kind::UInt:
            return fmt::format("integer `{}`", n.uint_value);
        case Node::Kind::Float:
            return fmt::format("floating point `{}`", format_float(n.float_value));
        case Node::Kind::String:
            return "string " + text::debug_quoted(n.text);
        case Node::Kind::Array:
            return "sequence";
        case Node::Kind::Object:
            return "map";
    }
    return "value";
}

std::string describe_unexpected(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Value::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_float:
            return fmt::format("floating point `{}`", format_float(v.get<double>()));
        case Value::value_t::string:
            return "string " + text::debug_quoted(v.get_ref<const std::string&>());
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

std::string invalid_value(const Value& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected);
}

}  // namespace orv::json
