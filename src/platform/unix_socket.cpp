/*
 * Connects to local stream sockets and locates the folder where this user's sockets live. The
 * connect result sorts failures by what a caller can do about them: nobody listening, queue full,
 * or a real error with its code. private_runtime_dir() creates the folder that runtime_dir_path()
 * names and then checks what stands there, since it may have existed before.
 */
#include "platform/unix_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orv::platform {

UnixConnect connect_unix(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto& text = path.native();
    // The path must fit together with its closing NUL: in Linux's 108-byte sun_path, 107
    // characters pass and 108 are refused.
    if (text.size() >= sizeof addr.sun_path) return UnixFailed{ENAMETOOLONG};
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return UnixFailed{errno};
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return UnixConnected{std::move(fd)};
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR || e == ECONNREFUSED) return UnixMissing{e};
    if (e == EAGAIN) return UnixBusy{};
    return UnixFailed{e};
}

std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return cred.uid;
}

std::filesystem::path runtime_dir_path() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    return xdg && *xdg && xdg[0] == '/'
               ? std::filesystem::path(xdg) / "orvantix-terminal"
               : std::filesystem::path("/tmp") / ("orvantix-terminal-" + std::to_string(::getuid()));
}

Result<std::filesystem::path> private_runtime_dir() {
    const auto dir = runtime_dir_path();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    struct stat st {};
    // lstat looks at a symbolic link itself, not its target, so a link fails the folder test
    // below.
    if (::lstat(dir.c_str(), &st) != 0) return fail(os_error_text(errno));
    // One permission bit for group or others is enough to refuse: 0750 & 077 leaves 050.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail("runtime folder " + dir.string() + " is not private");
    return dir;
}

}  // namespace orv::platform
