// The browser-approved vault reset: a user who forgot the vault password asks for a reset, approves it in the
// browser, and the account's vault is replaced by a fresh generation under a new password; what was sealed
// under the old key is given up (the server reports what it cleared).
//
// begin: new key material, the request to the rotation endpoint, the checked answer, the pending record.
// poll: the approval status; on approval the reset call, the fresh generation installed, a forced pull.
// cancel: withdraws a request whose completion has not started (at most a few seconds on the server).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/vault_reset/reset_state.hpp"

namespace orv::vault_reset {

// Exactly six ASCII digits, given as a JSON string.
bool is_pairing_code(const json::Value* value);
// The rotation endpoint's answers of a service without browser-approved resets (HTTP 400 and 422).
bool is_legacy_rejection(std::string_view error);

// {"approval_url", "pairing_code", "request_id", "state": "pending"}, or {"state": "legacy"}; the caller
// opens the approval page.
rt::Task<Result<json::Value>> begin(std::shared_ptr<ResetState> reset, std::string password,
                                    std::uint32_t timeout_minutes);

// {"state": "pending"} or {"cleared", "pull_error", "state": "finished"}.
rt::Task<Result<json::Value>> poll(std::shared_ptr<ResetState> reset);

// Withdraws the pending request; fails only with "Reset started; retry to reconcile".
rt::Task<Status> cancel(std::shared_ptr<ResetState> reset);

// The quit-time withdrawal: `cancel` under the cancel limit; its outcome is only logged.
rt::Task<void> cancel_for_quit(std::shared_ptr<ResetState> reset);
// The same, run to its end from a thread outside the runtime.
void cancel_at_quit(std::shared_ptr<ResetState> reset);

}  // namespace orv::vault_reset
