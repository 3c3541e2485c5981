// Command notes in the sync engine: the queue of the user's note changes pushed with compare-and-set bases,
// and the notes a pull brings mirrored into the local table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "services/sync/sync_error.hpp"
#include "services/sync_wire/sync_wire_notes.hpp"

namespace orv {

class SyncService;

namespace sync_service {

// Pushes the queued note changes and applies the server's answers; parked conflicts are presented again.
rt::Task<SyncStatus> sync_notes(std::shared_ptr<SyncService> sync, std::string token);

// Mirrors the notes of one pull result (none: the server does not know notes); never fails its caller.
rt::Task<void> pull_command_notes(std::shared_ptr<SyncService> sync, std::optional<std::vector<WireCommandNote>> notes);

}  // namespace sync_service
}  // namespace orv
