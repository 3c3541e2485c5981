// Account operations behind the `auth` commands: the sign-in completion, user information and credits.
#pragma once

#include <memory>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/auth_login.hpp"
#include "utils/api_context.hpp"

namespace orv {

struct App;
class AuthService;

namespace auth {

// Makes a validated sign-in the application's account: a refresh for the account already signed in, or a
// switch of session, per-account directory, database and vault configuration for another one.
rt::Task<Status> complete_sign_in(App app, auth_login::SignInResult result, bool reauth_only);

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
