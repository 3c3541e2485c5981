/*
 * Merges the base, local and remote copies of a record, and reseals a record for a new id.
 * merge_for_recovery opens the copies first, so that commands are compared as plaintext, and seals
 * the merged result at the end. rekey_record goes another way: reseal_value and reseal_text call
 * each other down the record, opening each sealed text under its old place and sealing it under
 * the new one. Both contexts carry a path that must match the current position, so each push is
 * paired with a pop.
 */
#include "services/coverage/recovery_merge.hpp"

#include "core/vault_text.hpp"
#include "services/coverage/command_bodies.hpp"
#include "services/coverage/coverage_policy.hpp"

namespace orv::command_coverage {
namespace {

using vault::PathSegment;

const json::Value* member(const json::Value& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An absent key becomes none, which the merge reads as deleted; a member that is null remains a
// value.
OptValue optional_member(const json::Value& object, const std::string& key) {
    const auto* v = member(object, key);
    return v ? OptValue(*v) : std::nullopt;
}

bool holds_sealed_text(const std::string& text) {
    return text.find(vault::kV1Prefix) != std::string::npos || text.find(vault::kV2Prefix) != std::string::npos;
}

Status reseal_text(json::Value& value, vault::FieldContext& from, vault::FieldContext& to, const vault::VaultKey& key) {
    const std::string text = value.get<std::string>();
    if (is_vault_reference(text)) {
        auto opened = vault::decrypt_field(key, text, from);
        if (!opened) return fail(std::move(opened.error()));
        // Opened text that is itself a sealed reference is refused, since sealing it again would
        // nest one inside the other.
        if (is_vault_reference(*opened)) return fail(std::string(kBodyUnavailable));
        auto sealed = vault::encrypt_field(key, *opened, to);
        if (!sealed) return fail(std::move(sealed.error()));
        value = std::move(*sealed);
        return {};
    }
    // Text without a sealed prefix stays as it is. Text that contains one further in must parse as
    // JSON, otherwise the record fails instead of keeping a value bound to its old place.
    if (!holds_sealed_text(text)) return {};
    // A JSON text kept inside a string, with sealed values of its own.
    auto nested = json::parse_strict(text);
    if (!nested) return fail(std::string(kBodyUnavailable));
    // The null segment marks the step into JSON held in a string and sets such a value's path
    // apart from that of a direct member. It is popped before the status is examined, so the
    // caller's paths are restored on failure too.
    from.path.push_back(PathSegment::null());
    to.path.push_back(PathSegment::null());
    auto st = reseal_value(*nested, from, to, key);
    from.path.pop_back();
    to.path.pop_back();
    if (!st) return st;
    value = json::compact(*nested);
    return {};
}

}  // namespace

Result<OptValue> open_for_merge(std::string_view store, const vault::VaultKey& key, const OptValue& record) {
    if (!record) return OptValue();
    auto decoded = decode_command_bodies(store, *record, &key);
    if (!decoded) return fail(std::move(decoded.error()));
    const auto* bodies = member(*decoded, "commandBodies");
    if (bodies == nullptr || !bodies->is_object()) return fail(std::string(kInvalidShape));
    // One body that does not open stops the merge; otherwise its sealed text would be compared as
    // if it were the command.
    if (!all_bodies_open(*bodies)) return fail(std::string(kBodyUnavailable));
    json::Value out = std::move(*decoded);
    out.erase("commandBodies");
    // A different _etag or _ts would otherwise look like an edit.
    vault_coverage::drop_bookkeeping_keys(out);
    const auto* list =
        out.contains("extra") && out["extra"].is_object() ? member(out["extra"], "startup_commands") : nullptr;
    if (store == "hosts" && list != nullptr && list->is_array() && !list->empty()) {
        auto folded = fold_scalar_command(out, &key);
        if (!folded) return fail(std::move(folded.error()));
        // The scalar is set to null only when folding leaves the record as it was; any change is
        // reported as a conflict.
        if (*folded != out) return fail(std::string(kScalarConflict));
        out["startup_command"] = nullptr;
    }
    return OptValue(std::move(out));
}

// Works member by member, and mine wins where both sides changed. With base
// {"label":"a","port":22}, mine {"label":"b","port":22} and theirs {"label":"a","port":2222}, the
// result is label "b" and port 2222. A local delete wins over an edit in theirs, and a local edit
// wins over their delete.
OptValue merge_three_way(const OptValue& base, const OptValue& mine, const OptValue& theirs) {
    if (!mine) return base ? std::nullopt : theirs;
    if (!base) return mine;
    if (*mine == *base) return theirs;
    if (!theirs || *theirs == *base || *theirs == *mine) return mine;
    // Arrays and plain values changed on both sides are not combined; mine is taken whole.
    if (!base->is_object() || !mine->is_object() || !theirs->is_object()) return mine;
    // Starting from theirs keeps the members that only theirs has, which neither loop visits. A
    // key in both base and mine is merged twice with the same result, because the inputs do not
    // change.
    json::Value out = *theirs;
    auto merge_key = [&](const std::string& key) {
        auto merged =
            merge_three_way(optional_member(*base, key), optional_member(*mine, key), optional_member(*theirs, key));
        if (merged)
            out[key] = std::move(*merged);
        else
            out.erase(key);
    };
    for (const auto& [key, _] : base->items()) merge_key(key);
    for (const auto& [key, _] : mine->items()) merge_key(key);
    return out;
}

Result<OptValue> merge_for_recovery(std::string_view store, const OptValue& base, const OptValue& mine,
                                    const OptValue& theirs, const vault::VaultKey& key) {
    if (!base && !mine) return OptValue();
    auto opened_base = open_for_merge(store, key, base);
    if (!opened_base) return fail(std::move(opened_base.error()));
    auto opened_mine = open_for_merge(store, key, mine);
    if (!opened_mine) return fail(std::move(opened_mine.error()));
    auto opened_theirs = open_for_merge(store, key, theirs);
    if (!opened_theirs) return fail(std::move(opened_theirs.error()));
    // A member that base has and mine lacks would be merged as a local delete. Filling in the
    // unmodelled ones first keeps them from being erased just because the local copy never held
    // them.
    if (*opened_base && *opened_mine) vault_coverage::carry_unmodelled_keys(store, **opened_base, **opened_mine);
    auto merged = merge_three_way(*opened_base, *opened_mine, *opened_theirs);
    // None means that the merge ended in a delete, so there is nothing to seal.
    if (!merged) return OptValue();
    json::Value r = std::move(*merged);
    if (theirs) {
        // Bodies whose plaintext equals theirs keep theirs' sealed text instead of a fresh sealing.
        auto kept = merge_command_bodies(store, *theirs, r, &key);
        if (!kept) return fail(std::move(kept.error()));
        r = std::move(*kept);
        vault_coverage::carry_unmodelled_keys(store, *theirs, r);
    }
    vault_coverage::drop_bookkeeping_keys(r);
    auto sealed = seal_host_commands(store, r, &key, true);
    if (!sealed) return fail(std::move(sealed.error()));
    return OptValue(std::move(*sealed));
}

Status reseal_value(json::Value& value, vault::FieldContext& from, vault::FieldContext& to,
                    const vault::VaultKey& key) {
    if (value.is_string()) return reseal_text(value, from, to, key);
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            from.path.push_back(PathSegment::index(i));
            to.path.push_back(PathSegment::index(i));
            auto st = reseal_value(value[i], from, to, key);
            from.path.pop_back();
            to.path.pop_back();
            if (!st) return st;
        }
        return {};
    }
    if (value.is_object()) {
        for (auto& [k, v] : value.items()) {
            from.path.push_back(PathSegment::key(k));
            to.path.push_back(PathSegment::key(k));
            auto st = reseal_value(v, from, to, key);
            from.path.pop_back();
            to.path.pop_back();
            if (!st) return st;
        }
    }
    return {};
}

Result<json::Value> rekey_record(std::string_view store, const json::Value& record, std::string_view new_id,
                                 const vault::VaultKey& key) {
    const auto* id = record.is_object() ? member(record, "id") : nullptr;
    if (id == nullptr || !id->is_string()) return fail(std::string(kInvalidShape));
    // Resealing works on a copy, so a failure halfway leaves the caller's record whole.
    json::Value copy = record;
    // The two contexts differ only in the id; store and path stay the same on both sides.
    vault::FieldContext from{std::string(store), id->get<std::string>(), {}};
    vault::FieldContext to{std::string(store), std::string(new_id), {}};
    if (auto st = reseal_value(copy, from, to, key); !st) return fail(std::move(st.error()));
    copy["id"] = std::string(new_id);
    return seal_host_commands(store, copy, &key, true);
}

}  // namespace orv::command_coverage
