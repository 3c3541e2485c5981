// The completion of a validated sign-in: the account it names becomes the application's account.
#pragma once

#include <memory>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/auth/auth_login.hpp"

namespace orv {

struct App;
struct AppState;

namespace auth {

// Makes a validated sign-in the application's account: a refresh for the account already signed in, or a
// switch of session, per-account directory, database and vault configuration for another one.
rt::Task<Status> complete_sign_in(App app, auth_login::SignInResult result, bool reauth_only);

// Points the usage tracker, once started, at the account as it now stands (its session id and API origin).
rt::Task<void> refresh_tracker_identity(std::shared_ptr<AppState> state);

}  // namespace auth
}  // namespace orv
