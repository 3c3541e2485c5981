/*
 * Normalises a path and hands it to helper programs spawned with their standard streams on
 * /dev/null. A reveal asks the file manager over D-Bus and waits for the answer, then falls back
 * to opening the parent folder; a plain open goes straight to xdg-open. The opener runs unwatched
 * except for a detached thread that reaps it, so success there means only that it was started.
 */
#include "platform/file_manager.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/text.hpp"

extern char** environ;

namespace orv::platform {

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
    // The pointers borrow from `argv`, which outlives the spawn call.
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
    // posix_spawnp returns the error number itself and need not set errno.
    if (rc != 0) return fail(os_error_text(rc));
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A helper ended by a signal gives -1, so it cannot pass for exit code 0.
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

std::string file_uri(std::string_view p) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Unsigned, so a byte of 0x80 or more cannot give a negative table index. A comma, 0x2C, has
    // halves 2 and 12 and becomes "%2C".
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
        // Dot segments are resolved by text alone, and just for relative paths. With /home as the
        // working directory, "docs/.." normalises to "/home/", so the second collapse is needed to
        // drop the slash.
        if (!ec) norm = collapse_separators(abs.lexically_normal().string());
    }
    if (!reveal || norm == "/") return FileManagerTarget{false, norm};
    // The explicit length keeps the leading NUL in the set; without it the view would be empty.
    if (norm.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
        return fail(fmt::format("Path contains characters unsupported by the file manager: '{}'", norm));
    return FileManagerTarget{true, norm};
}

Status launch_file_manager(std::string_view path, bool reveal) {
    auto target = file_manager_target(path, reveal);
    if (!target) return fail(target.error());
    if (target->select) {
        // Blocks until dbus-send exits; its wait for a reply is capped at 5000 ms.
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

}  // namespace orv::platform
