// The push batch builder: decides which credentials may leave the device and in which form (sealed under
// the vault key, never plaintext), cuts the actions into batches of at most 100, sends each through the sync
// call, and reads the answers: modification times, and the count of validation rejections per host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "services/sync/sync_error.hpp"
#include "services/sync/sync_service.hpp"
#include "services/sync_wire/sync_wire_action.hpp"
#include "services/sync_wire/sync_wire_response.hpp"
#include "services/vault_crypto/vault_crypto.hpp"

namespace orv::sync_service {

inline constexpr std::size_t kPushBatchSize = 100;
// Rejections of one host after which it no longer holds back pulls and the push reports a warning.
inline constexpr std::uint32_t kRejectionWarnAt = 3;

// The setting `encrypt_secrets_before_sync`: absent or anything but "false" keeps credential sync on.
bool encrypt_secrets_before_sync(SyncService& sync);

vault::FieldContext field_context(std::string store, std::string entity_id, const std::vector<std::string>& names);
// Seals a present, non-empty, not yet sealed value in place.
SyncStatus seal_if_plaintext(std::optional<std::string>& field, const VaultService& vault,
                             const vault::FieldContext& ctx);

// The distinct categories of the actions in order of first occurrence ("host", "settings", ...).
std::vector<std::string> push_categories(const std::vector<SyncAction>& actions);
// "[\"host\", \"settings\"]", as the log lines print them.
std::string categories_text(const std::vector<std::string>& categories);
// The ids of host upserts and host deletes of one batch, in order, repeats kept.
std::vector<std::string> batch_host_ids(const std::vector<SyncAction>& batch);
// Splits into consecutive batches of at most kPushBatchSize.
std::vector<std::vector<SyncAction>> split_batches(std::vector<SyncAction> actions);
// What one action asks the service to confirm ("upsert host h1", "delete snippet s2", "set_settings"); none
// for pulls and note actions, whose answers are read elsewhere.
std::optional<std::string> action_key(const SyncAction& action);
// "upsert host h1": the name of an upsert or delete of one entity.
std::string confirmation_key(std::string_view kind, WireEntityType type, std::string_view id);
// The same names for the successful upsert, delete and set_settings results of an answer, in order.
std::vector<std::string> confirmed_results(const std::vector<SyncActionResult>& results);
// The actions of a push that a successful result named (by `action_key`), across its batches; a batch that
// fails later keeps what its earlier batches had confirmed.
struct PushReceipt {
    std::set<std::string> confirmed;
};
// Reads one answer's results into `mtimes`; the first failed result ends the walk.
SyncStatus apply_push_results(const std::vector<SyncActionResult>& results, PushMtimes& mtimes);
// The warning while some host was rejected kRejectionWarnAt times or more.
std::optional<std::string> validation_rejected_warning(const SyncService& sync);

// Builds, sends and applies the batches; the local rows are never changed here. A batch succeeds only when
// every upsert, delete and set_settings action in it is named by a successful result; the others fail with
// "No result for {}". The receipt, when given, collects the confirmed actions.
rt::Task<SyncResult<PushMtimes>> push_payload_builder(std::shared_ptr<SyncService> sync,
                                                      std::vector<SyncAction> actions,
                                                      std::optional<std::string> vault_id, std::string auth_token,
                                                      bool allow_credentials,
                                                      std::shared_ptr<PushReceipt> receipt = nullptr);

}  // namespace orv::sync_service
