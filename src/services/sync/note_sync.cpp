#include "services/sync/note_sync.hpp"

namespace orv::sync_service {

// Notes do not sync yet: nothing is queued to push and a pull's notes are left alone.
rt::Task<SyncStatus> sync_notes(std::shared_ptr<SyncService>, std::string) { co_return SyncStatus{}; }

rt::Task<void> pull_command_notes(std::shared_ptr<SyncService>, std::optional<std::vector<WireCommandNote>>) {
    co_return;
}

}  // namespace orv::sync_service
