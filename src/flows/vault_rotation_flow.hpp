// The vault password change as the front end drives it: the request with its approval page, the follow-up
// once a change is installed here, the unlock of a device whose password was changed elsewhere, and the
// settlement of the local changes a re-key held back.
#pragma once

#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv::vault {

// Asks for the change and opens the approval page through the system opener; the request is withdrawn when
// the page cannot be opened.
rt::Task<Result<json::Value>> rotation_create(App app, std::string current_password, std::string new_password,
                                              bool upgrade);
// After a change is installed here: the remembered password follows it, a pull, the change cleared.
rt::Task<Status> rotation_pull_after(App app);
// Commits the staged change and follows it up; requires a signed-in account.
rt::Task<Result<json::Value>> rotation_commit(App app);
// The unlock after a password change made on another device.
rt::Task<Status> unlock_receiver(App app, std::string new_password, std::optional<std::string> old_password,
                                 bool remember);
// Held-back local changes go back to the queue (requeue) or are dropped in favour of the server's copies.
rt::Task<Status> resolve_quarantine(App app, bool requeue);
// The cloud vault state, asked for again first when `refresh`; an answer in the state's own key order.
rt::Task<Result<json::Value>> rotation_state(App app, bool refresh);

}  // namespace orv::vault
