// The one way a vault password change or a vault reset talks to the web service: a POST to
// "/api/terminal/vault/rotation/<path>" with the vault headers, the coverage stamp, a guard against talking
// for another account while a change is held, retries for transient failures, and every answer mapped onto
// the envelope's `data` or one error text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {
class SyncService;
}

namespace orv::vault_rotation {

inline constexpr std::string_view kRotationPath = "/api/terminal/vault/rotation/";
inline constexpr std::string_view kAccountChanged = "Account changed during rotation";

// "begin" and "requests" are sent once, everything else up to three times.
int attempts_for(std::string_view path);
// Bodies of status polls and of "inventory" go out unstamped.
bool stamped(std::string_view path);
// Whether an error text is worth another attempt.
bool retryable(std::string_view error);

// The envelope's `data` (null when absent) or the error text; see the implementation for the texts. A
// retried attempt waits retry_base * 2^i first.
rt::Task<Result<json::Value>> rotation_request(std::shared_ptr<SyncService> sync, std::string path, json::Value body,
                                               std::chrono::milliseconds retry_base = std::chrono::seconds(1));

// The approval page must be exactly `origin` + "/terminal/vault/rotate/" + the request id, and the request id
// 32 lower-case hexadecimal digits; otherwise "Untrusted approval URL".
Status check_approval_url(std::string_view url, std::string_view request_id, std::string_view origin);

}  // namespace orv::vault_rotation
