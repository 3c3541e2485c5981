/*
 * Covers both ends of a fork and exec handshake over a pipe: the child resets its signal state and
 * tries the exec, and the parent waits on the pipe for the verdict. Descriptors are marked
 * close-on-exec rather than closed because the pipe must stay usable if the exec fails.
 */
#include "platform/child_start.hpp"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

namespace orv::platform {

void reset_forked_child(pid_t parent) noexcept {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the signal was armed.
    if (::getppid() != parent) ::_exit(1);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

void exec_or_report(const char* path, char* const argv[], char* const envp[], int err_fd) noexcept {
    ::execve(path, argv, envp);
    // Saved first, since the write may change errno.
    int e = errno;
    [[maybe_unused]] auto n = ::write(err_fd, &e, sizeof e);
    ::_exit(127);
}

int read_child_errno(int read_fd) noexcept {
    int child_errno = 0;
    for (;;) {
        auto n = ::read(read_fd, &child_errno, sizeof child_errno);
        if (n < 0 && errno == EINTR) continue;
        // End of file gives n == 0, which means the exec went through.
        if (n != static_cast<ssize_t>(sizeof child_errno)) child_errno = 0;
        return child_errno;
    }
}

}  // namespace orv::platform
