// A private X server for clipboard tests: Xvfb on a display it picks itself, ended with the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/process.hpp"

extern char** environ;

namespace orv::testing {

class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr};
        int rc = ::posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(fds[0]);
            return;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

    // Offers `input` on the clipboard as `type`; xclip stays in the background to serve it, away from our
    // pipes.
    ProcessResult offer(const std::string& type, std::string input) const {
        return xclip({"-c", "exec xclip -selection clipboard -target '" + type + "' -in >/dev/null 2>&1"},
                     std::move(input), "/bin/sh");
    }
    // What the clipboard holds as `type`.
    ProcessResult read(const std::string& type) const {
        return xclip({"-selection", "clipboard", "-target", type, "-out"});
    }

    ProcessResult xclip(std::vector<std::string> args, std::string input = {},
                        const std::string& program = "/usr/bin/xclip") const {
        ProcessOptions o;
        o.args = std::move(args);
        o.env["DISPLAY"] = display_;
        o.env["WAYLAND_DISPLAY"] = std::nullopt;
        o.input = std::move(input);
        o.timeout = std::chrono::seconds(10);
        return run_process(program, o);
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace orv::testing
