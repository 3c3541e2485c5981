// Writes that must not end the program when the reading side has gone: SIGPIPE is held off the calling
// thread for a stretch of code, so such a write only fails with EPIPE. For system calls that take no
// MSG_NOSIGNAL, such as splice(2) into a socket.
#pragma once

#include <signal.h>

namespace orv::platform {

// Blocks SIGPIPE on this thread while it lives; a SIGPIPE raised meanwhile is taken away before the thread's
// signal mask is given back. It must end on the thread that made it (never across a coroutine's wait).
class SigpipeHold {
public:
    SigpipeHold();
    ~SigpipeHold();
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

private:
    sigset_t previous_{};
    bool was_blocked_ = false;
};

}  // namespace orv::platform
