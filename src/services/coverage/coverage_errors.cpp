/*
 * Turns a coverage reply into its data or an error code. The HTTP status is judged first and the
 * envelope only after a success, so a failing reply is never read for data. Server text is passed
 * on as a code only if it is in the fixed list.
 */
#include "services/coverage/coverage_errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "services/coverage/coverage_policy.hpp"

namespace orv::vault_coverage {
namespace {

// Compared as whole text and case-sensitively; a code not listed here is reported by HTTP status
// instead.
constexpr std::string_view kServerCodes[] = {
    "vault_coverage_busy",
    "vault_coverage_expired",
    "vault_coverage_changed",
    "invalid_initiator_proof",
    "vault_coverage_incomplete",
    "vault_generation_mismatch",
    "vault_coverage_duplicate_id",
    "coverage_operation_not_found",
    "vault_coverage_invalid_shape",
    "vault_coverage_invalid_state",
    "vault_coverage_metadata_only",
    "vault_coverage_field_conflict",
    "vault_client_upgrade_required",
    "vault_coverage_already_enabled",
    "vault_coverage_scalar_conflict",
    "session_authentication_required",
    "vault_coverage_invalid_envelope",
    "vault_coverage_registry_invalid",
    "vault_coverage_devices_not_ready",
    "vault_coverage_capacity_exceeded",
    "vault_coverage_commit_irreversible",
    "vault_coverage_ciphertext_required",
    "vault_coverage_rotation_incomplete",
    "vault_coverage_fresh_pull_required",
    "vault_coverage_capability_required",
    "vault_coverage_scalar_confirmation_required",
};

}  // namespace

std::string server_error_code(std::uint16_t status, const json::Value& body) {
    const json::Value* code = nullptr;
    if (body.is_object()) {
        // "message" is only a fallback: a "detail" of another type is not a code.
        if (auto it = body.find("detail"); it != body.end())
            code = &*it;
        else if (auto m = body.find("message"); m != body.end())
            code = &*m;
    }
    if (code != nullptr && code->is_string()) {
        const auto& text = code->get_ref<const std::string&>();
        if (std::ranges::find(kServerCodes, text) != std::end(kServerCodes)) return text;
    }
    // Status 409 with the unlisted detail "busy" gives "COVERAGE_HTTP_409".
    return fmt::format("COVERAGE_HTTP_{}", status);
}

Result<json::Value> read_coverage_answer(std::uint16_t status, const json::Value& body) {
    if (status < 200 || status > 299) return fail(server_error_code(status, body));
    // For a body that is not an object this is only a filler; the is_object test comes first in
    // the condition below, so it is not dereferenced.
    const auto code = body.is_object() ? body.find("status") : body.end();
    // The kind is checked as well as the value, so "0" as text or 0.0 is refused.
    if (!body.is_object() || code == body.end() || !code->is_number_integer() || *code != 0)
        return fail(std::string(kInvalidResponse));
    auto data = body.find("data");
    return data == body.end() ? json::Value(nullptr) : *data;
}

}  // namespace orv::vault_coverage
