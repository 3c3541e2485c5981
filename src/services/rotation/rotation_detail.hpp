// What the files of the vault password change share: its log lines, the request body every step starts
// from, the account check, the database's query-only switch, and the recovery steps the commit and the abort
// take.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "filelog/log.hpp"
#include "services/vault_crypto/transition_record.hpp"

namespace orv {
class Database;
class SyncService;
}  // namespace orv

namespace orv::vault_rotation::detail {

template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    log::at(log::Level::Info, kRotationLogTarget, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    log::at(log::Level::Warn, kRotationLogTarget, f, std::forward<Args>(args)...);
}

Status same_account(const std::optional<std::string>& recorded, const SyncService& sync, std::string_view text);
json::Value base_body(const Transition& t);
// The database's query-only switch, on the blocking pool.
rt::Task<Status> set_query_only(std::shared_ptr<Database> db, bool on);
bool is_text(const json::Value& v, std::string_view key);

// Withdraws the held change on the server and clears it here; the caller holds sync_lock.
rt::Task<Status> withdraw_held(std::shared_ptr<SyncService> sync);
// A commit answered with a generation that is not this change's: the generation the server holds now decides.
// Ours: the commit took, and it is installed. The old one: the commit did not take and, being answered, never
// will, so the change goes back to begun (a retry or an abort is open again). Another one: the change was
// overtaken and is set aside. The caller holds sync_lock.
rt::Task<Result<json::Value>> reconcile_foreign_commit(std::shared_ptr<SyncService> sync, Transition t);

}  // namespace orv::vault_rotation::detail
