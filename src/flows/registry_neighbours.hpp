// The neighbour steps of the host edits: usage events and this device's mesh display label. The mesh identity
// is not part of this build yet, so the label step does the least its callers rely on.
#pragma once

#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/runtime.hpp"

namespace orv {

struct AppState;
class Paths;

namespace registry {

// Whether the usage tracker's one-time start has completed; before that no event is recorded.
bool tracker_started(const AppState& state);
// Queues one usage event once the tracker has started; never fails.
rt::Task<void> track(std::shared_ptr<AppState> state, std::string event, json::Value properties);
rt::Task<void> track_host_saved(std::shared_ptr<AppState> state, bool is_edit);

// When `host_id` is this device's own mesh host id, writes `label` (trimmed) as its display label. Skips
// with a debug line while no mesh identity exists; never fails.
void maybe_sync_self_display_label(const Paths& paths, const std::string& host_id, const std::string& label);

}  // namespace registry
}  // namespace orv
