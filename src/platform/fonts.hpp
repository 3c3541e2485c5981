// The fixed-width font families installed on this machine (fontconfig).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orv::platform {

// Family names as a font lister wrote them, one per line: a carriage return before the line feed is
// dropped, white space trimmed, empty lines dropped, repeats removed, sorted by byte value.
std::vector<std::string> tidy_family_names(std::string_view lines);

// Every installed family whose fonts all have one advance width (monospaced, dual-width or char-cell
// spacing), tidied as above. Fails when fontconfig cannot load its configuration.
Result<std::vector<std::string>> monospace_families();

}  // namespace orv::platform
