// The MCP bridge's commands, with which the front end answers tool calls: mcp_tool_reply and
// mcp_bridge_heartbeat.
#include "commands/families.hpp"
#include "services/mcp/opencode_mcp_bridge.hpp"

namespace orv::commands {

// Both commands work on the one mcp_pending object in the application state: a reply is handed to
// it under its request id, and a heartbeat reports whether the front end remounted and returns the
// bridge's answer.
void register_mcp_bridge_commands(CommandTable& t) {
    t.add_async("mcp_tool_reply", {"requestId", "result?", "error?"},
                [](App& app, const Args& a) -> rt::Task<Result<json::Value>> {
                    ORV_CO_TRY(id, a.get<std::string>("requestId"));
                    // Either, both or neither of result and error may be given; they are passed on
                    // as they came, and tool_reply decides.
                    ORV_CO_TRY(result, a.opt<json::Value>("result"));
                    ORV_CO_TRY(error, a.opt<std::string>("error"));
                    if (!app.state || !app.state->mcp_pending)
                        co_return fail(missing_state("mcp_pending", a.command()));
                    co_await opencode_mcp_bridge::tool_reply(*app.state->mcp_pending, id, std::move(result),
                                                             std::move(error));
                    co_return json::Value(nullptr);
                });
    t.add_async("mcp_bridge_heartbeat", {"didRemount"}, [](App& app, const Args& a) -> rt::Task<Result<json::Value>> {
        ORV_CO_TRY(did_remount, a.get<bool>("didRemount"));
        // The state is tested first, since mcp_pending cannot be read through a null state.
        if (!app.state || !app.state->mcp_pending) co_return fail(missing_state("mcp_pending", a.command()));
        auto beat = opencode_mcp_bridge::heartbeat(*app.state->mcp_pending, did_remount);
        co_return json::Value::parse(beat.dump());
    });
}

}  // namespace orv::commands
