// Coding-agent tabs: opencode_prepare_tui prepares one tab's agent, opencode_cleanup_session removes its
// folder afterwards.
#include "commands/families.hpp"
#include "services/agents/opencode_service.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
constexpr std::string_view kTarget = "orvantix_terminal::commands::opencode";

std::optional<McpEndpoint> mcp_endpoint(const AppState& s) {
    if (!s.mcp_server) return std::nullopt;
    auto handle = s.mcp_server->get();
    if (!handle) return std::nullopt;
    return McpEndpoint{handle->url, handle->token};
}

Reply prepare_tui(App& app, const Args& a) {
    opencode_service::PrepareRequest req;
    ORV_CO_TRY(session_id, a.get<std::string>("sessionId"));
    ORV_CO_TRY(workspace, a.opt<std::string>("workspacePath"));
    ORV_CO_TRY(settings, a.opt<std::string>("workspaceSettingsJson"));
    ORV_CO_TRY(resume, a.opt<bool>("resume"));
    auto state = app.state;
    if (!state || !state->auth) co_return fail(missing_state("auth", a.command()));
    {
        auto signed_in = co_await auth_service::require_authenticated(state->auth);
        if (!signed_in) co_return fail(std::move(signed_in.error()));
    }
    log::at(log::Level::Info, kTarget, "[Opencode] opencode_prepare_tui session_id:{} workspace:{} resume:{}",
            session_id, workspace.value_or("<default>"), resume.value_or(false));
    req = {session_id, std::move(workspace), std::move(settings), resume.value_or(false)};
    auto spec = co_await opencode_service::prepare_tui(state->auth, state->paths, mcp_endpoint(*state), std::move(req));
    if (!spec) {
        auto text = spec.error().display();
        log::at(log::Level::Warn, kTarget, "[Opencode] opencode_prepare_tui failed session_id:{} error:{}", session_id,
                text);
        co_return fail(std::move(text));
    }
    co_return spec->to_value();
}

Reply cleanup_session(App&, const Args& a) {
    ORV_CO_TRY(session_id, a.get<std::string>("sessionId"));
    log::at(log::Level::Info, kTarget, "[Opencode] opencode_cleanup_session session_id:{}", session_id);
    auto done = co_await opencode_service::cleanup_session(session_id);
    if (!done) {
        auto text = done.error().display();
        log::at(log::Level::Warn, kTarget, "[Opencode] opencode_cleanup_session failed session_id:{} error:{}",
                session_id, text);
        co_return fail(std::move(text));
    }
    co_return json::Value(nullptr);
}

}  // namespace

void register_opencode_commands(CommandTable& t) {
    t.add_async("opencode_prepare_tui", {"sessionId", "workspacePath?", "workspaceSettingsJson?", "resume?"},
                prepare_tui);
    t.add_async("opencode_cleanup_session", {"sessionId"}, cleanup_session);
}

}  // namespace orv::commands
