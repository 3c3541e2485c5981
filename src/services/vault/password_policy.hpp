// The one check every new vault password passes (set-up, password change, reset). Answers a code that the
// front end matches; never logs the password.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace orv::password_policy {

inline constexpr std::string_view kTooShort = "PASSWORD_TOO_SHORT";
inline constexpr std::string_view kTooWeak = "PASSWORD_TOO_WEAK";
inline constexpr std::size_t kMinChars = 12;

// Success, "PASSWORD_TOO_SHORT" (fewer than 12 characters) or "PASSWORD_TOO_WEAK" (an obvious pattern).
Status check_password_policy(std::string_view password);

}  // namespace orv::password_policy
