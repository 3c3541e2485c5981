/*
 * Lets a write to a closed pipe or socket fail instead of ending the process: a scoped guard
 * blocks SIGPIPE on the current thread, and the write loop runs under it until the data is out or
 * a write fails.
 */
#include "platform/sigpipe.hpp"

#include <pthread.h>

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace orv::platform {

namespace {
sigset_t only_sigpipe() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    return s;
}
}  // namespace

SigpipeHold::SigpipeHold() {
    const sigset_t pipe = only_sigpipe();
    ::pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
    was_blocked_ = sigismember(&previous_, SIGPIPE) == 1;
}

SigpipeHold::~SigpipeHold() {
    // If SIGPIPE was blocked before, the mask needs no change and a pending signal is left to the
    // caller.
    if (was_blocked_) return;
    const sigset_t pipe = only_sigpipe();
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        // A zero timeout takes the pending signal without waiting.
        const timespec now{};
        (void)::sigtimedwait(&pipe, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void write_all_until_reader_leaves(int fd, std::string_view data) {
    const SigpipeHold hold;
    while (!data.empty()) {
        auto n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace orv::platform
