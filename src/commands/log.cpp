// The front end's log lines, written into the application log beside the core's own.
#include "filelog/log.hpp"
#include "commands/command.hpp"
#include "commands/files.hpp"

namespace orv::commands {

log::Level frontend_log_level(std::string_view level) {
    if (level == "error") return log::Level::Error;
    if (level == "warn") return log::Level::Warn;
    if (level == "debug") return log::Level::Debug;
    return log::Level::Info;
}

void register_log_commands(CommandTable& t) {
    t.add_async("log_frontend", {"level", "message"}, [](App&, const Args& a) -> rt::Task<Result<json::Value>> {
        ORV_CO_TRY(level, a.get<std::string>("level"));
        ORV_CO_TRY(message, a.get<std::string>("message"));
        // The message is data, never a format string.
        log::write(frontend_log_level(level), "orvantix_terminal::commands::fs", "[Frontend] " + message);
        co_return json::Value(nullptr);
    });
}

}  // namespace orv::commands
