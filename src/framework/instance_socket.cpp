#include "framework/instance_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/json.hpp"

namespace orv::framework {

namespace {

constexpr std::uint32_t kMaxMessage = 1 << 20;
constexpr char kAck = 'k';

Result<sockaddr_un> socket_address(const std::filesystem::path& dir) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto p = (dir / "instance.sock").string();
    if (p.size() >= sizeof addr.sun_path) return fail("instance socket path too long: " + p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

void set_timeouts(int fd) {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Status same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return fail("peer credentials: " + last_os_error());
    if (cred.uid != ::getuid()) return fail("refused a peer of uid " + std::to_string(cred.uid));
    return {};
}

bool read_exact(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        auto r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool write_exact(int fd, const void* buf, std::size_t n) {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        auto w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

std::filesystem::path instance_dir(const std::filesystem::path& data_dir) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return std::filesystem::path(runtime) / "orvantix-terminal";
    return data_dir / "run";
}

Status ensure_private_instance_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("instance dir: " + last_os_error());
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail("instance dir: " + last_os_error());
    if (!S_ISDIR(st.st_mode)) return fail("instance dir is not a directory: " + dir.string());
    if (st.st_uid != ::getuid()) return fail("instance dir belongs to another user: " + dir.string());
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail("instance dir: " + last_os_error());
    return {};
}

InstanceServer::~InstanceServer() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<InstanceClaim> InstanceClaim::claim(const std::filesystem::path& dir) {
    auto ok = ensure_private_instance_dir(dir);
    if (!ok) return fail(ok.error());
    auto lock_path = dir / "instance.lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return fail("instance lock: " + last_os_error());
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(lock);
        if (err == EWOULDBLOCK) return InstanceClaim{};
        return fail("instance lock: " + os_error_text(err));
    }
    auto addr = socket_address(dir);
    if (!addr) {
        ::close(lock);
        return fail(addr.error());
    }
    ::unlink(addr->sun_path);  // left by a run that ended without clean-up; the lock proves nobody uses it
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 8) != 0) {
        auto err = last_os_error();
        if (fd >= 0) ::close(fd);
        ::close(lock);
        return fail("instance socket: " + err);
    }
    ::chmod(addr->sun_path, 0600);
    InstanceClaim c;
    c.server.reset(new InstanceServer(lock, fd));
    return c;
}

Result<SecondStart> InstanceServer::accept_one() {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return fail("accept: " + last_os_error());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{c};
    auto peer = same_user(c);
    if (!peer) return fail(peer.error());
    set_timeouts(c);
    std::uint32_t len_be = 0;
    if (!read_exact(c, &len_be, sizeof len_be)) return fail("second start: short read");
    auto len = ntohl(len_be);
    if (len == 0 || len > kMaxMessage) return fail("second start: bad length");
    std::string body(len, '\0');
    if (!read_exact(c, body.data(), len)) return fail("second start: short read");
    auto v = json::parse_strict(body);
    if (!v || !v->is_object() || !v->contains("argv") || !(*v)["argv"].is_array())
        return fail("second start: malformed message");
    SecondStart s;
    for (const auto& a : (*v)["argv"]) {
        if (!a.is_string()) return fail("second start: malformed message");
        s.argv.push_back(a.get<std::string>());
    }
    if (v->contains("cwd") && (*v)["cwd"].is_string()) s.cwd = (*v)["cwd"].get<std::string>();
    write_exact(c, &kAck, 1);
    return s;
}

Status send_to_primary(const std::filesystem::path& dir, const SecondStart& start) {
    auto addr = socket_address(dir);
    if (!addr) return fail(addr.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("instance socket: " + last_os_error());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0)
        return fail("connect to the running instance: " + last_os_error());
    auto peer = same_user(fd);
    if (!peer) return fail(peer.error());
    set_timeouts(fd);
    auto body = json::compact(json::Value{{"argv", start.argv}, {"cwd", start.cwd}});
    std::uint32_t len_be = htonl(static_cast<std::uint32_t>(body.size()));
    if (!write_exact(fd, &len_be, sizeof len_be) || !write_exact(fd, body.data(), body.size()))
        return fail("send to the running instance: " + last_os_error());
    char ack = 0;
    if (!read_exact(fd, &ack, 1) || ack != kAck) return fail("the running instance did not acknowledge");
    return {};
}

}  // namespace orv::framework
