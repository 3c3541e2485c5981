#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/child_start.hpp"

namespace orv::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

PtyHangup::PtyHangup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void PtyHangup::fire() {
    if (fired_.exchange(true)) return;
    std::uint64_t one = 1;
    if (fd_) [[maybe_unused]]
        auto n = ::write(fd_.get(), &one, sizeof one);
}

// The terminal hands out at most a few KiB per read: what is already waiting is taken into the rest of the
// buffer at once. Anything but more data ends the filling; it shows again at the next read.
std::size_t PtyReader::fill(std::span<char> buf, std::size_t got) {
    while (got < buf.size()) {
        auto r = ::read(fd_.get(), buf.data() + got, buf.size() - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    return got;
}

PtyRead PtyReader::try_read(std::span<char> buf) {
    for (;;) {
        auto r = ::read(fd_.get(), buf.data(), buf.size());
        if (r > 0) return {fill(buf, static_cast<std::size_t>(r)), 0};
        if (r == 0) return {0, 0};
        if (errno == EINTR) continue;
        // The child side has no holder any more: the end of the output, not a failure.
        if (errno == EIO) return {0, 0};
        if (errno != EAGAIN) return {0, errno};
        // Once the child is gone, what was buffered has been read.
        if (hangup_ && hangup_->fired()) return {0, 0};
        return {0, 0, true};
    }
}

PtyRead PtyReader::read(std::span<char> buf) {
    for (;;) {
        // Read first and wait only when nothing is buffered: under a flood no wait is needed at all.
        auto r = try_read(buf);
        if (!r.waiting) return r;
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {hangup_ ? hangup_->fd() : -1, POLLIN, 0}};
        if (::poll(fds, hangup_ ? 2 : 1, -1) < 0 && errno != EINTR) return {0, errno};
    }
}

Status PtyWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd_.get(), POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            return fail(last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The controlling side hands bytes to the terminal at once; there is nothing to flush.
Status PtyWriter::flush() { return {}; }

std::optional<std::uint32_t> PtyChild::pid() const {
    if (pid_ <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(pid_);
}

Status PtyChild::signal(int sig) const {
    // A reaped child's id may belong to someone else by now.
    if (status_) return {};
    if (::kill(-pid_, sig) == 0) return {};
    if (errno == ESRCH && ::kill(pid_, sig) == 0) return {};
    return fail(last_os_error());
}

Result<std::optional<int>> PtyChild::try_wait() {
    if (status_) return status_;
    for (;;) {
        int st = 0;
        auto r = ::waitpid(pid_, &st, WNOHANG);
        if (r == 0) return std::optional<int>{};
        if (r > 0) {
            status_ = st;
            return status_;
        }
        if (errno != EINTR) return fail(last_os_error());
    }
}

Result<int> PtyChild::wait() {
    if (status_) return *status_;
    for (;;) {
        int st = 0;
        auto r = ::waitpid(pid_, &st, 0);
        if (r > 0) {
            status_ = st;
            return st;
        }
        if (errno != EINTR) return fail(last_os_error());
    }
}

std::string wait_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit code: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
    return fmt::format("status: {}", status);
}

Result<std::unique_ptr<PtyMaster>> PtyMaster::open(PtySize size) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return fail(last_os_error());
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(last_os_error());
    // Non-blocking, so that a reader can wait for the output and for the child's end at once.
    if (::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK) != 0) return fail(last_os_error());
    char name[PATH_MAX];
    if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return fail(os_error_text(e));
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return fail(last_os_error());
    // Line editing that knows UTF-8 (a backspace takes a whole character).
    termios t{};
    if (::tcgetattr(slave.get(), &t) == 0) {
        t.c_iflag |= IUTF8;
        ::tcsetattr(slave.get(), TCSANOW, &t);
    }
    auto m =
        std::unique_ptr<PtyMaster>(new PtyMaster(std::move(master), std::move(slave), std::make_shared<PtyHangup>()));
    if (auto r = m->resize(size); !r) return fail(r.error());
    return m;
}

PtyMaster::~PtyMaster() = default;

Status PtyMaster::resize(PtySize size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return fail(last_os_error());
    return {};
}

namespace {

std::string path_of(const std::vector<std::pair<std::string, std::string>>& env) {
    std::string path;
    bool found = false;
    for (const auto& [k, v] : env)
        if (k == "PATH") {
            path = v;
            found = true;
        }
    if (!found) {
        const char* p = std::getenv("PATH");
        path = p ? p : "/usr/local/bin:/usr/bin:/bin";
    }
    return path;
}

// Everything the child needs, built before fork: after it only async-signal-safe calls are allowed.
struct ExecImage {
    std::string path;
    std::vector<std::string> argv_store;
    std::vector<std::string> env_store;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string cwd;
};

ExecImage exec_image(const PtyCommand& cmd, std::string path) {
    ExecImage img;
    img.path = std::move(path);
    img.argv_store.push_back(cmd.program);
    for (const auto& a : cmd.args) img.argv_store.push_back(a);
    for (const auto& [k, v] : cmd.env) img.env_store.push_back(k + "=" + v);
    for (auto& s : img.argv_store) img.argv.push_back(s.data());
    img.argv.push_back(nullptr);
    for (auto& s : img.env_store) img.envp.push_back(s.data());
    img.envp.push_back(nullptr);
    if (cmd.cwd) img.cwd = cmd.cwd->string();
    return img;
}

// The child's standard descriptors: one terminal for all three (which becomes the controlling terminal), or
// three pipe ends.
struct ChildIo {
    int fds[3] = {-1, -1, -1};
    bool terminal = false;
};

[[noreturn]] void run_child(const ExecImage& img, const ChildIo& io, int err_fd, pid_t parent) {
    ::setsid();
    if (io.terminal) ::ioctl(io.fds[0], TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(io.fds[fd], fd);
    reset_forked_child(parent);
    if (!img.cwd.empty()) [[maybe_unused]]
        auto r = ::chdir(img.cwd.c_str());
    exec_or_report(img.path.c_str(), img.argv.data(), img.envp.data(), err_fd);
}

// Forks and runs the command; the child's errno of a failed exec comes back through a close-on-exec pipe.
Result<pid_t> fork_exec(const PtyCommand& cmd, const ChildIo& io) {
    auto path = find_program(cmd.program, path_of(cmd.env));
    if (!path) return fail(os_error_text(ENOENT));
    auto img = exec_image(cmd, std::move(*path));
    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) return fail(last_os_error());
    UniqueFd err_read(errpipe[0]), err_write(errpipe[1]);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return fail(last_os_error());
    if (pid == 0) run_child(img, io, err_write.get(), parent);
    err_write.reset();
    const int child_errno = read_child_errno(err_read.get());
    if (child_errno != 0) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        return fail(os_error_text(child_errno));
    }
    return pid;
}

}  // namespace

Result<std::unique_ptr<PtyChild>> PtyMaster::spawn(const PtyCommand& cmd) {
    if (!slave_) return fail(os_error_text(EBADF));
    ChildIo io;
    io.terminal = true;
    for (int& fd : io.fds) fd = slave_.get();
    auto pid = fork_exec(cmd, io);
    if (!pid) return fail(pid.error());
    return std::make_unique<PtyChild>(*pid);
}

Result<PipedChild> spawn_piped(const PtyCommand& cmd) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return fail(last_os_error());
    UniqueFd in_r(in[0]), in_w(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(last_os_error());
    UniqueFd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return fail(last_os_error());
    UniqueFd err_r(err[0]), err_w(err[1]);
    ChildIo io;
    io.fds[0] = in_r.get();
    io.fds[1] = out_w.get();
    io.fds[2] = err_w.get();
    auto pid = fork_exec(cmd, io);
    if (!pid) return fail(pid.error());
    for (int fd : {in_w.get(), out_r.get(), err_r.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return PipedChild{std::make_unique<PtyChild>(*pid), std::move(in_w), std::move(out_r), std::move(err_r)};
}

void PtyMaster::release_child_side() { slave_.reset(); }

Result<std::unique_ptr<PtyWriter>> PtyMaster::take_writer() {
    int fd = ::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(last_os_error());
    return std::make_unique<PtyWriter>(UniqueFd(fd));
}

Result<std::unique_ptr<PtyReader>> PtyMaster::clone_reader() {
    int fd = ::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(last_os_error());
    return std::make_unique<PtyReader>(UniqueFd(fd), hangup_);
}

std::optional<std::string> find_program(std::string_view name, std::string_view path) {
    if (name.empty()) return std::nullopt;
    auto runnable = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        if (runnable(p)) return p;
        return std::nullopt;
    }
    std::size_t start = 0;
    for (;;) {
        auto end = path.find(':', start);
        auto dir = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string candidate = dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
        if (runnable(candidate)) return dir.empty() ? "./" + candidate : candidate;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

std::string default_shell() {
    if (const char* s = std::getenv("SHELL"); s && *s == '/' && ::access(s, X_OK) == 0) return s;
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_shell &&
        *found->pw_shell == '/' && ::access(found->pw_shell, X_OK) == 0)
        return found->pw_shell;
    return "/bin/sh";
}

std::optional<std::string> process_cwd(std::uint32_t pid) {
    char buf[PATH_MAX];
    auto link = fmt::format("/proc/{}/cwd", pid);
    auto n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace orv::platform
