/*
 * Checks an inventory of command bodies item by item and turns it into the items to send back.
 * Both public functions pass each item through read_item, so later code can rely on the path
 * lengths and segment kinds it admits. No state goes from validate_inventory to
 * build_fields_items: the second reads and opens the bodies again and adds the hash check, but it
 * does not look for the list copy behind a scalar clear, so it depends on the first having
 * succeeded.
 */
#include "services/coverage/inventory_items.hpp"

#include <vector>

#include "core/vault_text.hpp"
#include "services/coverage/command_bodies.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/coverage/operation_secret.hpp"

namespace orv::vault_coverage {
namespace {

using command_coverage::BodyPath;
using vault::PathSegment;

// What the checks need of one item once its shape is known.
struct Item {
    std::string store;
    std::string entity_id;
    BodyPath path;
    std::string current;
};

// The pointer reaches into `item` and holds only while that value stands unchanged. Null covers a
// non-object, an absent key and a member that is not text.
const std::string* text_member(const json::Value& item, const char* key) {
    if (!item.is_object()) return nullptr;
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<BodyPath> read_path(const json::Value& item) {
    if (!item.is_object()) return std::nullopt;
    auto it = item.find("path");
    if (it == item.end() || !it->is_array()) return std::nullopt;
    BodyPath path;
    // ["extra","startup_commands",0,"command"] becomes key, key, index 0, key. An integer can be
    // held as signed or unsigned, so both are taken when not negative; -1, 1.5 or null refuses the
    // whole path.
    for (const auto& seg : *it) {
        if (seg.is_string())
            path.push_back(PathSegment::key(seg.get<std::string>()));
        else if (seg.is_number_unsigned() || (seg.is_number_integer() && seg.get<std::int64_t>() >= 0))
            path.push_back(PathSegment::index(seg.get<std::uint64_t>()));
        else
            return std::nullopt;
    }
    return path;
}

// Needs i < path.size(); the callers test the size first in the same condition. An index segment
// matches no key.
bool key_at(const BodyPath& path, std::size_t i, std::string_view key) {
    const auto* k = std::get_if<std::string>(&path[i].v);
    return k != nullptr && *k == key;
}

bool is_host_scalar(const Item& item) {
    return item.store == "hosts" && item.path.size() == 1 && key_at(item.path, 0, "startup_command");
}

bool is_host_list_body(const Item& item) {
    return item.store == "hosts" && item.path.size() == 4 && key_at(item.path, 0, "extra") &&
           key_at(item.path, 1, "startup_commands") && std::holds_alternative<std::uint64_t>(item.path[2].v) &&
           key_at(item.path, 3, "command");
}

// An unknown store fails both host checks, so these three places are the full list of what is
// accepted.
bool allowed_place(const Item& item) {
    if (item.store == "snippets") return item.path.size() == 1 && key_at(item.path, 0, "command");
    return is_host_scalar(item) || is_host_list_body(item);
}

Result<Item> read_item(const json::Value& raw) {
    const auto* store = text_member(raw, "store");
    const auto* id = text_member(raw, "entity_id");
    auto path = read_path(raw);
    if (store == nullptr || id == nullptr || !path) return fail(std::string(kInvalidResponse));
    Item item{*store, *id, std::move(*path), {}};
    if (!allowed_place(item)) return fail(std::string(kInvalidResponse));
    const auto* current = text_member(raw, "current_value");
    if (current == nullptr) return fail(std::string(kInvalidResponse));
    item.current = *current;
    return item;
}

bool clear_asked(const json::Value& raw) {
    auto it = raw.find("clear_scalar");
    // Only the JSON value true asks for a clear; the text "true" and the number 1 do not compare
    // equal to it.
    return it != raw.end() && *it == true;
}

Result<std::string> open_body(const Item& item, const vault::VaultKey& key) {
    auto body = vault::split_sealed_value(item.current, &key, {item.store, item.entity_id, item.path});
    if (!body.plaintext) return fail(std::string(command_coverage::kBodyUnavailable));
    return std::move(*body.plaintext);
}

Result<json::Value> new_value(const Item& item, bool clear, const vault::VaultKey& key) {
    if (clear) return json::Value(nullptr);
    // The body is opened even if its sealed text is then kept, so a value this key cannot read is
    // refused and not sent back.
    auto plaintext = open_body(item, key);
    if (!plaintext) return fail(std::move(plaintext.error()));
    if (is_vault_reference(item.current)) {
        // A body sealed in the other format is refused although it opened; it is not converted.
        const auto own = key.format() == 1 ? vault::kV1Prefix : vault::kV2Prefix;
        if (!item.current.starts_with(own)) return fail(std::string(command_coverage::kBodyUnavailable));
        return json::Value(item.current);
    }
    auto sealed = vault::encrypt_field(key, *plaintext, {item.store, item.entity_id, item.path});
    if (!sealed) return fail(std::move(sealed.error()));
    // The limit applies to the sealed text, not to the command: under a format 1 key, 8192 bytes
    // pass and 8193 fail. A value kept as it was has already returned above and is not measured.
    const std::size_t limit = key.format() == 1 ? 8192 : 24576;
    if (sealed->size() > limit) return fail(std::string(command_coverage::kCapacityExceeded));
    return json::Value(std::move(*sealed));
}

}  // namespace

Status validate_inventory(const json::Value& inventory, const vault::VaultKey& key) {
    if (!inventory.is_array()) return fail(std::string(kInvalidResponse));
    struct Opened {
        Item item;
        std::string plaintext;
        bool clear;
    };
    // Opened items are collected first because the list body that backs a clear may come later in
    // the array than the scalar.
    std::vector<Opened> opened;
    for (const auto& raw : inventory) {
        auto item = read_item(raw);
        if (!item) return fail(std::move(item.error()));
        auto plaintext = open_body(*item, key);
        if (!plaintext) return fail(std::move(plaintext.error()));
        opened.push_back({std::move(*item), std::move(*plaintext), clear_asked(raw)});
    }
    // A scalar may only be cleared when its body stays in the host's list.
    for (const auto& cleared : opened) {
        if (!cleared.clear) continue;
        // Asking to clear a list body or a snippet command is a conflict straight away, whatever
        // else the inventory holds.
        if (!is_host_scalar(cleared.item)) return fail(std::string(command_coverage::kScalarConflict));
        // Plaintexts are compared, since two sealings of one command can differ. A host's
        // startup_command "uptime" may be cleared if a list body of the same host opens to
        // "uptime" and is not cleared itself; if the list holds only "ls", it is a conflict.
        // Length 4 is enough to recognise a list body, because read_item admits no other path that
        // long.
        bool kept = false;
        for (const auto& other : opened)
            kept = kept ||
                   (!other.clear && other.item.store == "hosts" && other.item.entity_id == cleared.item.entity_id &&
                    other.item.path.size() == 4 && other.plaintext == cleared.plaintext);
        if (!kept) return fail(std::string(command_coverage::kScalarConflict));
    }
    return {};
}

Result<json::Value> build_fields_items(const json::Value& inventory, const vault::VaultKey& key) {
    if (!inventory.is_array()) return fail(std::string(kInvalidResponse));
    json::Value items = json::Value::array();
    for (const auto& raw : inventory) {
        auto item = read_item(raw);
        if (!item) return fail(std::move(item.error()));
        const auto* old_hash = text_member(raw, "old_hash");
        // The hash covers current_value as received, sealed or not, rather than the opened text.
        // It must be in lower case, as sha256_hex writes it.
        if (old_hash == nullptr || *old_hash != sha256_hex(item->current)) return fail(std::string(kInvalidHash));
        const bool clear = clear_asked(raw);
        if (clear) {
            // The body must still open even when it is dropped.
            if (auto opened = open_body(*item, key); !opened) return fail(std::move(opened.error()));
        }
        auto value = new_value(*item, clear, key);
        if (!value) return fail(std::move(value.error()));
        // A clear goes out as a true flag with a null new_value, anything else as false with a
        // sealed text. read_item has already proved that `path` is present, which indexing the
        // const item requires.
        items.push_back(json::Value{{"confirm_scalar_clear", clear},
                                    {"entity_id", item->entity_id},
                                    {"new_value", std::move(*value)},
                                    {"old_hash", *old_hash},
                                    {"path", raw["path"]},
                                    {"store", item->store}});
    }
    return items;
}

}  // namespace orv::vault_coverage
