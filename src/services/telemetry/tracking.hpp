// The usage-event tracker, started by the setup hook.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "filelog/log.hpp"

namespace orv {

class Tracker {
public:
    // Queues one usage event for the next flush; never fails (without a transport yet, the event is dropped).
    rt::Task<void> track(std::string event, json::Value /*properties*/) {
        log::debug("[Tracking] event not queued (no tracker transport) event:{}", event);
        co_return;
    }
    // Points the tracker at the account as it now stands (nothing to point until the tracker exists).
    rt::Task<void> refresh_tracker_identity(std::optional<std::string> /*session_id*/,
                                            std::optional<std::string> /*api_origin*/) {
        co_return;
    }
    // Sends the queued usage events before the program ends.
    rt::Task<void> flush_before_exit() { co_return; }
};

}  // namespace orv
