// Account operations behind the `auth` commands: user information, credits and the session check.
#pragma once

#include <memory>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/auth/auth_login.hpp"
#include "utils/api_context.hpp"

namespace orv {

class AuthService;

namespace auth {

// `auth_get_user_info`: {"email", "userName"} from the cache, or fetched once and cached.
rt::Task<Result<json::Value>> get_user_info(std::shared_ptr<AuthService> auth);

// `auth_get_credits`: the held values at once, with a background refresh when signed in.
json::Value get_credits(std::shared_ptr<AuthService> auth);
// The background refresh; stores and announces the values while the session is unchanged.
rt::Task<void> fetch_credits_from_api(ApiContext ctx, std::shared_ptr<AuthService> auth);

// `auth_validate_session`: null when the held session validates.
rt::Task<Status> validate_session(std::shared_ptr<AuthService> auth);

}  // namespace auth

}  // namespace orv
