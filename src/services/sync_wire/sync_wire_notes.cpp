#include "services/sync_wire/sync_wire_notes.hpp"

#include <algorithm>
#include <array>

#include "services/sync_wire/sync_wire_text.hpp"

namespace orv {

using json::Field;
using json::Missing;

namespace {

// Keys with a place of their own: an `extra` entry under one of them is never written, so a note cannot
// come out with a key twice.
constexpr std::array<std::string_view, 8> kOwnKeys = {"id",    "host_id",  "command_id", "text",
                                                      "color", "sort_key", "updated_at", "base_updated_at"};

bool own_key(std::string_view key) { return std::find(kOwnKeys.begin(), kOwnKeys.end(), key) != kOwnKeys.end(); }

json::Node object_of(const std::vector<const json::Member*>& members, const json::Node& from) {
    json::Node obj;
    obj.kind = json::Node::Kind::Object;
    obj.begin = from.begin;
    obj.end = from.end;
    obj.members.reserve(members.size());
    for (const auto* m : members) obj.members.push_back(*m);
    return obj;
}

}  // namespace

// ---- WireCommandNote ----

void WireCommandNote::put_members(json::Value& v) const {
    for (const auto& [key, value] : extra)
        if (!own_key(key)) v[key] = value;
    v["id"] = id;
    v["host_id"] = host_id;
    v["command_id"] = command_id;
    v["text"] = text;
    if (color) v["color"] = *color;
    v["sort_key"] = sort_key;
    v["updated_at"] = updated_at;
}

json::Value WireCommandNote::to_value() const {
    json::Value v = json::Value::object();
    put_members(v);
    return v;
}

void WireCommandNote::write_members(std::string& out) const {
    wire_text::Object o(out, false);
    o.string("id", id);
    o.string("host_id", host_id);
    o.string("command_id", command_id);
    o.string("text", text);
    o.optional_string("color", color);
    o.string("sort_key", sort_key);
    o.number("updated_at", updated_at);
    for (const auto& [key, value] : extra)
        if (!own_key(key)) o.value(key, value);
}

void WireCommandNote::serialize(std::string& out) const {
    out.push_back('{');
    write_members(out);
    out.push_back('}');
}

std::string WireCommandNote::serialize() const {
    std::string out;
    serialize(out);
    return out;
}

std::string WireCommandNote::serialize_list(const std::vector<WireCommandNote>& notes) {
    std::string out = "[";
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i) out.push_back(',');
        notes[i].serialize(out);
    }
    out.push_back(']');
    return out;
}

json::Read<WireCommandNote> WireCommandNote::read(const json::Node& n, const json::ReadCtx& ctx) {
    WireCommandNote note;
    Field fields[] = {
        json::field("id", note.id),
        json::field("host_id", note.host_id),
        json::field("command_id", note.command_id),
        json::field("text", note.text, Missing::Default),
        json::field("color", note.color, Missing::Optional),
        json::field("sort_key", note.sort_key, Missing::Default),
        json::field("updated_at", note.updated_at, Missing::Default),
    };
    std::vector<const json::Member*> others;
    auto ok = json::read_record(n, ctx, {"struct WireCommandNote", true}, fields, &others);
    if (!ok) return std::unexpected(std::move(ok.error()));
    // A key met twice keeps its last value. The upsert's base, met on a bare note, is not one of its further
    // members: it is never written with the note, so keeping it would make the note read back as another.
    for (const auto* m : others)
        if (!own_key(m->key)) note.extra[m->key] = json::to_value(m->value);
    return note;
}

Result<WireCommandNote> WireCommandNote::deserialize(std::string_view text) {
    return json::read_text<WireCommandNote>(text, &WireCommandNote::read);
}

Result<WireCommandNote> WireCommandNote::deserialize_value(const json::Value& v) {
    return json::read_generic<WireCommandNote>(v, &WireCommandNote::read);
}

// ---- WireCommandNoteUpsert ----

json::Value WireCommandNoteUpsert::to_value() const {
    json::Value v = json::Value::object();
    note.put_members(v);
    v["base_updated_at"] = base_updated_at;
    return v;
}

void WireCommandNoteUpsert::serialize(std::string& out) const {
    out.push_back('{');
    note.write_members(out);
    wire_text::Object o(out, true);
    o.number("base_updated_at", base_updated_at);
    out.push_back('}');
}

json::Read<WireCommandNoteUpsert> WireCommandNoteUpsert::read(const json::Node& n, const json::ReadCtx& ctx) {
    WireCommandNoteUpsert up;
    Field fields[] = {json::field("base_updated_at", up.base_updated_at, Missing::Default)};
    std::vector<const json::Member*> others;
    auto ok = json::read_record(n, ctx, {"struct WireCommandNoteUpsert", true}, fields, &others);
    if (!ok) return std::unexpected(std::move(ok.error()));
    auto note = WireCommandNote::read(object_of(others, n), ctx);
    if (!note) return std::unexpected(std::move(note.error()));
    up.note = std::move(*note);
    return up;
}

Result<WireCommandNoteUpsert> WireCommandNoteUpsert::deserialize_value(const json::Value& v) {
    return json::read_generic<WireCommandNoteUpsert>(v, &WireCommandNoteUpsert::read);
}

// ---- WireCommandNoteDelete ----

json::Value WireCommandNoteDelete::to_value() const {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["base_updated_at"] = base_updated_at;
    return v;
}

void WireCommandNoteDelete::serialize(std::string& out) const {
    wire_text::Object o(out);
    o.string("id", id);
    o.number("base_updated_at", base_updated_at);
    o.close();
}

json::Read<WireCommandNoteDelete> WireCommandNoteDelete::read(const json::Node& n, const json::ReadCtx& ctx) {
    WireCommandNoteDelete del;
    Field fields[] = {
        json::field("id", del.id),
        json::field("base_updated_at", del.base_updated_at, Missing::Default),
    };
    auto ok = json::read_record(n, ctx, {"struct WireCommandNoteDelete"}, fields);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return del;
}

Result<WireCommandNoteDelete> WireCommandNoteDelete::deserialize_value(const json::Value& v) {
    return json::read_generic<WireCommandNoteDelete>(v, &WireCommandNoteDelete::read);
}

}  // namespace orv
