// Reads arbitrary bytes as the answers of the vault rotation channel (a password change, a reset request), of
// the vault reset and of the coverage calls, under an HTTP status the first byte picks. Besides not crashing:
// a success gives the envelope's data only for an envelope whose status is 0, and every failure is one of the
// texts the commands hand to the front end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "services/coverage/coverage_errors.hpp"
#include "services/rotation/rotation_answer.hpp"
#include "services/vault_reset/reset_answer.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool is_zero_envelope(const orv::json::Value& v) {
    return v.is_object() && v.contains("status") && v["status"].is_number_integer() && v["status"] == 0;
}

constexpr std::uint16_t kStatuses[] = {200, 201, 204, 299, 400, 401, 403, 404, 409, 410, 412, 423, 426, 429, 500, 503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    if (size < 1) return 0;
    const std::uint16_t status = kStatuses[data[0] % std::size(kStatuses)];
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto parsed = json::parse_strict(body);

    auto rotation = vault_rotation::read_rotation_answer(body);
    if (rotation)
        check(parsed && is_zero_envelope(*parsed));
    else
        check(rotation.error() == "Invalid rotation response" || rotation.error() == "Rotation request rejected");
    check(!vault_rotation::read_rotation_answer(std::nullopt));
    auto refusal = vault_rotation::rotation_refusal_text(status, body);
    check(!refusal.empty() && refusal.find('\n') == std::string::npos);

    http::Reply reply;
    reply.status = status;
    reply.body = std::string(body);
    auto reset = sync_service::read_reset_answer(reply);
    if (reset) {
        check(parsed && parsed->is_object() && parsed->contains("status") && (*parsed)["status"] == 0);
    } else {
        check(!reset.error().display().empty());
    }
    check(!sync_service::reset_refusal(status, reply.body).display().empty());

    if (parsed) {
        auto coverage = vault_coverage::read_coverage_answer(status, *parsed);
        if (coverage) {
            check(status >= 200 && status <= 299 && is_zero_envelope(*parsed));
        } else {
            check(!coverage.error().empty());
            if (status >= 200 && status <= 299) check(coverage.error() == "COVERAGE_INVALID_RESPONSE");
        }
        auto code = vault_coverage::server_error_code(status, *parsed);
        check(!code.empty());
    }
    return 0;
}
