// Restoring a saved command whose body no longer opens (sealed under another key, in an unknown form, or
// damaged) from the last copy of its record whose bodies all opened: the service's current record with only
// its unreadable bodies replaced, sealed again when coverage is on, pushed as a newer version.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {

class SyncService;

namespace vault_coverage {

// `store` is "hosts" or "snippets".
rt::Task<Status> restore(std::shared_ptr<SyncService> sync, std::string store, std::string id);

// The later of `now_ms` (0 when negative) and `previous` + 1 (saturating) when `previous` is a non-negative
// integer, else 1: a restored record is always newer than what it replaces.
std::uint64_t restore_bump(std::int64_t now_ms, const json::Value& previous);

}  // namespace vault_coverage
}  // namespace orv
