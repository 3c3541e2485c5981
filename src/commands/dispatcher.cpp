#include "commands/command.hpp"
#include "commands/families.hpp"

namespace orv::commands {

const CommandTable& command_table() {
    static const CommandTable table = [] {
        CommandTable t;
        register_unbuilt(t);
        register_all_families(t);
        return t;
    }();
    return table;
}

bool invoke_handler(const App& app, Invocation inv) { return invoke_handler(command_table(), app, std::move(inv)); }

void deliver(const App& app, Invocation inv) {
    auto name = inv.name;
    auto respond = inv.respond;
    if (!invoke_handler(app, std::move(inv))) respond(fail(fmt::format("Command {} not found", name)));
}

}  // namespace orv::commands
