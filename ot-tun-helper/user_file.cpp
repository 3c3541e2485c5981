#include "user_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace ottun {

std::optional<uid_t> invoking_user() {
    const char* text = std::getenv("PKEXEC_UID");
    if (!text || ::geteuid() != 0) return std::nullopt;
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
    if (ec != std::errc() || *end != '\0') return std::nullopt;
    return static_cast<uid_t>(value);
}

namespace {

// Runs the open with the invoking user's file-system identity on this thread, so that the path is resolved
// and the file created with that user's rights.
int open_as(std::optional<uid_t> user, const std::string& path) {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    if (!user) return ::open(path.c_str(), flags, 0600);
    gid_t gid = 0;
    if (passwd* pw = ::getpwuid(*user)) gid = pw->pw_gid;
    ::setfsgid(gid);
    ::setfsuid(*user);
    int fd = ::open(path.c_str(), flags, 0600);
    int err = errno;
    ::setfsuid(0);
    ::setfsgid(0);
    errno = err;
    return fd;
}

}  // namespace

Result<int> open_user_file(const std::string& path) {
    auto user = invoking_user();
    int fd = open_as(user, path);
    if (fd < 0) return fail(errno_text(errno));
    struct stat st {};
    std::string refusal;
    if (::fstat(fd, &st) != 0)
        refusal = errno_text(errno);
    else if (!S_ISREG(st.st_mode))
        refusal = "not a regular file";
    else if (user && st.st_uid != *user)
        refusal = "not a file of the invoking user";
    else if (::ftruncate(fd, 0) != 0)
        refusal = errno_text(errno);
    if (!refusal.empty()) {
        ::close(fd);
        return fail(refusal);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Status write_user_file(const std::string& path, const std::string& text) {
    auto fd = open_user_file(path);
    if (!fd) return fail(fd.error());
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(*fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::close(*fd);
            return fail(errno_text(err));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(*fd) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace ottun
