// The re-encryption of the server's sealed inventory under the new key: the sealed leaves of each record,
// those too large for the server, and the fields sent back in batches.
#include "services/rotation/rotation_service.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "core/utf8.hpp"
#include "core/vault_text.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/rotation/rotation_channel.hpp"
#include "services/rotation/rotation_detail.hpp"
#include "services/store/database.hpp"
#include "services/sync/cloud_unlock.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/coverage_calls.hpp"
#include "services/sync/device_label.hpp"
#include "services/sync/sync_gate.hpp"
#include "services/sync/sync_request.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault/password_policy.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault_crypto/vault_key_material.hpp"

namespace orv::vault_rotation {

using namespace detail;

namespace {

// ---- inventory ----

struct Leaf {
    // store, entity_id and path together name the place of the value; they go back to the server
    // unchanged with the resealed text.
    std::string store;
    std::string entity_id;
    std::vector<std::string> path;
    std::string current_value;
};

// Strict on purpose of the whole list: one malformed leaf fails the read, since a skipped leaf
// would stay under the old key unnoticed. An empty list is valid and gives no leaves.
Result<std::vector<Leaf>> read_leaves(const json::Value& data) {
    const auto* list = data.is_object() && data.contains("inventory") ? &data["inventory"] : nullptr;
    if (!list || !list->is_array()) return fail("invalid type: expected a sequence of inventory leaves");
    std::vector<Leaf> out;
    for (const auto& item : *list) {
        if (!is_text(item, "store") || !is_text(item, "entity_id") || !is_text(item, "current_value") ||
            !item.contains("path") || !item["path"].is_array())
            return fail("invalid inventory leaf");
        Leaf leaf{item["store"], item["entity_id"], {}, item["current_value"]};
        for (const auto& seg : item["path"]) {
            if (!seg.is_string()) return fail("invalid inventory leaf");
            leaf.path.push_back(seg);
        }
        out.push_back(std::move(leaf));
    }
    return out;
}

// Characters, not bytes: every byte that does not continue a sequence starts one.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    // "é" is two bytes, of which the second is a continuation byte, so it counts as 1.
    for (unsigned char c : s) n += utf8::is_continuation(c) ? 0 : 1;
    return n;
}

bool beyond_limits(const Leaf& leaf) {
    // 0x40000 is 262144 characters. A value of exactly that length still passes, as do 64 path
    // segments and an id of 128 characters.
    return leaf.path.size() > 64 || char_count(leaf.current_value) > 0x40000 || char_count(leaf.entity_id) > 128;
}

vault::FieldContext leaf_context(const Leaf& leaf) {
    vault::FieldContext ctx{leaf.store, leaf.entity_id, {}};
    // Each segment becomes a key segment, even one that looks like a number, such as "0".
    for (const auto& seg : leaf.path) ctx.path.push_back(vault::PathSegment::key(seg));
    return ctx;
}

// Used twice: as it stands it reports a leaf that could not be resealed, and with old_value and
// new_value added it is an item of the "fields" request.
json::Value leaf_item(const Leaf& leaf) {
    return json::Value{{"entity_id", leaf.entity_id}, {"path", leaf.path}, {"store", leaf.store}};
}

// Sends the items in batches; gives whether any answer was not "ok".
rt::Task<Result<bool>> send_fields(std::shared_ptr<SyncService> sync, const json::Value& base,
                                   const std::vector<json::Value>& items) {
    bool conflicted = false;
    // With a batch size of 100, 250 items go out as 0-99, 100-199 and 200-249. Without items
    // nothing is sent and the result is "not conflicted".
    for (std::size_t start = 0; start < items.size(); start += kFieldsBatch) {
        const auto end = std::min(items.size(), start + kFieldsBatch);
        // Each batch starts from a fresh copy of base, which carries the rotation id and the
        // secret.
        json::Value body = base;
        body["items"] = json::Value(std::vector<json::Value>(items.begin() + start, items.begin() + end));
        auto answer = co_await rotation_request(sync, "fields", std::move(body));
        if (!answer) co_return fail(std::move(answer.error()));
        const auto* results = answer->is_object() && answer->contains("results") ? &(*answer)["results"] : nullptr;
        if (!results || !results->is_array()) co_return fail("Invalid fields response");
        // The answer must hold one result per item sent; a shorter list would leave items whose
        // fate is unknown.
        if (results->size() != end - start) co_return fail("Incomplete fields response");
        // After a conflict the remaining batches are still sent and their answers still checked
        // for shape; only the search for another conflict is skipped.
        if (conflicted) continue;
        for (const auto& r : *results)
            if (!(r.is_object() && r.value("result", json::Value()) == "ok")) {
                conflicted = true;
                break;
            }
    }
    co_return conflicted;
}

}  // namespace

Result<std::string> reseal_value(std::string_view text, const vault::FieldContext& ctx, const vault::VaultKey& old_key,
                                 const vault::VaultKey& new_key) {
    return vault_service::reseal_value(old_key, new_key, text, ctx);
}

rt::Task<Result<InventoryResult>> reencrypt_inventory(std::shared_ptr<SyncService> sync, json::Value base,
                                                      vault::VaultKey old_key, vault::VaultKey new_key) {
    // Each round fetches the inventory anew and reseals all of it, because a conflict means that
    // the values read before may be out of date.
    for (int attempt = 1; attempt <= kInventoryAttempts; ++attempt) {
        auto answer = co_await rotation_request(sync, "inventory", base);
        if (!answer) co_return fail(std::move(answer.error()));
        auto leaves = read_leaves(*answer);
        if (!leaves) co_return fail(std::move(leaves.error()));
        // The result and the items belong to one round, so the counts of a conflicted round do not
        // add up with those of the next.
        InventoryResult result;
        std::vector<json::Value> items;
        for (const auto& leaf : *leaves) {
            // One oversized leaf ends the whole operation before any field of this round is sent.
            if (beyond_limits(leaf)) co_return fail("Inventory exceeds rotation protocol limits");
            auto resealed = reseal_value(leaf.current_value, leaf_context(leaf), old_key, new_key);
            // A leaf that cannot be resealed is recorded instead of failing the round; the callers
            // decide whether that is acceptable. Ten leaves with one such leaf give reencrypted 9
            // and one entry in untransformable.
            if (!resealed) {
                result.untransformable.push_back(leaf_item(leaf));
                continue;
            }
            auto item = leaf_item(leaf);
            // The replaced text travels along with the new one, so each item states which value it
            // was made from.
            item["old_value"] = leaf.current_value;
            item["new_value"] = std::move(*resealed);
            items.push_back(std::move(item));
        }
        info("[VaultRotation] Inventory staged attempt:{} transformable:{} untransformable:{}", attempt, items.size(),
             result.untransformable.size());
        auto conflicted = co_await send_fields(sync, base, items);
        if (!conflicted) co_return fail(std::move(conflicted.error()));
        if (!*conflicted) {
            result.reencrypted = items.size();
            co_return result;
        }
        info("[VaultRotation] Fields conflicted, refreshing inventory attempt:{}", attempt);
    }
    // Reached only when every round ended in a conflict. stage answers this with an abort, while a
    // commit just fails and leaves the change begun.
    co_return fail("Inventory kept changing; rotation aborted without changing live data");
}

}  // namespace orv::vault_rotation
