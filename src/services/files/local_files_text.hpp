// Lower-casing of file names for sorting.
#pragma once

#include <string>
#include <string_view>

namespace orv::text {

// Lower case under the Unicode simple case mapping; bytes that are not UTF-8 become U+FFFD, one each.
std::string unicode_lower(std::string_view s);

}  // namespace orv::text
