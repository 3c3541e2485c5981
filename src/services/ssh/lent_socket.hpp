// A connected socket lent to libssh by its descriptor. Whether libssh closes such a descriptor when the session
// is freed depends on its version (0.10 leaves it open, having not opened it itself), so the connection closes
// it afterwards: only while the number still names the socket it lent, never a descriptor that another thread
// has opened since under the same number.
#pragma once

#include <sys/types.h>

namespace orv::sshc {

class LentSocket {
public:
    LentSocket() = default;
    // Takes over `fd` (a socket); -1 holds nothing.
    explicit LentSocket(int fd);
    ~LentSocket() { close(); }
    LentSocket(LentSocket&& other) noexcept;
    LentSocket& operator=(LentSocket&& other) noexcept;
    LentSocket(const LentSocket&) = delete;
    LentSocket& operator=(const LentSocket&) = delete;

    int fd() const { return fd_; }
    // Whether the descriptor still names the socket that was taken over.
    bool still_ours() const;
    // Shuts both directions down (blocking calls on it return), if still ours.
    void shutdown() const;
    // Closes the descriptor if still ours; either way holds nothing afterwards. True when it closed it.
    bool close();

private:
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace orv::sshc
