#include "commands/fs.hpp"

#include <cstdlib>

#include "commands/command.hpp"
#include "commands/families.hpp"
#include "filelog/log.hpp"
#include "platform/file_manager.hpp"

namespace orv::fs {

Result<std::string> expand_home(std::string_view path) {
    if (path != "~" && !path.starts_with("~/")) return std::string(path);
    const char* home = std::getenv("HOME");
    if (home == nullptr) return fail("Cannot determine home directory");
    return std::string(home) + std::string(path.substr(1));
}

}  // namespace orv::fs

namespace orv::commands {

void register_fs_commands(CommandTable& t) {
    auto open_in_file_manager = [](App&, const Args& a) -> rt::Task<Result<json::Value>> {
        ORV_CO_TRY(path, a.get<std::string>("path"));
        ORV_CO_TRY(reveal, a.get<bool>("reveal"));
        ORV_CO_TRY(expanded, fs::expand_home(path));
        // Named before the co_await: GCC 12 destroys a capturing lambda made inside one twice. The launch never
        // throws, so the pool always hands a result back.
        auto launch = [expanded, reveal] { return platform::launch_file_manager(expanded, reveal); };
        auto launched = co_await rt::spawn_blocking(std::move(launch));
        if (!launched) co_return fail(launched.error());
        co_return json::Value(nullptr);
    };
    t.add_async("fs_open_in_file_manager", {"path", "reveal"}, open_in_file_manager);
}

}  // namespace orv::commands
