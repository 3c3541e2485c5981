// Whether a JSON text already stands in the form `json::compact` prints, so that a reader can keep it as it
// stands instead of parsing it and printing it again.
#pragma once

#include <string_view>

namespace orv::json {

// Whether `text` is exactly what `compact` prints for the generic value it parses to. False also for text it
// cannot judge in one cheap pass (fractions, exponents, integers of more than 18 digits, non-ASCII bytes,
// \u escapes).
bool is_compact_form(std::string_view text);

}  // namespace orv::json
