// Ending the signed-in account on this device: the check that reads web-service replies for the sign that
// the server ended the session (starting the clean-up once per session generation), and the one clean-up
// routine with its two roads, user sign-out and server-detected expiry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "utils/api_context.hpp"

namespace orv {

struct AppState;

namespace session_expiry {

enum class LogoutReason : std::uint8_t { User = 0, SessionExpired = 1 };

// "session_expired" for an expiry, "user" otherwise.
std::string logout_reason(bool session_expired);

// A 401 whose JSON "status" is the integer -5, or (for the session check only) a 200 whose `data.is_login`
// is false, ends the session of the context's generation: the first such reply starts the clean-up.
void check_response(const ApiContext& ctx, std::uint16_t status, std::string_view body, bool is_session_check);

// The background task of a server-detected expiry.
rt::Task<void> run_cleanup_task(AppLink app, std::shared_ptr<AppState> state, std::uint64_t generation);

// The clean-up: with an expected generation it runs only while that session is still held.
rt::Task<Status> logout_cleanup(AppLink app, std::shared_ptr<AppState> state,
                                std::optional<std::uint64_t> expected_generation, LogoutReason reason);

}  // namespace session_expiry

}  // namespace orv
