/*
 * Turns the reply bodies of rotation requests into a JSON value or an error text, whose wording
 * later decides whether a request is repeated.
 */
#include "services/rotation/rotation_answer.hpp"

#include <fmt/format.h>

#include "services/coverage/coverage_errors.hpp"

namespace orv::vault_rotation {

Result<json::Value> read_rotation_answer(std::optional<std::string_view> body) {
    if (!body) return fail("Invalid rotation response");
    auto parsed = json::parse_strict(*body);
    if (!parsed) return fail("Invalid rotation response");
    // A status of "0" or 0.0 is refused too, since neither is an integer.
    const bool ok = parsed->is_object() && parsed->contains("status") && (*parsed)["status"].is_number_integer() &&
                    (*parsed)["status"] == 0;
    if (!ok) return fail("Rotation request rejected");
    auto data = parsed->find("data");
    return data == parsed->end() ? json::Value(nullptr) : *data;
}

std::string rotation_refusal_text(std::uint16_t status, std::string_view body) {
    auto parsed = json::parse_strict(body);
    auto code = vault_coverage::server_error_code(status, parsed ? *parsed : json::Value(nullptr));
    // retryable and cancel_request search for "HTTP 5", "HTTP 409" and "HTTP 404", so the number
    // must stay right behind "HTTP ".
    if (code.starts_with("COVERAGE_HTTP_")) return fmt::format("Rotation request failed HTTP {}", status);
    return code;
}

}  // namespace orv::vault_rotation
