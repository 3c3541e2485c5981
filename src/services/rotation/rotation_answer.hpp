// How the answers of the rotation channel read: the envelope of a success, the text of a refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orv::vault_rotation {

// A success status's body (none when it could not be read whole): the envelope's `data` (null when absent)
// when its "status" is the integer 0; "Invalid rotation response" for a body that is not JSON, "Rotation
// request rejected" for any other envelope.
Result<json::Value> read_rotation_answer(std::optional<std::string_view> body);

// The error text of a failing status: the server's coverage code, else "Rotation request failed HTTP {}".
std::string rotation_refusal_text(std::uint16_t status, std::string_view body);

}  // namespace orv::vault_rotation
