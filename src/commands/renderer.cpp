// renderer_heartbeat: the page says it is alive ("boot", then "timer" every 10 s; "probe" answers the
// watchdog's probe, "focus_probe" and "focus_frame" only carry diagnostics).
#include "commands/families.hpp"

namespace orv::commands {
namespace {

Result<json::Value> renderer_heartbeat(App& app, const Args& a) {
    ORV_TRY(source, a.opt<std::string>("source"));
    ORV_TRY(raw, a.opt<json::Value>("diagnostics"));
    std::optional<RendererDiagnostics> diagnostics;
    if (raw) {
        auto d = renderer_diagnostics_from_json(*raw);
        if (!d) return fail(fmt::format("invalid args `diagnostics` for command `{}`: {}", a.command(), d.error()));
        diagnostics = std::move(*d);
    }
    if (!app.renderer_watchdog) return fail(missing_state("renderer_watchdog", a.command()));
    app.renderer_watchdog->heartbeat(source.value_or("timer"), diagnostics);
    return json::Value(nullptr);
}

}  // namespace

void register_renderer_commands(CommandTable& t) {
    t.add_sync("renderer_heartbeat", {"source?", "diagnostics?"}, renderer_heartbeat);
}

}  // namespace orv::commands
