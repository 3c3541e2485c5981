// Links and command lines as log lines show them: secrets masked, lengths cut on whole characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orv::framework {

// The link with the values of secret-bearing query or fragment parameters (token, code, ...) replaced by
// "REDACTED": the form every log line shows.
std::string mask_link(std::string_view link);
// The argument list as `["a", "b"]`, every element masked.
std::string debug_argv(const std::vector<std::string>& argv);

}  // namespace orv::framework
