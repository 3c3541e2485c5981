// The lifecycle task of one managed SSH session: connect, open the shell, wait while it runs, and after a
// failure or a drop retry after 2, 5 and 10 seconds or give up. Progress goes out as `ssh_status` events.
// A session to a device of the mesh whose daemon lists that device offline gives up at once, with the reason
// "<name> is offline in your mesh": no retry can reach it.
//
// A task that a newer start of the same session id has replaced stays out of the newer session's way: it
// neither disconnects the id nor emits for it, and a dial or shell opening it abandoned never lands in the
// session table after it was abandoned.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app_state/app_state.hpp"
#include "core/runtime.hpp"
#include "flows/session_bootstrap.hpp"
#include "services/sessions/session_manager.hpp"

namespace orv {

struct LifecycleInputs {
    App app;
    std::string session_id;
    SessionConfig config;
    cancel_signal::Receiver cancel;
    std::shared_ptr<SessionTable> sessions;
    std::shared_ptr<SshService> ssh;
    std::uint64_t instance = 0;
    LifecycleTimings timings;
};

// Spawned detached by `start_managed_session`.
rt::Task<void> ssh_connect_task(LifecycleInputs in);

// Checks the command bodies, replaces an earlier session of the id and spawns the lifecycle task.
rt::Task<Status> start_managed_session(App app, std::string session_id, SessionConfig config);

struct RetryDecision {
    bool retry = false;
    std::uint32_t next_attempt = 0;
};

}  // namespace orv
