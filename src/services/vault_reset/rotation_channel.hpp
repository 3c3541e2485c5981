// The reset's calls of the vault rotation endpoint: POST the account's API origin +
// "/api/terminal/vault/rotation/" + path, with the vault headers and an empty `OV-Vault-Ready`, bounded
// retries, the coverage stamp, and every answer mapped to the envelope's `data` or one error text.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {

class SyncService;

namespace vault_reset {

// Attempts: 1 for "begin" and "requests", else 3. A body is stamped unless the path ends with "/status" or
// is "inventory". Only texts holding "network failure", "HTTP 5" or "HTTP 409" are retried, after
// retry_base * 2^i. Errors: "Rotation network failure; retry to reconcile", "Rotation request failed HTTP
// {status}", a known server code, "Invalid rotation response", "Rotation request rejected",
// "Authentication required", or the coverage stamp's text.
rt::Task<Result<json::Value>> rotation_request(std::shared_ptr<SyncService> sync, std::string path, json::Value body,
                                               std::chrono::milliseconds retry_base = std::chrono::seconds(1));

}  // namespace vault_reset
}  // namespace orv
