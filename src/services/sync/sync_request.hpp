// The one HTTP exchange with the sync endpoint: POST "/api/terminal/sync" with the account's cookie and the
// vault headers, the account re-check around it, and every refusal of the server mapped onto a SyncError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "services/sync/sync_error.hpp"
#include "services/sync/sync_service.hpp"
#include "services/sync_wire/sync_wire_action.hpp"
#include "services/sync_wire/sync_wire_response.hpp"

namespace orv::sync_service {

inline constexpr std::string_view kSyncPath = "/api/terminal/sync";

// A decoded answer and, beside it, its text, from which a pull takes the raw "pull" items.
struct SyncAnswer {
    SyncResponse response;
    std::string body;
};

// The answer's items whose "action" is "pull", as received, in answer order; none when the text does not parse.
std::vector<json::Value> raw_pull_items(std::string_view body);

// The results as the generation check reads them: pull results keep their vault state and lose their records,
// settings and notes, so that handing them over copies nothing of the account's inventory.
std::vector<SyncActionResult> generation_view(const std::vector<SyncActionResult>& results);

// How much of a successful answer is read: all of it, or, for a step that needs the account's vault generation
// and not its records, only the vault state of its pull results (`SyncResponse::deserialize_vault_state`): their
// record lists come back empty and the answer keeps no text.
enum class AnswerReading { Whole, VaultState };

// Sends one batch. The auth token is not read: the account's session cookie authenticates the request.
rt::Task<SyncResult<SyncAnswer>> coverage_request(std::shared_ptr<SyncService> sync, SyncRequest request,
                                                  std::string auth_token, AnswerReading reading = AnswerReading::Whole);

// The signed-in account and session, taken before a request and compared after it.
struct Who {
    std::optional<std::string> account;
    std::optional<std::string> session;
    bool operator==(const Who&) const = default;
};
Who who(const AuthService& auth);

// A generation probe's own answer, kept for the pull that runs right after it, with what the pull compares
// to make sure that nothing could have made it stale since its request went out: no ticket taken since
// (no other probe, pull or generation change), the same local vault and account, no request that changes the
// account sent or still out meanwhile, and the same local edit epoch.
struct ProbedAnswer {
    SyncAnswer answer;
    std::uint64_t ticket = 0;
    std::optional<std::string> local_vault_id;
    Who who;
    std::uint64_t writes_sent = 0;
    std::string edit_epoch;
};

// The coverage stamp of an outgoing body: under a policy that covers command bodies a stamped body names the
// policy's revision as `coverage_revision`, and a host upsert carrying a startup command list sends no single
// startup command. The coverage file's error ends the request.
Result<json::Value> prepare_request_body(Database& db, json::Value body, bool stamp);
// The value of `OV-Vault-Ready`: "commands-e2ee-1" only while no settings push waits, the device's coverage is
// clean and the policy is adopted (no not-adopted marker); empty when forced.
rt::Task<Result<std::string>> vault_ready_value(std::shared_ptr<SyncService> sync, bool force_empty);

// The body is JSON whose top-level "status" is the integer -20.
bool is_generation_conflict(std::string_view body);
// The top-level integer "status" of a parsed body; none for no body, no status, a float or another type.
std::optional<std::int64_t> reply_status(const std::optional<json::Value>& body);

// How a refusal maps, before any side effect: the error, or none for the generation conflict.
std::optional<SyncError> refusal_error(std::uint16_t status, std::string_view body);

}  // namespace orv::sync_service
