// Writes that must not end the program when the reading side has gone: SIGPIPE is held off the calling
// thread for a stretch of code, so such a write only fails with EPIPE. For system calls that take no
// MSG_NOSIGNAL, such as splice(2) into a socket.
#pragma once

#include <signal.h>

#include <string_view>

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

// Writes all of `data` to `fd` (a blocking pipe or socket) unless its reader goes away first, which ends the
// writing quietly: no signal, no error.
void write_all_until_reader_leaves(int fd, std::string_view data);

}  // namespace orv::platform
