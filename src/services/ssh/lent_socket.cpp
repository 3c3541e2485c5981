#include "services/ssh/lent_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace orv::sshc {

LentSocket::LentSocket(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
}

LentSocket::LentSocket(LentSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_) {}

LentSocket& LentSocket::operator=(LentSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        dev_ = other.dev_;
        ino_ = other.ino_;
    }
    return *this;
}

bool LentSocket::still_ours() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void LentSocket::shutdown() const {
    if (still_ours()) ::shutdown(fd_, SHUT_RDWR);
}

bool LentSocket::close() {
    const bool ours = still_ours();
    if (ours) ::close(fd_);
    fd_ = -1;
    return ours;
}

}  // namespace orv::sshc
