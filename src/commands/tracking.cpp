// Usage events the front end records.
#include <map>

#include "commands/command.hpp"
#include "commands/families.hpp"
#include "filelog/log.hpp"

namespace orv::commands {

void register_tracking_commands(CommandTable& t) {
    t.add_async("track_event", {"eventName", "properties?"},
                [](App& app, const Args& a) -> rt::Task<Result<json::Value>> {
                    ORV_CO_TRY(name, a.get<std::string>("eventName"));
                    // An object or nothing; any other type is refused like every argument of the wrong type.
                    ORV_CO_TRY(properties, (a.opt<std::map<std::string, json::Value>>("properties")));
                    auto state = app.state->tracking ? app.state->tracking->get() : nullptr;
                    if (!state) {
                        log::at(log::Level::Debug, "orvantix_terminal::commands::tracking",
                                "[Tracking] track_event before tracker init event:{}", name);
                        co_return json::Value(nullptr);
                    }
                    // Built before the co_await: GCC 12 mishandles a conditional's temporaries inside one.
                    json::Value recorded;
                    if (properties) recorded = json::Value(*properties);
                    co_await state->track(std::move(name), std::move(recorded));
                    co_return json::Value(nullptr);
                });
}

}  // namespace orv::commands
