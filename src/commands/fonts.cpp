// fonts_list_monospace: the fixed-width families installed here, for the terminal's font setting. Every
// failure gives an empty list, so the settings screen still offers its own choices.
#include "platform/fonts.hpp"
#include "commands/families.hpp"
#include "filelog/log.hpp"

namespace orv::commands {
namespace {

constexpr std::string_view kTarget = "orvantix_terminal::commands::fonts";

Result<json::Value> fonts_list_monospace(App&, const Args&) {
    auto families = platform::monospace_families();
    std::vector<std::string> names;
    if (families)
        names = std::move(*families);
    else
        log::at(log::Level::Warn, kTarget, "[Fonts] font listing failed: {}", families.error());
    log::at(log::Level::Info, kTarget, "[Fonts] list_monospace count:{}", names.size());
    return json::Value(std::move(names));
}

}  // namespace

void register_fonts_commands(CommandTable& t) { t.add_sync("fonts_list_monospace", {}, fonts_list_monospace); }

}  // namespace orv::commands
