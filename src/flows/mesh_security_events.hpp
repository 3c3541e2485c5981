// The account's mesh security events: first the queued enrolment cancellations are delivered (whoever is
// signed in), then the events after a cursor are fetched for the signed-in account, and handed over only when
// the account and the mesh's account generation did not move meanwhile. The acknowledgement tells the broker
// how far this device has read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv::mesh_security {

inline constexpr std::string_view kAccountMoved = "Mesh account changed or is not signed in";
inline constexpr std::string_view kAccountChanged = "Account changed";

// Sends every queued cancellation once; the failed ones stay queued for the next call. Fails only when the
// outbox cannot be read ("server error: ...").
rt::Task<Status> deliver_outbox(std::shared_ptr<MeshBroker> broker, std::filesystem::path outbox);

// {account, data}.
rt::Task<Result<json::Value>> events(std::shared_ptr<AppState> state, std::uint64_t cursor,
                                     std::optional<std::string> expected_account);
rt::Task<Status> acknowledge(std::shared_ptr<AppState> state, std::string account, std::uint64_t cursor);

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space as "+", the rest as %XX.
std::string form_encode(std::string_view text);

}  // namespace orv::mesh_security
