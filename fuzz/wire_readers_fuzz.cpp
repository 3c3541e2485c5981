// Runs every reader of outside JSON (the strict generic reader, the sync answer, queued actions, wire
// records and front-end records) on arbitrary bytes. Besides not crashing, whatever reads must write back
// to text that reads again as the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "services/registry/record_decoding.hpp"
#include "services/sync_wire/sync_wire.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

template <typename T>
void round_trip_text(const orv::Result<T>& r) {
    if (!r) return;
    auto again = T::deserialize(r->serialize());
    check(again.has_value() && *again == *r);
}

template <typename T>
void round_trip_value(const orv::Result<T>& r) {
    if (!r) return;
    auto again = T::deserialize_value(r->to_value());
    check(again.has_value() && *again == *r);
}

void generic_value_readers(const orv::json::Value& v) {
    round_trip_value(orv::WireHost::deserialize_value(v));
    round_trip_value(orv::WireIdentity::deserialize_value(v));
    round_trip_value(orv::WireGroup::deserialize_value(v));
    round_trip_value(orv::WireSnippet::deserialize_value(v));
    round_trip_value(orv::WireCommandNote::deserialize_value(v));
    (void)orv::WireSshConfig::from_value(v);
    (void)orv::WireCommandNoteUpsert::deserialize_value(v);
    (void)orv::WireCommandNoteDelete::deserialize_value(v);
    if (auto a = orv::SyncAction::from_value(v)) {
        auto again = orv::SyncAction::from_value(a->to_value());
        check(again.has_value() && *again == *a);
    }
    (void)orv::decode_host(v);
    (void)orv::decode_identity(v);
    (void)orv::decode_group(v);
    (void)orv::decode_snippet(v);
    (void)orv::decode_closed_tab(v);
    (void)orv::json::decode<std::vector<orv::Host>>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto strict = orv::json::parse_strict(text);
    auto lenient = orv::json::parse_strict(text, orv::json::kMaxDepth, orv::json::DuplicateKeys::LastWins);
    // Refusing repeats can only turn a success into a failure.
    check(!strict || lenient);
    if (lenient) {
        // The compact text of a value reads back as the same value.
        auto again = orv::json::parse_strict(orv::json::compact(*lenient));
        check(again.has_value() && *again == *lenient);
        generic_value_readers(*lenient);
    }

    auto whole = orv::SyncResponse::deserialize(text);
    if (!whole) check(whole.error().line >= 1);
    // Read for the vault state alone, an answer that the whole reading takes is taken with the same results.
    auto vault_state = orv::SyncResponse::deserialize_vault_state(text);
    if (!vault_state) check(vault_state.error().line >= 1 && !whole);
    if (whole)
        check(vault_state && vault_state->status == whole->status && vault_state->data.size() == whole->data.size());
    round_trip_text(orv::WireHost::deserialize(text));
    round_trip_text(orv::WireIdentity::deserialize(text));
    round_trip_text(orv::WireGroup::deserialize(text));
    round_trip_text(orv::WireSnippet::deserialize(text));
    round_trip_text(orv::WireCommandNote::deserialize(text));
    round_trip_text(orv::SyncAction::deserialize(text));
    return 0;
}
