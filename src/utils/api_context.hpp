// The signed-in account's snapshot that one web-service request carries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orv {

class EventEmitter;
struct AppState;

// The application handle as the account code keeps it: the event emitter and the state (held weakly, since
// the state owns the account service).
struct AppLink {
    std::shared_ptr<EventEmitter> events;
    std::weak_ptr<AppState> state;
};

struct ApiContext {
    std::optional<AppLink> app_handle;
    // "session_id=" followed by the session id.
    std::string cookie;
    // The account's regional API origin; present only when it is trusted.
    std::optional<std::string> api_origin;
    // The session generation when the snapshot was taken.
    std::uint64_t generation = 0;
};

}  // namespace orv
