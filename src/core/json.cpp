#include "core/json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace orv::json {
namespace {

struct StrictError {
    std::string text;
};

// Tracks the keys of every open object so that a repeated key is refused, and the nesting depth.
class KeyTracker {
public:
    explicit KeyTracker(std::size_t max_depth) : max_depth_(max_depth) {}

    bool operator()(int depth, Value::parse_event_t event, Value& parsed) {
        switch (event) {
            case Value::parse_event_t::object_start:
                check_depth(depth);
                open_.emplace_back();
                is_object_.push_back(true);
                break;
            case Value::parse_event_t::array_start:
                check_depth(depth);
                is_object_.push_back(false);
                break;
            case Value::parse_event_t::key: {
                auto key = parsed.get<std::string>();
                if (!open_.back().insert(key).second) throw StrictError{fmt::format("duplicate field `{}`", key)};
                break;
            }
            case Value::parse_event_t::object_end:
                open_.pop_back();
                is_object_.pop_back();
                break;
            case Value::parse_event_t::array_end:
                is_object_.pop_back();
                break;
            case Value::parse_event_t::value:
                break;
        }
        return true;
    }

private:
    void check_depth(int depth) const {
        if (static_cast<std::size_t>(depth) >= max_depth_) throw StrictError{"recursion limit exceeded"};
    }

    std::size_t max_depth_;
    std::vector<std::set<std::string>> open_;
    std::vector<bool> is_object_;
};

}  // namespace

Result<Value> parse_strict(std::string_view text, std::size_t max_depth) {
    KeyTracker tracker(max_depth);
    try {
        return Value::parse(text.begin(), text.end(),
                            [&tracker](int depth, Value::parse_event_t event, Value& parsed) {
                                return tracker(depth, event, parsed);
                            });
    } catch (const StrictError& e) {
        return fail(e.text);
    } catch (const Value::exception& e) {
        return fail(e.what());
    }
}

std::string describe_unexpected(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Value::value_t::string: return fmt::format("string {}", v.dump());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

std::string invalid_value(const Value& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected);
}

std::string compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }
std::string compact(const Ordered& v) { return v.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

}  // namespace orv::json
