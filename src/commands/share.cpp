// The share commands: a link that shares a live terminal, the account's shares, and ending one. A broker
// failure rejects the call with the text of {"code", "message"}; the shares this run made are kept in
// `active_shares`, which the exit pass revokes.
#include "app_state/app_state.hpp"
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "filelog/log.hpp"
#include "services/mesh_broker/broker_wire.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
constexpr std::string_view kTarget = "orvantix_terminal::commands::share";

std::unexpected<std::string> rejected(const ShareBrokerError& e) { return fail(json::compact(e.to_json())); }

Reply share_create(App& app, const Args& args) {
    ORV_CO_TRY(raw, args.get<json::Value>("args"));
    auto decoded = share_broker::CreateShareArgs::from_front_end(raw);
    if (!decoded) co_return fail(fmt::format("invalid args `args` for command `share_create`: {}", decoded.error()));
    log::at(log::Level::Info, kTarget, "[Share] share_create host_label:{} allow_input:{}", decoded->host_label,
            decoded->allow_input);
    auto created = co_await app.state->share_broker->create(std::move(*decoded));
    if (!created) co_return rejected(created.error());
    {
        std::lock_guard l(app.state->active_shares->m);
        app.state->active_shares->tokens.insert(created->share_token);
    }
    co_return json::in_order(created->to_json());
}

Reply share_list(App& app, const Args&) {
    auto shares = co_await app.state->share_broker->list();
    if (!shares) co_return rejected(shares.error());
    json::Ordered out = json::Ordered::array();
    for (const auto& s : *shares) out.push_back(s.to_json());
    co_return json::in_order(out);
}

Reply share_revoke(App& app, const Args& args) {
    ORV_CO_TRY(token, args.get<std::string>("shareToken"));
    log::at(log::Level::Info, kTarget, "[Share] share_revoke token:{}", broker_wire::token_prefix(token));
    auto revoked = co_await app.state->share_broker->revoke(token);
    {
        std::lock_guard l(app.state->active_shares->m);
        app.state->active_shares->tokens.erase(token);
    }
    if (!revoked) co_return rejected(revoked.error());
    co_return json::Value(nullptr);
}

}  // namespace

void register_share_commands(CommandTable& t) {
    t.add_async("share_create", {"args"}, share_create);
    t.add_async("share_list", {}, share_list);
    t.add_async("share_revoke", {"shareToken"}, share_revoke);
}

}  // namespace orv::commands
