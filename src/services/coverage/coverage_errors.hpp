// The codes a failing coverage reply can carry. The service names them in "detail" (or "message"); they travel
// to the front end unchanged, and any other failure is named by its HTTP status.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orv::vault_coverage {

// The recognised server code of a failing reply, else "COVERAGE_HTTP_<status>". Never fails.
std::string server_error_code(std::uint16_t status, const json::Value& body);

// A coverage reply of that HTTP status whose body read as `body`: the envelope's `data` (null when absent)
// when the status is a success and the envelope's "status" is the integer 0; the server code of a failing
// status; "COVERAGE_INVALID_RESPONSE" otherwise.
Result<json::Value> read_coverage_answer(std::uint16_t status, const json::Value& body);

}  // namespace orv::vault_coverage
