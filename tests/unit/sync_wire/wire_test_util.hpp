// Small helpers shared by the wire record tests.
#pragma once

#include <regex>
#include <string>

#include "core/json.hpp"

namespace orv::wire_test {

// The reader's message without its " at line L column C" suffix.
inline std::string strip_position(const std::string& s) {
    static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
    return std::regex_replace(s, suffix, "");
}

template <typename R>
std::string error_of(const R& r) {
    return r ? std::string("<ok>") : std::string(r.error());
}

inline json::Value parse(const std::string& text) {
    return json::parse_strict(text, json::kMaxDepth, json::DuplicateKeys::LastWins).value();
}

}  // namespace orv::wire_test
