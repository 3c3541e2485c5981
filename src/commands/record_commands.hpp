// What the record handlers of src/commands/ share: the one list / create / delete path of
// the registry records (groups, identities, snippets), parameterised by each record's traits.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "commands/command.hpp"
#include "commands/logged_call.hpp"
#include "filelog/log.hpp"
#include "flows/registry_follow_up.hpp"
#include "services/registry/record_decoding.hpp"
#include "services/store/database.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::commands {

// The vault key copy, or none: no vault, a locked vault and a poisoned lock all count as no key.
inline std::optional<vault::VaultKey> key_or_none(const VaultService& vault) {
    auto key = vault.key_snapshot();
    if (!key || !*key) return std::nullopt;
    return std::move(**key);
}

// The registry edit follow-up of one change; `label` reads "<singular>_<verb>:<id>".
inline rt::Task<void> push_edit(std::shared_ptr<AppState> state, SyncAction action, std::string label,
                                std::optional<std::string> host_id = std::nullopt, bool is_delete = false) {
    co_await commands::database::push_after_edit(std::move(state), std::move(action), std::move(label),
                                                 std::move(host_id), is_delete);
}

// The traits of a registry record handled by the generic path. Each specialisation names:
//   plural, singular      "groups"/"group": command names (<plural>_get_all ...), argument key, push labels
//   entity                the wire entity type of a removal
//   gated                 whether a deletion holds the sync rotation gate
//   list, insert, remove  the database calls
//   present               the stored list as the front end receives it
//   wire                  the wire entity of a created record
template <typename R>
struct RecordTraits;

using RecordReply = rt::Task<Result<json::Value>>;

template <typename R>
RecordReply list_records(App& app, const Args&) {
    using T = RecordTraits<R>;
    auto state = app.state;
    const std::string name = fmt::format("[DB] {}_get_all", T::plural);
    const CallLines lines{name, name, ""};
    auto items = logged_call(registry::kLogTarget, lines, [&] { return T::list(*state->db); });
    if (!items) co_return fail(std::move(items.error()));
    auto out = T::present(*state, std::move(*items));
    if (!out) co_return fail(std::move(out.error()));
    log::at(log::Level::Info, registry::kLogTarget, "{} ok count:{}", name, out->size());
    co_return std::move(*out);
}

template <typename R>
RecordReply create_record(App& app, const Args& a) {
    using T = RecordTraits<R>;
    ORV_CO_TRY(record, a.get<R>(T::singular));
    auto state = app.state;
    const CallLines lines{fmt::format("[DB] {}_create id:{} label:{}", T::plural, record.id, record.label),
                          fmt::format("[DB] {}_create failed id:{}", T::plural, record.id),
                          fmt::format("[DB] {}_create ok id:{}", T::plural, record.id)};
    // Recorded before the row exists, so that a pull under way does not take the new record for a stale one.
    if (auto edit = state->db->note_local_edit(); !edit) co_return fail(std::move(edit.error()));
    auto st = logged_call(registry::kLogTarget, lines, [&] { return T::insert(*state->db, record); });
    if (!st) co_return fail(std::move(st.error()));
    auto action = SyncAction::upsert(T::wire(record));
    auto label = fmt::format("{}_create:{}", T::singular, record.id);
    co_await push_edit(state, std::move(action), std::move(label));
    co_return json::Value(nullptr);
}

template <typename R>
RecordReply delete_record(App& app, const Args& a) {
    using T = RecordTraits<R>;
    ORV_CO_TRY(id, a.get<std::string>("id"));
    auto state = app.state;
    rt::AsyncMutex::Guard gate;
    if constexpr (T::gated) gate = co_await state->sync->rotation_gate().lock();
    const CallLines lines{fmt::format("[DB] {}_delete id:{}", T::plural, id),
                          fmt::format("[DB] {}_delete failed id:{}", T::plural, id),
                          fmt::format("[DB] {}_delete ok id:{}", T::plural, id)};
    auto st = logged_call(registry::kLogTarget, lines, [&] { return T::remove(*state->db, id); });
    if (!st) co_return fail(std::move(st.error()));
    gate.release();
    auto action = SyncAction::remove(T::entity, id);
    auto label = fmt::format("{}_delete:{}", T::singular, id);
    co_await push_edit(state, std::move(action), std::move(label));
    co_return json::Value(nullptr);
}

// A list of records as a JSON array, one element per record through `one`.
template <typename R, typename F>
json::Value json_array(const std::vector<R>& items, F&& one) {
    json::Value out = json::Value::array();
    for (const auto& item : items) out.push_back(json::Value(one(item)));
    return out;
}

}  // namespace orv::commands
