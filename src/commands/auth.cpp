// The `auth` command family: browser sign-in, the account session, validation, user information, credits
// and sign-out with what it keeps.
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "filelog/log.hpp"
#include "flows/session_expiry.hpp"
#include "ids/ids.hpp"
#include "services/auth/auth_account.hpp"
#include "services/auth/auth_login.hpp"
#include "services/auth/auth_service.hpp"
#include "services/store/database_tasks.hpp"

namespace orv::commands {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::commands::auth";

using Reply = Result<json::Value>;

std::shared_ptr<AuthService> auth_of(App& app) {
    // The setup hook gives the account service its handle; until the desktop host does, the first command does.
    app.state->auth->set_app_link(AppLink{app.handle.events, app.state});
    return app.state->auth;
}

json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

rt::Task<Reply> login_start(App& app, const Args& args) {
    ORV_CO_TRY(provider, args.get<std::string>("provider"));
    auth_of(app);
    auto url = co_await auth_login::login_start(app, provider);
    if (!url) co_return fail(url.error());
    co_return json::Value(*url);
}

rt::Task<Reply> await_callback(App& app, const Args& args) {
    ORV_CO_TRY(reauth_only, args.opt<bool>("reauthOnly"));
    auth_of(app);
    auto done = co_await auth_login::await_callback(app, reauth_only.value_or(false));
    if (!done) co_return fail(done.error());
    co_return json::Value(nullptr);
}

rt::Task<Reply> login_cancel(App& app, const Args&) {
    auth_of(app);
    auth_login::cancel_attempt();
    co_return json::Value(nullptr);
}

rt::Task<Reply> get_session(App& app, const Args&) {
    auto id = auth_of(app)->session_id();
    log::at(log::Level::Info, kTarget, "[Auth] auth_get_session has_session:{}", id.has_value());
    co_return text_or_null(id);
}

rt::Task<Reply> set_session(App& app, const Args& args) {
    ORV_CO_TRY(id, args.get<std::string>("sessionId"));
    auto auth = auth_of(app);
    auto transition = co_await auth->transition_mutex().lock();
    auto write = co_await auth->account_write();
    log::at(log::Level::Info, kTarget, "[Auth] auth_set_session session_id:{}", ids::mask(id, 3));
    auth->set_session(id, std::nullopt);
    co_return json::Value(nullptr);
}

rt::Task<Reply> get_api_origin(App& app, const Args&) {
    auto ctx = auth_of(app)->api_context();
    co_return ctx ? text_or_null(ctx->api_origin) : json::Value(nullptr);
}

rt::Task<Reply> validate_session(App& app, const Args&) {
    auto done = co_await auth::validate_session(auth_of(app));
    if (!done) co_return fail(done.error());
    co_return json::Value(nullptr);
}

rt::Task<Reply> get_user_info(App& app, const Args&) {
    auto info = co_await auth::get_user_info(auth_of(app));
    co_return info;
}

rt::Task<Reply> get_credits(App& app, const Args&) { co_return auth::get_credits(auth_of(app)); }

rt::Task<Reply> logout_expired(App& app, const Args&) { co_return json::Value(auth_of(app)->expired_logout()); }

rt::Task<Reply> is_authenticated(App& app, const Args&) {
    bool signed_in = auth_of(app)->api_context().has_value();
    log::at(log::Level::Info, kTarget, "[Auth] auth_is_authenticated result:{}", signed_in);
    co_return json::Value(signed_in);
}

rt::Task<Reply> clear_session(App& app, const Args&) {
    auth_of(app);
    AppLink link{app.handle.events, app.state};
    auto done = co_await session_expiry::logout_cleanup(std::move(link), app.state, std::nullopt,
                                                        session_expiry::LogoutReason::User);
    if (!done) co_return fail(done.error());
    co_return json::Value(nullptr);
}

// What a sign-out would keep on this device for the account: the records the sync service has not confirmed.
rt::Task<Reply> unsynced_count(App& app, const Args&) {
    auto count = [](Database& db) { return db.count_unsynced_records(); };
    auto n = co_await database::run_blocking(app.state->db, std::move(count));
    if (!n) co_return fail(std::move(n.error()));
    log::at(log::Level::Info, kTarget, "[Auth] auth_unsynced_count count:{}", *n);
    co_return json::Value(*n);
}

}  // namespace

void register_auth_commands(CommandTable& t) {
    t.add_async("auth_login_start", {"provider"}, login_start);
    t.add_async("auth_await_callback", {"reauthOnly?"}, await_callback);
    t.add_async("auth_login_cancel", {}, login_cancel);
    t.add_async("auth_get_session", {}, get_session);
    t.add_async("auth_set_session", {"sessionId"}, set_session);
    t.add_async("auth_get_api_origin", {}, get_api_origin);
    t.add_async("auth_validate_session", {}, validate_session);
    t.add_async("auth_get_user_info", {}, get_user_info);
    t.add_async("auth_get_credits", {}, get_credits);
    t.add_async("auth_logout_expired", {}, logout_expired);
    t.add_async("auth_is_authenticated", {}, is_authenticated);
    t.add_async("auth_clear_session", {}, clear_session);
    t.add_async("auth_unsynced_count", {}, unsynced_count);
}

}  // namespace orv::commands
