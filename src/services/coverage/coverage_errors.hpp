// The codes a failing coverage reply can carry. The service names them in "detail" (or "message"); they travel
// to the front end unchanged, and any other failure is named by its HTTP status.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace orv::vault_coverage {

// The recognised server code of a failing reply, else "COVERAGE_HTTP_<status>". Never fails.
std::string server_error_code(std::uint16_t status, const json::Value& body);

}  // namespace orv::vault_coverage
