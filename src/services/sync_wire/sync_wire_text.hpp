// Writes one JSON object as compact text, member by member in the order the caller gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"

namespace orv::wire_text {

class Object {
public:
    explicit Object(std::string& out) : out_(out) { out_.push_back('{'); }
    // Goes on with an object whose brace (and `written` members) the caller already wrote.
    Object(std::string& out, bool written) : out_(out), first_(!written) {}

    // Writes the key (after a comma unless it is the first member); the caller writes the value.
    void key(std::string_view k) {
        if (!first_) out_.push_back(',');
        first_ = false;
        json::append_string(out_, k);
        out_.push_back(':');
    }
    void string(std::string_view k, std::string_view v) {
        key(k);
        json::append_string(out_, v);
    }
    void optional_string(std::string_view k, const std::optional<std::string>& v) {
        if (v) string(k, *v);
    }
    template <typename I>
    void number(std::string_view k, I v) {
        key(k);
        out_ += fmt::format("{}", v);
    }
    void boolean(std::string_view k, bool v) {
        key(k);
        out_ += v ? "true" : "false";
    }
    void strings(std::string_view k, const std::vector<std::string>& v) {
        key(k);
        out_.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out_.push_back(',');
            json::append_string(out_, v[i]);
        }
        out_.push_back(']');
    }
    void value(std::string_view k, const json::Value& v) {
        key(k);
        json::append_value(out_, v);
    }
    void close() { out_.push_back('}'); }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace orv::wire_text
