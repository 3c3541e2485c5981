// Decoding of the registry records that the front end hands to commands (camelCase keys), from the parsed
// argument value. Keys are visited in ascending byte order, so of two bad values the one under the smaller
// key is reported, and missing keys are checked afterwards in field order. Every record but the command
// note also accepts an array of its fields in order.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/records/record_fields.hpp"
#include "services/records/records.hpp"
#include "services/sync_wire/sync_wire_notes.hpp"

namespace orv {

// Any record with a field table: Host, SshConfig, Identity, Group, Snippet, ClosedTab.
template <record_fields::Tabled R>
Result<R> decode_record(const json::Value& v);

Result<Host> decode_host(const json::Value& v);
Result<SshConfig> decode_ssh_config(const json::Value& v);
Result<Identity> decode_identity(const json::Value& v);
Result<Group> decode_group(const json::Value& v);
Result<Snippet> decode_snippet(const json::Value& v);
Result<ClosedTab> decode_closed_tab(const json::Value& v);
// Snake_case keys; every key it does not name is kept in `extra`. Object form only.
Result<WireCommandNote> decode_command_note(const json::Value& v);

}  // namespace orv

// So that command arguments decode with json::decode<Host>(value) and friends.
namespace orv::json {

template <record_fields::Tabled T>
struct Decode<T> {
    static Result<T> from(const Value& v) { return decode_record<T>(v); }
};
template <>
struct Decode<WireCommandNote> {
    static Result<WireCommandNote> from(const Value& v) { return decode_command_note(v); }
};

}  // namespace orv::json
