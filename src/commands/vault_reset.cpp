// The vault reset commands: start a browser-approved reset (the approval page opens in the browser), poll it
// until it is approved and applied, or withdraw it.
#include "services/vault_reset/vault_reset.hpp"
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "flows/approval_page.hpp"
#include "flows/vault_flows.hpp"
#include "services/auth/auth_service.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;

Reply vault_reset_begin(App& app, const Args& args) {
    ORV_CO_TRY(password, args.get<std::string>("password"));
    ORV_CO_TRY(timeout, args.get<std::uint32_t>("timeoutMinutes"));
    vault::WipeOnExit wipe_password(password);
    auto reset = app.state->vault_reset;
    auto result = co_await vault_reset::begin(reset, password, timeout);
    if (!result) co_return result;
    auto url = result->value("approval_url", json::Value());
    if (!url.is_string()) co_return result;
    // The address passed the exact check in the begin; it goes to the browser as an argument, never a shell.
    auto opened = co_await approval_page::open(url.get<std::string>());
    if (!opened) {
        if (auto withdrawn = co_await vault_reset::cancel(reset); !withdrawn) co_return fail(withdrawn.error());
        co_return fail(opened.error());
    }
    (*result)["approval_url"] = std::move(*opened);
    co_return result;
}

Reply vault_reset_poll(App& app, const Args&) {
    auto state = app.state;
    auto guard = co_await auth_service::require_authenticated(state->auth);
    if (!guard) co_return fail(guard.error());
    auto answer = co_await vault_reset::poll(state->vault_reset);
    if (!answer) co_return answer;
    const bool finished = answer->value("state", json::Value()) == "finished";
    if (finished && answer->value("pull_error", json::Value()).is_null()) rt::spawn(vault::post_unlock_upgrade(app));
    co_return answer;
}

Reply vault_reset_cancel(App& app, const Args&) {
    auto cancelled = co_await vault_reset::cancel(app.state->vault_reset);
    if (!cancelled) co_return fail(cancelled.error());
    co_return json::Value(nullptr);
}

}  // namespace

void register_vault_reset_commands(CommandTable& t) {
    t.add_async("vault_reset_begin", {"password", "timeoutMinutes"}, vault_reset_begin);
    t.add_async("vault_reset_poll", {}, vault_reset_poll);
    t.add_async("vault_reset_cancel", {}, vault_reset_cancel);
}

}  // namespace orv::commands
