#include "platform/daemon_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/fd_io.hpp"
#include "platform/child_start.hpp"

namespace orv::platform {
namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The one thread that forks daemons. A child's parent-death signal follows the thread that forked it, so the
// thread must live until the process ends; it waits for work the rest of the time.
class Launcher {
public:
    static Launcher& instance() {
        static Launcher* l = new Launcher();  // never destroyed: its thread runs until the process ends
        return *l;
    }
    // Runs `job` on the launcher thread and returns once it has run.
    void run(const std::function<void()>& job) {
        std::promise<void> done;
        auto ran = done.get_future();
        {
            std::lock_guard l(m_);
            jobs_.emplace_back([&job, &done] {
                job();
                done.set_value();
            });
        }
        cv_.notify_one();
        ran.wait();
    }

private:
    Launcher() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock l(m_);
                    cv_.wait(l, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

struct Image {
    std::vector<std::string> store;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

Image image_of(const DaemonSpec& spec) {
    Image img;
    img.store.push_back(spec.program.string());
    img.store.insert(img.store.end(), spec.args.begin(), spec.args.end());
    const auto argc = img.store.size();
    img.store.insert(img.store.end(), spec.env.begin(), spec.env.end());
    for (std::size_t i = 0; i < img.store.size(); ++i) (i < argc ? img.argv : img.envp).push_back(img.store[i].data());
    img.argv.push_back(nullptr);
    img.envp.push_back(nullptr);
    return img;
}

// Between fork and exec: only calls that are safe in a child of a threaded process.
[[noreturn]] void run_child(const Image& img, int in, int out, int err, int errpipe, pid_t parent) {
    ::setsid();
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    reset_forked_child(parent);
    exec_or_report(img.argv[0], img.argv.data(), img.envp.data(), errpipe);
}

// Kept out of line: inlined into its caller, GCC 12 warns falsely about the child handle's deletion.
[[gnu::noinline]] Status fork_daemon(const DaemonSpec& spec, std::unique_ptr<DaemonChild>& started) {
    auto img = image_of(spec);
    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_in || !null_out) return fail(last_os_error());
    const int out = spec.output_fd.value_or(null_out.get());
    const int err = spec.error_fd.value_or(null_out.get());
    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) return fail(last_os_error());
    UniqueFd err_read(errpipe[0]), err_write(errpipe[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return fail(last_os_error());
    if (pid == 0) run_child(img, null_in.get(), out, err, err_write.get(), parent);
    err_write.reset();
    const int child_errno = read_child_errno(err_read.get());
    UniqueFd pidfd(open_pidfd(pid));
    const int pidfd_errno = errno;
    // The handle reaps a child that failed to start.
    started.reset(new DaemonChild(pid, std::move(pidfd)));
    if (child_errno != 0) {
        started.reset();
        return fail(os_error_text(child_errno));
    }
    if (started->pidfd() < 0) {
        started.reset();
        return fail(os_error_text(pidfd_errno));
    }
    return {};
}

std::vector<std::string> cmdline_of(pid_t pid) {
    // A process that ends while it is read fails the read: it has no arguments then.
    const std::string all = read_whole_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

bool matches(const std::vector<std::string>& args, std::string_view program, std::string_view flag,
             std::string_view value) {
    if (args.empty() || std::filesystem::path(args[0]).filename() != program) return false;
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == flag && args[i + 1] == value) return true;
    return false;
}

}  // namespace

std::string DaemonExit::text() const {
    return signalled ? "signal: " + std::to_string(value) : "exit status: " + std::to_string(value);
}

DaemonChild::~DaemonChild() {
    if (exit_) return;
    (void)kill();
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) < 0 && errno == EINTR) {}
}

Status DaemonChild::kill() {
    if (exit_) return {};
    // Until it is reaped the child's pid, which is also its session's group id, stays ours.
    (void)::kill(-pid_, SIGKILL);
    if (pidfd_ ? send_signal(pidfd_.get(), SIGKILL) != 0 : ::kill(pid_, SIGKILL) != 0) {
        if (errno != ESRCH) return fail(last_os_error());
    }
    return {};
}

std::optional<DaemonExit> DaemonChild::try_reap() {
    if (exit_) return exit_;
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        exit_ = DaemonExit{true, 0};
        return exit_;
    }
    if (info.si_pid == 0) return std::nullopt;
    const bool by_signal = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    exit_ = DaemonExit{by_signal, info.si_status};
    return exit_;
}

Result<std::unique_ptr<DaemonChild>> launch_daemon(const DaemonSpec& spec) {
    std::unique_ptr<DaemonChild> child;
    Status started;
    Launcher::instance().run([&] { started = fork_daemon(spec, child); });
    if (!started) return fail(std::move(started.error()));
    return child;
}

std::vector<pid_t> kill_matching(std::string_view program_name, std::string_view flag, std::string_view value) {
    std::vector<pid_t> killed;
    DIR* proc = ::opendir("/proc");
    if (!proc) return killed;
    const uid_t me = ::getuid();
    const pid_t self = ::getpid();
    while (auto* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || pid <= 0 || pid == self) continue;
        struct stat st {};
        if (::stat(("/proc/" + std::string(e->d_name)).c_str(), &st) != 0 || st.st_uid != me) continue;
        if (!matches(cmdline_of(static_cast<pid_t>(pid)), program_name, flag, value)) continue;
        // Held by its pidfd, the process is looked at once more, so a pid taken over meanwhile is spared.
        UniqueFd fd(open_pidfd(static_cast<pid_t>(pid)));
        if (!fd || !matches(cmdline_of(static_cast<pid_t>(pid)), program_name, flag, value)) continue;
        if (send_signal(fd.get(), SIGKILL) == 0) killed.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return killed;
}

}  // namespace orv::platform
