/*
 * Resolves base folders from the environment first and from the system second, giving a path or an
 * error text. The data folder builds on the home folder when XDG_DATA_HOME holds no absolute path,
 * and passes on that lookup's error. Nothing here creates a folder or checks that it exists.
 */
#include "services/agents/agent_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orv::agent_paths {

namespace fs = std::filesystem;

namespace {

// The desktop framework's application identifier (the generated configuration's).
constexpr const char* kAppIdentifier = "ai.lumeqard.orvantix.terminal";
constexpr const char* kResolver = "desktop";

std::string resolver_error(std::string_view what) {
    return std::string(kResolver) + " path resolver error: " + std::string(what);
}

// An empty variable counts as unset, so HOME="" falls through to the account database.
const char* env_value(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

Result<fs::path> framework_home_dir() {
    if (const char* home = env_value("HOME")) return fs::path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
        return fs::path(pw->pw_dir);
    return fail(resolver_error("unknown path"));
}

Result<fs::path> framework_app_data_dir() {
    if (const char* xdg = env_value("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute())
        return fs::path(xdg) / kAppIdentifier;
    auto home = framework_home_dir();
    if (!home) return fail(std::move(home.error()));
    return *home / ".local" / "share" / kAppIdentifier;
}

Result<fs::path> framework_resource_dir() {
    if (const char* dir = env_value("ORVTERMINAL_RESOURCE_DIR")) return fs::path(dir);
    std::error_code ec;
    // The kernel's link to the running binary, so the result does not depend on the working
    // directory.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(resolver_error(ec.message()));
    return exe.parent_path();
}

}  // namespace orv::agent_paths
