// The calls of the account's coverage endpoint and the two operations the front end starts with them: the
// coverage status (the service's view joined with this device's local coverage state) and the flush of
// every queued local change before a pull.
#pragma once

#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {

class SyncService;
struct WireHost;

namespace vault_coverage {

// POST "/api/terminal/vault/coverage/<op>" with the vault headers and `OV-Vault-Ready`; the reply's `data`
// (null when absent), or the error text: "Authentication required", "COVERAGE_NETWORK_ERROR",
// "COVERAGE_INVALID_RESPONSE", "COVERAGE_ACCOUNT_CHANGED", or the server code of a failing reply. No retry.
rt::Task<Result<json::Value>> coverage_http(std::shared_ptr<SyncService> sync, json::Value body, std::string op);

// The service's coverage status with the local members added (fewer while the vault is locked). A policy
// newer than the floor is adopted first through a pull.
rt::Task<Result<json::Value>> status(std::shared_ptr<SyncService> sync);

// A password, private key or passphrase that is present and not empty, sealed or not: what may not leave
// the device while credential sync is off.
bool carries_credential(const WireHost& host);

// Pushes every pending host one by one, drains the identity, group and snippet queue, pushes the note queue
// and pulls. What was pushed before a failure stays pushed.
rt::Task<Status> flush(std::shared_ptr<SyncService> sync);

}  // namespace vault_coverage
}  // namespace orv
