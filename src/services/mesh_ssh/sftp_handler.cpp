#include "services/mesh_ssh/sftp_handler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "filelog/log.hpp"

namespace orv::mesh_ssh {

using log::Level;
using namespace orv::sftp;

namespace {

constexpr std::uint32_t kOpenAppend = 0x04, kOpenExcl = 0x20;

void append(std::string& out, const std::vector<std::uint8_t>& packet) {
    out.append(reinterpret_cast<const char*>(packet.data()), packet.size());
}

void status(std::string& out, std::uint32_t id, std::uint32_t code) {
    append(out, Writer(kStatus).u32(id).u32(code).str(status_name(code)).str("en-US").finish());
}

Attrs metadata_set(const struct stat& st) {
    Attrs a;
    a.size = static_cast<std::uint64_t>(st.st_size);
    a.uid = 0;
    a.gid = 0;
    std::uint32_t type = S_ISDIR(st.st_mode) ? 0040000u : 0100000u;
    a.permissions = type | ((st.st_mode & S_IWUSR) ? 0777u : 0555u);
    a.atime = static_cast<std::uint32_t>(st.st_atime);
    a.mtime = static_cast<std::uint32_t>(st.st_mtime);
    return a;
}

Attrs default_set() {
    Attrs a;
    a.size = 0;
    a.uid = 0;
    a.gid = 0;
    a.permissions = 0040777u;
    a.atime = 0;
    a.mtime = 0;
    return a;
}

// A path with a NUL byte names no file: the system would act on the part before it.
bool usable_path(std::string_view path) { return path.find('\0') == std::string_view::npos; }

void attrs_reply(std::string& out, std::uint32_t id, const struct stat& st) {
    append(out, Writer(kAttrs).u32(id).attrs(metadata_set(st)).finish());
}

void one_name(std::string& out, std::uint32_t id, const std::string& name) {
    append(out, Writer(kName).u32(id).u32(1).str(name).str("").attrs(default_set()).finish());
}

// The open flags of an SFTP open, or EINVAL for a combination that cannot be opened.
std::optional<int> open_flags(std::uint32_t pflags) {
    bool read = pflags & kOpenRead, write = pflags & kOpenWrite, append = pflags & kOpenAppend;
    bool trunc = pflags & kOpenTruncate;
    bool create = (pflags & kOpenCreate) && !(pflags & kOpenExcl);
    bool create_new = (pflags & kOpenCreate) && (pflags & kOpenExcl);
    if (!read && !write) (create || create_new || trunc ? write : read) = true;
    if ((create || create_new || trunc) && !(write || append)) return std::nullopt;
    if (append && trunc && !create_new) return std::nullopt;
    bool writes = write || append;
    int flags = O_CLOEXEC | (read && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY);
    if (append) flags |= O_APPEND;
    if (trunc) flags |= O_TRUNC;
    if (create) flags |= O_CREAT;
    if (create_new) flags |= O_CREAT | O_EXCL;
    return flags;
}

void put_u32(char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> (24 - 8 * i));
}

// The answer to a READ of up to `want` bytes: DATA with what the file gives (read straight into the reply),
// EOF at its end, or the read's error.
void read_reply(int fd, std::uint32_t id, std::uint64_t offset, std::uint32_t want, std::string& out) {
    // length, type, request id, data length
    constexpr std::size_t kHead = 4 + 1 + 4 + 4;
    const std::size_t start = out.size();
    out.resize(start + kHead + want);
    char* data = out.data() + start + kHead;
    std::size_t got = 0;
    int err = 0;
    while (got < want) {
        auto n = ::pread(fd, data + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (err != 0 || got == 0) {
        out.resize(start);
        return status(out, id, err != 0 ? status_for_errno(err) : kEof);
    }
    out.resize(start + kHead + got);
    char* head = out.data() + start;
    put_u32(head, static_cast<std::uint32_t>(kHead - 4 + got));
    head[4] = static_cast<char>(kData);
    put_u32(head + 5, id);
    put_u32(head + 9, static_cast<std::uint32_t>(got));
}

}  // namespace

std::uint32_t status_for_errno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return kNoSuchFile;
        case EACCES:
        case EPERM:
            return kPermissionDenied;
        default:
            return kFailure;
    }
}

std::string long_name(const std::string& name, const Attrs& a) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string rwx(9, '-');
    if (a.permissions)
        for (int i = 0; i < 9; ++i)
            if (*a.permissions & (0400u >> i)) rwx[static_cast<std::size_t>(i)] = "rwx"[i % 3];
    char type = a.permissions && (*a.permissions & 0040000u) ? 'd' : '-';
    std::time_t t = a.mtime.value_or(0);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{}{} 0 {} {} {} {} {:02} {:04} {:02}:{:02} {}", type, rwx, a.uid.value_or(0), a.gid.value_or(0),
                       a.size.value_or(0), kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                       name);
}

MeshSftpHandler::MeshSftpHandler() {
    const char* home = std::getenv("HOME");
    root_ = home ? home : "/";
    log::at(Level::Info, kSftpTarget, "[MeshSFTP] new_handler root:{}", root_);
}

std::string MeshSftpHandler::resolve_path(const std::string& path) const {
    if (path.empty() || path == "." || path == "~") return root_;
    if (path.starts_with("~/")) return root_ + "/" + path.substr(2);
    if (path.starts_with("/")) return path;
    if (root_.empty()) return path;
    return root_.ends_with("/") ? root_ + path : root_ + "/" + path;
}

std::string MeshSftpHandler::next_handle_name(std::string_view prefix) {
    return std::string(prefix) + std::to_string(next_handle_++);
}

namespace {

// The bytes still missing from the packet that `partial` begins: the rest of its length field, else the rest
// of its body; none when its length is more than a packet may be.
std::optional<std::size_t> missing_bytes(std::string_view partial) {
    if (partial.size() < 4) return 4 - partial.size();
    std::uint32_t len = 0;
    Reader(partial.substr(0, 4)).u32(len);
    if (len > kMaxSftpPacket) return std::nullopt;
    return 4 + static_cast<std::size_t>(len) - partial.size();
}

}  // namespace

bool MeshSftpHandler::feed(std::string_view bytes, std::string& out) {
    // A packet begun in an earlier call is completed in `in_` with only the bytes it lacks; whole packets
    // after it are served straight from the bytes given, and only a packet still incomplete is kept.
    while (!in_.empty()) {
        auto need = missing_bytes(in_);
        if (!need) return false;
        if (*need == 0) {
            serve(std::string_view(in_).substr(4), out);
            in_.clear();
            break;
        }
        if (bytes.empty()) return true;
        auto take = std::min(*need, bytes.size());
        in_.append(bytes.data(), take);
        bytes.remove_prefix(take);
    }
    std::size_t at = 0;
    while (bytes.size() - at >= 4) {
        std::uint32_t len = 0;
        Reader(bytes.substr(at, 4)).u32(len);
        if (len > kMaxSftpPacket) return false;
        if (bytes.size() - at - 4 < len) break;
        serve(bytes.substr(at + 4, len), out);
        at += 4 + len;
    }
    in_.assign(bytes.substr(at));
    return true;
}

void MeshSftpHandler::serve(std::string_view packet, std::string& out) {
    Reader r(packet);
    std::uint8_t type = 0;
    if (!r.u8(type)) return status(out, 0, kBadMessage);
    if (type == kInit) {
        std::uint32_t version = 0;
        if (!r.u32(version)) return status(out, 0, kBadMessage);
        if (client_version_) return status(out, 0, kConnectionLost);
        client_version_ = version;
        log::at(Level::Info, kSftpTarget, "[MeshSFTP] init client_version:{}", version);
        return append(out, Writer(kVersion).u32(3).finish());
    }
    std::uint32_t id = 0;
    if (type == kVersion || (type >= kStatus && type != kExtended) || !r.u32(id)) return status(out, 0, kBadMessage);
    serve_request(type, id, r, out);
}

MeshSftpHandler::Handle* MeshSftpHandler::file_handle(const std::string& name) {
    auto it = handles_.find(name);
    if (it == handles_.end() || !it->second.file) return nullptr;
    return &it->second;
}

void MeshSftpHandler::serve_request(std::uint8_t type, std::uint32_t id, Reader& r, std::string& out) {
    switch (type) {
        case kOpen:
        case kClose:
        case kRead:
        case kWrite:
        case kFstat:
        case kReaddir:
            return serve_file_request(type, id, r, out);
        case kSetstat:
        case kFsetstat:
        case 20:  // SYMLINK
        case kExtended:
            return status(out, id, kOpUnsupported);
        default:
            return serve_path_request(type, id, r, out);
    }
}

void MeshSftpHandler::serve_file_request(std::uint8_t type, std::uint32_t id, Reader& r, std::string& out) {
    std::string name;
    if (!r.str(name)) return status(out, id, kBadMessage);
    if (type == kOpen) {
        std::uint32_t pflags = 0;
        Attrs ignored;
        if (!r.u32(pflags) || !r.attrs(ignored)) return status(out, id, kBadMessage);
        if (!usable_path(name)) return status(out, id, kFailure);
        auto path = resolve_path(name);
        auto flags = open_flags(pflags);
        int err = EINVAL;
        platform::UniqueFd fd;
        if (flags) {
            fd.reset(::open(path.c_str(), *flags, 0666));
            err = errno;
            struct stat st {};
            if (fd && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
                fd.reset();
                err = EISDIR;
            }
        }
        if (!fd) {
            log::at(Level::Warn, kSftpTarget, "[MeshSFTP] open path:{} pflags:OpenFlags({}) err:{}", path, pflags,
                    os_error_text(err));
            return status(out, id, status_for_errno(err));
        }
        auto handle = next_handle_name("f:");
        auto& entry = handles_[handle];
        entry.file = std::move(fd);
        entry.appending = (*flags & O_APPEND) != 0;
        return append(out, Writer(kHandle).u32(id).str(handle).finish());
    }
    if (type == kClose) {
        // The close's own error (a file system that reports a failed write only now) reaches the peer.
        auto it = handles_.find(name);
        int fd = it != handles_.end() && it->second.file ? it->second.file.release() : -1;
        if (it != handles_.end()) handles_.erase(it);
        if (fd >= 0 && ::close(fd) != 0) return status(out, id, status_for_errno(errno));
        return status(out, id, kOk);
    }
    if (type == kReaddir) {
        auto it = handles_.find(name);
        if (it == handles_.end() || !it->second.dir) return status(out, id, kFailure);
        auto& d = *it->second.dir;
        if (d.cursor >= d.entries.size()) return status(out, id, kEof);
        auto end = std::min(d.entries.size(), d.cursor + 100);
        Writer w(kName);
        w.u32(id).u32(static_cast<std::uint32_t>(end - d.cursor));
        for (; d.cursor < end; ++d.cursor) {
            const auto& e = d.entries[d.cursor];
            w.str(e.filename).str(e.longname).attrs(e.attrs);
        }
        return append(out, w.finish());
    }
    auto* h = file_handle(name);
    if (!h) return status(out, id, kFailure);
    int fd = h->file.get();
    if (type == kFstat) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return status(out, id, status_for_errno(errno));
        return attrs_reply(out, id, st);
    }
    std::uint64_t offset = 0;
    if (!r.u64(offset)) return status(out, id, kBadMessage);
    if (type == kRead) {
        std::uint32_t len = 0;
        if (!r.u32(len)) return status(out, id, kBadMessage);
        return read_reply(fd, id, offset, std::min(len, kMaxSftpRead), out);
    }
    // WRITE: written through before the answer, so that a full disk is reported to this request.
    std::string_view data;
    if (!r.str(data)) return status(out, id, kBadMessage);
    bool appending = h->appending;
    std::size_t done = 0;
    while (done < data.size()) {
        auto n = appending ? ::write(fd, data.data() + done, data.size() - done)
                           : ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return status(out, id, status_for_errno(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    status(out, id, kOk);
}

void MeshSftpHandler::serve_path_request(std::uint8_t type, std::uint32_t id, Reader& r, std::string& out) {
    std::string name;
    if (!r.str(name)) return status(out, id, kBadMessage);
    if (!usable_path(name)) return status(out, id, kFailure);
    auto path = resolve_path(name);
    auto result = [&](int rc) { status(out, id, rc == 0 ? kOk : status_for_errno(errno)); };
    switch (type) {
        case kLstat:
        case kStat: {
            struct stat st {};
            int rc = type == kStat ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
            if (rc != 0) return status(out, id, status_for_errno(errno));
            return attrs_reply(out, id, st);
        }
        case kOpendir: {
            DIR* d = ::opendir(path.c_str());
            if (!d) {
                log::at(Level::Warn, kSftpTarget, "[MeshSFTP] opendir path:{} err:{}", path, last_os_error());
                return status(out, id, status_for_errno(errno));
            }
            auto listing = std::make_unique<Dir>();
            errno = 0;
            while (auto* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                NameEntry entry;
                entry.filename = n;
                struct stat st {};
                if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.attrs = metadata_set(st);
                entry.longname = long_name(n, entry.attrs);
                listing->entries.push_back(std::move(entry));
                errno = 0;
            }
            int err = errno;
            ::closedir(d);
            if (err != 0) {
                log::at(Level::Warn, kSftpTarget, "[MeshSFTP] opendir next_entry path:{} err:{}", path,
                        os_error_text(err));
                return status(out, id, status_for_errno(err));
            }
            auto handle = next_handle_name("d:");
            handles_[handle].dir = std::move(listing);
            return append(out, Writer(kHandle).u32(id).str(handle).finish());
        }
        case kRemove:
            return result(::unlink(path.c_str()));
        case kMkdir: {
            Attrs ignored;
            r.attrs(ignored);
            return result(::mkdir(path.c_str(), 0777));
        }
        case kRmdir:
            return result(::rmdir(path.c_str()));
        case kRealpath: {
            char buf[PATH_MAX];
            const char* real = ::realpath(path.c_str(), buf);
            return one_name(out, id, real ? std::string(real) : path);
        }
        case kRename: {
            std::string to;
            if (!r.str(to)) return status(out, id, kBadMessage);
            if (!usable_path(to)) return status(out, id, kFailure);
            return result(::rename(path.c_str(), resolve_path(to).c_str()));
        }
        case 19: {  // READLINK
            char buf[PATH_MAX];
            auto n = ::readlink(path.c_str(), buf, sizeof buf);
            if (n < 0) return status(out, id, status_for_errno(errno));
            return one_name(out, id, std::string(buf, static_cast<std::size_t>(n)));
        }
        default:
            return status(out, id, kOpUnsupported);
    }
}

}  // namespace orv::mesh_ssh
