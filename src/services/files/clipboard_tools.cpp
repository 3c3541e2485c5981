// The clipboard through the session's command-line tools, for a core that runs without the desktop layer:
// xclip under X11, wl-copy and wl-paste under Wayland. Without a display, or without the tool, the clipboard
// is "not supported".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/sigpipe.hpp"
#include "services/files/clipboard.hpp"

extern char** environ;

namespace orv::clipboard {

namespace {

struct ToolRun {
    bool started = false;
    int exit_code = -1;
    std::string out;
    std::string err;
};

bool set_nonblocking(int fd) { return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0; }

// Writes the whole input; a tool that has gone away ends the writing without a signal.
void write_input(int fd, std::string_view data) { platform::write_all_until_reader_leaves(fd, data); }

// Runs a tool with `input` on its stdin and collects its output, for at most `limit`. The tool's own
// children (xclip keeps one to serve the selection) get /dev/null instead of our pipes when `detach_output`.
ToolRun run_tool(const std::vector<std::string>& argv, const std::string* input, bool detach_output,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    ToolRun r;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0) return r;
    if (!detach_output && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (detach_output) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (!detach_output) {
        ::close(out[1]);
        ::close(err[1]);
    }
    if (rc != 0) {
        for (int fd : {in[1], out[0], err[0]})
            if (fd >= 0) ::close(fd);
        return r;
    }
    r.started = true;
    // The input is small text; a tool that does not read it is ended by the time limit below.
    if (input) write_input(in[1], *input);
    ::close(in[1]);
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (!detach_output) {
        set_nonblocking(out[0]);
        set_nonblocking(err[0]);
        bool out_open = true, err_open = true;
        while (out_open || err_open) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
            char buf[65536];
            for (int i = 0; i < 2; ++i) {
                if (!fds[i].revents) continue;
                auto n = ::read(i == 0 ? out[0] : err[0], buf, sizeof buf);
                if (n > 0)
                    (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
                else if (n == 0 || errno != EAGAIN)
                    (i == 0 ? out_open : err_open) = false;
            }
        }
        ::close(out[0]);
        ::close(err[0]);
    }
    int status = 0;
    for (;;) {
        auto w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return r;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return r;
        }
        ::usleep(2000);
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool has_env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

class ToolBackend : public Backend {
public:
    Status set_text(const std::string& text) override {
        auto cmd = copy_command();
        if (!cmd) return fail(std::string(kNotSupported));
        auto r = run_tool(*cmd, &text, true);
        if (!r.started) return fail(std::string(kNotSupported));
        if (r.exit_code != 0) return fail(unknown_error(kSetTextFailed));
        return {};
    }

    Result<std::string> get_text() override { return paste("text/plain;charset=utf-8", "UTF8_STRING"); }

    // Only X11 has a primary selection that the tools here read.
    Result<std::string> get_primary_text() override {
        if (wayland() || !x11()) return fail(std::string(kNotSupported));
        return read_tool({"xclip", "-selection", "primary", "-out", "-target", "UTF8_STRING"});
    }

    std::vector<std::string> get_files() override {
        auto list = paste("text/uri-list", "text/uri-list");
        if (list) return paths_from_uri_list(*list);
        auto gnome = paste("x-special/gnome-copied-files", "x-special/gnome-copied-files");
        if (gnome) return paths_from_uri_list(*gnome);
        return {};
    }

    Result<Image> get_image() override {
        auto png = paste("image/png", "image/png");
        if (!png) return fail(png.error());
        auto size = png_size(*png);
        if (!size) return fail(std::string(kConversionFailure));
        return Image{size->first, size->second, std::move(*png), {}};
    }

private:
    static bool wayland() { return has_env("WAYLAND_DISPLAY"); }
    static bool x11() { return has_env("DISPLAY"); }

    static std::optional<std::vector<std::string>> copy_command() {
        if (wayland()) return std::vector<std::string>{"wl-copy", "--type", "text/plain;charset=utf-8"};
        if (x11()) return std::vector<std::string>{"xclip", "-selection", "clipboard", "-in"};
        return std::nullopt;
    }

    static Result<std::string> paste(const std::string& mime, const std::string& x11_target) {
        std::vector<std::string> cmd;
        if (wayland())
            cmd = {"wl-paste", "--no-newline", "--type", mime};
        else if (x11())
            cmd = {"xclip", "-selection", "clipboard", "-out", "-target", x11_target};
        else
            return fail(std::string(kNotSupported));
        return read_tool(cmd);
    }

    // What a reading tool writes out; "not supported" when it or the display is missing.
    static Result<std::string> read_tool(const std::vector<std::string>& cmd) {
        auto r = run_tool(cmd, nullptr, false);
        if (!r.started) return fail(std::string(kNotSupported));
        if (r.exit_code != 0) {
            if (r.err.find("Can't open display") != std::string::npos) return fail(std::string(kNotSupported));
            return fail(std::string(kContentNotAvailable));
        }
        return std::move(r.out);
    }
};

}  // namespace

std::shared_ptr<Backend> make_tool_backend() { return std::make_shared<ToolBackend>(); }

}  // namespace orv::clipboard
