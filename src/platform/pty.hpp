// Pseudo terminals: a controlling side that is written, read and resized, and a child process started on the
// other side as the leader of its own session.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace orv::platform {

struct PtySize {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
};

// A file descriptor that is closed with its owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Wakes readers of a controlling side once its child is gone, even while other processes still hold the
// terminal open: after that a reader takes what is already buffered and then reports the end.
class PtyHangup {
public:
    PtyHangup();
    void fire();
    bool fired() const { return fired_.load(); }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    std::atomic<bool> fired_{false};
};

// The bytes read, 0 at the end of the output, or the errno of a failed read.
struct PtyRead {
    std::size_t bytes = 0;
    int error = 0;
    bool waiting = false;
};

class PtyReader {
public:
    PtyReader(UniqueFd fd, std::shared_ptr<PtyHangup> hangup) : fd_(std::move(fd)), hangup_(std::move(hangup)) {}
    // Blocks until output arrives, then takes all that is waiting (up to the buffer's size). Interrupted reads
    // are repeated; the terminal's end (EIO once the child side is closed) reads as 0 bytes.
    PtyRead read(std::span<char> buf);
    // The same without waiting: `waiting` when nothing was there to take (the caller waits for `fd()` or
    // `hangup_fd()` to become readable).
    PtyRead try_read(std::span<char> buf);
    int fd() const { return fd_.get(); }
    int hangup_fd() const { return hangup_ ? hangup_->fd() : -1; }

private:
    std::size_t fill(std::span<char> buf, std::size_t got);
    UniqueFd fd_;
    std::shared_ptr<PtyHangup> hangup_;
};

class PtyWriter {
public:
    explicit PtyWriter(UniqueFd fd) : fd_(std::move(fd)) {}
    // Writes every byte; the error is the system's text.
    Status write_all(std::string_view bytes);
    Status flush();
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

// The command run on the child side. `env` is the whole environment, in order (a later entry wins).
struct PtyCommand {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::string>> env;
};

class PtyChild {
public:
    explicit PtyChild(pid_t pid) : pid_(pid) {}
    std::optional<std::uint32_t> pid() const;
    // Sends the signal to the child's process group (its whole session's foreground work).
    Status signal(int sig) const;
    // The wait status once the child has ended, empty while it runs.
    Result<std::optional<int>> try_wait();
    Result<int> wait();

private:
    pid_t pid_;
    std::optional<int> status_;
};

// A child started with its standard input, output and error on pipes (the parent's ends non-blocking), as the
// leader of its own session and process group, killed if this process dies.
struct PipedChild {
    std::unique_ptr<PtyChild> child;
    UniqueFd stdin_fd;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
};
Result<PipedChild> spawn_piped(const PtyCommand& cmd);

// "exit code: N" or "signal: N" for a wait status.
std::string wait_status_text(int status);

class PtyMaster {
public:
    // Error texts are the system's.
    static Result<std::unique_ptr<PtyMaster>> open(PtySize size);
    ~PtyMaster();

    Status resize(PtySize size);
    // Starts the command on the child side as a session leader with the terminal as its controlling
    // terminal. The child is killed if this process dies.
    Result<std::unique_ptr<PtyChild>> spawn(const PtyCommand& cmd);
    // Closes this process's copy of the child side, so the output ends when the child's last holder exits.
    void release_child_side();
    Result<std::unique_ptr<PtyWriter>> take_writer();
    Result<std::unique_ptr<PtyReader>> clone_reader();
    const std::shared_ptr<PtyHangup>& hangup() const { return hangup_; }

private:
    PtyMaster(UniqueFd master, UniqueFd slave, std::shared_ptr<PtyHangup> hangup)
        : master_(std::move(master)), slave_(std::move(slave)), hangup_(std::move(hangup)) {}
    UniqueFd master_;
    UniqueFd slave_;
    std::shared_ptr<PtyHangup> hangup_;
};

// The first executable file named `name` along the `path` list (":"-separated); a name holding a slash is
// taken as it stands.
std::optional<std::string> find_program(std::string_view name, std::string_view path);
// The user's login shell: $SHELL, else the account's shell, else /bin/sh.
std::string default_shell();
// The working directory of a process, when the system tells it.
std::optional<std::string> process_cwd(std::uint32_t pid);

}  // namespace orv::platform
