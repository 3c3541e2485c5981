#include "core/text.hpp"
#include "commands/fs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "commands/command.hpp"
#include "commands/families.hpp"
#include "filelog/log.hpp"

extern char** environ;

namespace orv::fs {

namespace {

std::string collapse_separators(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Starts `argv` and returns its pid, or the system's error text.
Result<pid_t> start(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The helpers' own chatter is not ours to show.
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&io, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&io, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &io, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&io);
    if (rc != 0) return fail(os_error_text(rc));
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The opener is not waited for; a thread reaps it so no zombie is left.
Status start_detached(const std::vector<std::string>& argv) {
    auto pid = start(argv);
    if (!pid) return fail(pid.error());
    std::thread([p = *pid] { wait_exit(p); }).detach();
    return {};
}

bool show_items_over_dbus(const std::string& path) {
    auto pid = start({"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                      "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                      "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(path), "string:"});
    return pid && wait_exit(*pid) == 0;
}

}  // namespace

Result<std::string> expand_home(std::string_view path) {
    if (path != "~" && !path.starts_with("~/")) return std::string(path);
    const char* home = std::getenv("HOME");
    if (home == nullptr) return fail("Cannot determine home directory");
    return std::string(home) + std::string(path.substr(1));
}

std::string file_uri(std::string_view p) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : p) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '-' || c == '_' || c == '.' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Result<FileManagerTarget> file_manager_target(std::string_view path, bool reveal) {
    auto norm = collapse_separators(text::trim(path));
    if (norm.empty()) return fail("Path is empty");
    if (!norm.starts_with('/')) {
        std::error_code ec;
        auto abs = std::filesystem::absolute(norm, ec);
        if (!ec) norm = collapse_separators(abs.lexically_normal().string());
    }
    if (!reveal || norm == "/") return FileManagerTarget{false, norm};
    if (norm.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
        return fail(fmt::format("Path contains characters unsupported by the file manager: '{}'", norm));
    return FileManagerTarget{true, norm};
}

Status launch_file_manager(std::string_view path, bool reveal) {
    auto target = file_manager_target(path, reveal);
    if (!target) return fail(target.error());
    if (target->select) {
        if (show_items_over_dbus(target->path)) return {};
        // No file manager answers on the bus: open the containing folder instead.
        auto parent = std::filesystem::path(target->path).parent_path().string();
        auto opened = start_detached({"xdg-open", parent.empty() ? std::string("/") : parent});
        if (!opened) return fail(fmt::format("Failed to launch the file manager for '{}': {}", path, opened.error()));
        return {};
    }
    auto opened = start_detached({"xdg-open", target->path});
    if (!opened) return fail(fmt::format("Failed to launch the file manager for '{}': {}", path, opened.error()));
    return {};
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
        auto launch = [expanded, reveal] { return fs::launch_file_manager(expanded, reveal); };
        auto launched = co_await rt::spawn_blocking(std::move(launch));
        if (!launched) co_return fail(launched.error());
        co_return json::Value(nullptr);
    };
    t.add_async("fs_open_in_file_manager", {"path", "reveal"}, open_in_file_manager);
}

}  // namespace orv::commands
