// Counting what a terminal printed or a log holds.
#pragma once

#include <cstddef>
#include <string_view>

namespace orv::testing {

// Occurrences of `needle` in `hay` that do not overlap.
inline std::size_t count_of(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size())) ++n;
    return n;
}

}  // namespace orv::testing
