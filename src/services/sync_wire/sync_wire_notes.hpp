// The sync forms of command notes. Unlike the entity records, a note keeps every member it does not name,
// at the top level of its own object, and writes them back there in ascending key order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "services/records/records.hpp"

namespace orv {

struct WireCommandNote {
    std::string id;
    std::string host_id;
    std::string command_id;
    std::string text;
    std::optional<std::string> color;
    std::string sort_key;
    std::int64_t updated_at = 0;
    // Every other member of the note's object, by key.
    ExtraMap extra;

    bool operator==(const WireCommandNote&) const = default;

    json::Value to_value() const;
    void serialize(std::string& out) const;
    std::string serialize() const;
    // "[note,note,...]"; an empty list is "[]".
    static std::string serialize_list(const std::vector<WireCommandNote>& notes);

    static Result<WireCommandNote> deserialize(std::string_view text);
    static Result<WireCommandNote> deserialize_value(const json::Value& v);
    static json::Read<WireCommandNote> read(const json::Node& n, const json::ReadCtx& ctx);

    // Writes the note's members into an object already opened (used by the upsert payload).
    void write_members(std::string& out) const;
    void put_members(json::Value& obj) const;
};

struct WireCommandNoteUpsert {
    WireCommandNote note;
    std::int64_t base_updated_at = 0;

    bool operator==(const WireCommandNoteUpsert&) const = default;

    json::Value to_value() const;
    void serialize(std::string& out) const;
    static Result<WireCommandNoteUpsert> deserialize_value(const json::Value& v);
    static json::Read<WireCommandNoteUpsert> read(const json::Node& n, const json::ReadCtx& ctx);
};

struct WireCommandNoteDelete {
    std::string id;
    std::int64_t base_updated_at = 0;

    bool operator==(const WireCommandNoteDelete&) const = default;

    json::Value to_value() const;
    void serialize(std::string& out) const;
    static Result<WireCommandNoteDelete> deserialize_value(const json::Value& v);
    static json::Read<WireCommandNoteDelete> read(const json::Node& n, const json::ReadCtx& ctx);
};

}  // namespace orv
