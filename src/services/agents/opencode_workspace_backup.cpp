// Workspace backup into a zip archive and restore from one.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "core/fd_io.hpp"
#include "filelog/log.hpp"
#include "ids/ids.hpp"
#include "services/agents/opencode_workspace_service.hpp"
#include "services/agents/opencode_workspace_staging.hpp"

namespace orv::opencode_workspace_service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::opencode_workspace_service";
constexpr std::uint64_t kZipSizeLimit = 4294967295ULL;
using Unit = WorkspaceResult<void>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;
using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

WorkspaceError io_errno(int err) { return WorkspaceError::io(os_error_text(err)); }
std::string archive_text(archive* a) {
    const char* t = archive_error_string(a);
    return t ? t : "unknown archive error";
}

// A file written beside the one it replaces and given that name only once it is whole, so that a kill part
// way leaves the earlier file as it was. It has no name while it is written (where the file system offers
// that; a hidden ".tmp" name otherwise, removed again when it is not put in place); it is linked under a
// hidden ".tmp" name just before the rename, so a kill between the two leaves that complete copy beside it.
class Replacement {
public:
    // For the entry `name` of the folder `dir` (any descriptor the *at calls take as a folder); `mode` for
    // the new file.
    static WorkspaceResult<Replacement> open(int dir, std::string name, mode_t mode) {
        Replacement r(dir, std::move(name));
        r.file_ = Fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
        if (r.file_.ok()) return r;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(io_errno(errno));
        for (int attempt = 0; attempt < 16; ++attempt) {
            auto temp = ".tmp" + ids::random_base36(6);
            r.file_ = Fd(::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (r.file_.ok()) {
                r.temp_ = std::move(temp);
                return r;
            }
            if (errno != EEXIST) return std::unexpected(io_errno(errno));
        }
        return std::unexpected(io_errno(EEXIST));
    }
    Replacement(Replacement&& o) noexcept
        : dir_(o.dir_), name_(std::move(o.name_)), file_(std::move(o.file_)), temp_(std::exchange(o.temp_, {})) {}
    Replacement& operator=(Replacement&&) = delete;
    ~Replacement() {
        if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
    }

    int fd() const { return file_.get(); }

    // Puts the file in place of the entry; with `durable`, flushed first and the folder after.
    Unit commit(bool durable) {
        if (durable && ::fsync(file_.get()) != 0) return std::unexpected(io_errno(errno));
        if (temp_.empty())
            if (auto named = give_temp_name(); !named) return named;
        if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) return std::unexpected(io_errno(errno));
        temp_.clear();
        if (durable) {
            Fd folder(::openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (folder.ok()) ::fsync(folder.get());
        }
        return {};
    }

private:
    Replacement(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}

    // Links the nameless file into the folder under a free hidden name, for the rename.
    Unit give_temp_name() {
        const auto self = "/proc/self/fd/" + std::to_string(file_.get());
        for (int attempt = 0; attempt < 16; ++attempt) {
            auto temp = ".tmp" + ids::random_base36(6);
            if (::linkat(AT_FDCWD, self.c_str(), dir_, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temp_ = std::move(temp);
                return {};
            }
            if (errno != EEXIST) return std::unexpected(io_errno(errno));
        }
        return std::unexpected(io_errno(EEXIST));
    }

    int dir_;
    std::string name_;
    Fd file_;
    std::string temp_;
};

// The mode a replacement takes: the replaced file's, else `fresh`. A folder or a link in the entry's place
// is refused as opening it for writing would be.
WorkspaceResult<mode_t> replacement_mode(int dir, const std::string& name, mode_t fresh) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return fresh;
        return std::unexpected(io_errno(errno));
    }
    if (S_ISDIR(st.st_mode)) return std::unexpected(io_errno(EISDIR));
    if (S_ISLNK(st.st_mode)) return std::unexpected(io_errno(ELOOP));
    return st.st_mode & 07777;
}

// The zip format's earliest time, 1980-01-01 00:00:00, in the local time the writer converts it with.
std::time_t zip_epoch() {
    std::tm t{};
    t.tm_year = 80;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

struct Walk {
    archive* zip;
    // The files never taken into the archive: the one being written and the backup it replaces.
    std::vector<std::pair<dev_t, ino_t>> skip;
    std::vector<char> buffer;
};

Unit add_entry(Walk& w, const std::string& name, bool dir, const std::vector<char>* data) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), 0755);
    archive_entry_set_mtime(e.get(), zip_epoch(), 0);
    archive_entry_set_size(e.get(), data ? static_cast<la_int64_t>(data->size()) : 0);
    if (archive_write_header(w.zip, e.get()) != ARCHIVE_OK)
        return std::unexpected(WorkspaceError::zip(archive_text(w.zip)));
    if (data && !data->empty()) {
        const char* p = data->data();
        std::size_t left = data->size();
        while (left > 0) {
            auto n = archive_write_data(w.zip, p, left);
            if (n <= 0) return std::unexpected(WorkspaceError::io(archive_text(w.zip)));
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    return {};
}

Unit read_whole(const fs::path& path, std::vector<char>& buf) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok()) return std::unexpected(io_errno(errno));
    buf.clear();
    char chunk[65536];
    for (;;) {
        auto n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_errno(errno));
        }
        if (n == 0) return {};
        buf.insert(buf.end(), chunk, chunk + n);
    }
}

std::string entry_name(const fs::path& root, const fs::path& p) {
    auto rel = p.lexically_relative(root).string();
    for (auto& c : rel)
        if (c == '\\') c = '/';
    return rel;
}

Unit zip_dir(const fs::path& root, const fs::path& dir, Walk& w) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(WorkspaceError::io(ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(WorkspaceError::io(ec.message()));
        const auto p = it->path();
        if (p.lexically_relative(root).empty())
            return std::unexpected(WorkspaceError{WorkspaceError::Kind::StripPrefix, p.string()});
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return std::unexpected(io_errno(errno));
        if (S_ISLNK(st.st_mode)) continue;
        // The archive being written is never part of itself, nor the one it replaces.
        if (std::find(w.skip.begin(), w.skip.end(), std::pair{st.st_dev, st.st_ino}) != w.skip.end()) continue;
        const auto name = entry_name(root, p);
        if (S_ISDIR(st.st_mode)) {
            if (auto ok = add_entry(w, name + "/", true, nullptr); !ok) return ok;
            if (auto ok = zip_dir(root, p, w); !ok) return ok;
            continue;
        }
        if (static_cast<std::uint64_t>(st.st_size) > kZipSizeLimit)
            return std::unexpected(WorkspaceError::io("Large file option has not been set"));
        if (auto ok = read_whole(p, w.buffer); !ok) return ok;
        if (auto ok = add_entry(w, name, false, &w.buffer); !ok) return ok;
    }
    return {};
}

}  // namespace

namespace {

// The file a backup replaces: the destination, or where it leads when it is a link.
fs::path backup_target(const fs::path& dest) {
    std::error_code ec;
    if (!fs::is_symlink(dest, ec)) return dest;
    auto resolved = fs::canonical(dest, ec);
    return ec ? dest : resolved;
}

}  // namespace

Unit backup(const fs::path& source, const fs::path& dest) {
    if (auto ok = check_workspace_dir(source); !ok) return ok;
    std::error_code ec;
    if (dest.has_parent_path() && !dest.parent_path().empty()) {
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return std::unexpected(WorkspaceError::io(ec.message()));
    }
    // The archive is written beside the destination and renamed over it when finished: a backup that fails
    // or is killed part way leaves an earlier backup as it was.
    const auto target = backup_target(dest);
    const auto folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return std::unexpected(io_errno(errno));
    const auto name = target.filename().string();
    auto mode = replacement_mode(dir.get(), name, 0600);
    if (!mode) return std::unexpected(mode.error());
    auto out = Replacement::open(dir.get(), name, *mode);
    if (!out) return std::unexpected(out.error());
    if (*mode != 0600 && ::fchmod(out->fd(), *mode) != 0) return std::unexpected(io_errno(errno));
    Walk w{nullptr, {}, {}};
    struct stat st {};
    if (::fstat(out->fd(), &st) == 0) w.skip.emplace_back(st.st_dev, st.st_ino);
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) w.skip.emplace_back(st.st_dev, st.st_ino);
    Writer zip(archive_write_new(), archive_write_free);
    if (!zip || archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
        archive_write_set_options(zip.get(), "zip:compression=deflate,zip:!zip64") != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(zip.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(zip.get(), out->fd()) != ARCHIVE_OK)
        return std::unexpected(WorkspaceError::zip(zip ? archive_text(zip.get()) : "could not create the zip writer"));
    w.zip = zip.get();
    w.buffer.reserve(65536);
    if (auto ok = zip_dir(source, source, w); !ok) return ok;
    if (archive_write_close(zip.get()) != ARCHIVE_OK)
        return std::unexpected(WorkspaceError::zip(archive_text(zip.get())));
    if (auto placed = out->commit(true); !placed) return placed;
    log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] backup src:{} dest:{} ok", source.string(), dest.string());
    return {};
}

// ---- restore ------------------------------------------------------------------------------------------

namespace {

std::vector<std::string> split_name(std::string_view name) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : name) {
        if (c == '/' || c == '\\') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// The name's components with "." dropped and ".." applied (the name was checked not to climb).
std::vector<std::string> resolved_parts(std::string_view name) {
    std::vector<std::string> out;
    for (auto& p : split_name(name)) {
        if (p.empty() || p == ".") continue;
        if (p == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(p);
    }
    return out;
}

int openat2_beneath(int root, const std::string& rel, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long r = ::syscall(SYS_openat2, root, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
        if (r >= 0 || errno != EINTR) return static_cast<int>(r);
    }
}

std::string join(const std::vector<std::string>& parts, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// Makes every folder of `parts[0..n)` beneath the root; each step opens the folder it goes into beneath it.
Unit make_dirs(int root, const std::vector<std::string>& parts, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        Fd parent(openat2_beneath(root, join(parts, i), O_PATH | O_DIRECTORY, 0));
        if (!parent.ok()) return std::unexpected(io_errno(errno));
        if (::mkdirat(parent.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(io_errno(errno));
    }
    return {};
}

// Unpacks one file entry beside the file it replaces (which keeps its mode) and renames it into place when
// whole: a restore killed part way leaves every earlier file as it was.
Unit write_entry(archive* zip, int root, const std::vector<std::string>& parts) {
    if (auto ok = make_dirs(root, parts, parts.size() - 1); !ok) return ok;
    Fd parent(openat2_beneath(root, join(parts, parts.size() - 1), O_PATH | O_DIRECTORY, 0));
    if (!parent.ok()) return std::unexpected(io_errno(errno));
    const auto& name = parts.back();
    constexpr mode_t kFresh = 0644;
    auto mode = replacement_mode(parent.get(), name, kFresh);
    if (!mode) return std::unexpected(mode.error());
    auto out = Replacement::open(parent.get(), name, kFresh);
    if (!out) return std::unexpected(out.error());
    if (*mode != kFresh && ::fchmod(out->fd(), *mode) != 0) return std::unexpected(io_errno(errno));
    char buf[16384];
    for (;;) {
        auto n = archive_read_data(zip, buf, sizeof buf);
        if (n < 0) return std::unexpected(WorkspaceError::io(archive_text(zip)));
        if (n == 0) return out->commit(false);
        if (auto written = write_all(out->fd(), std::string_view(buf, static_cast<std::size_t>(n))); !written)
            return std::unexpected(WorkspaceError::io(written.error()));
    }
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.empty()) return false;
    if (name.front() == '/' || name.front() == '\\') return false;
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    int depth = 0;
    for (const auto& p : split_name(name)) {
        if (p.empty() || p == ".") continue;
        if (p == "..") {
            if (--depth < 0) return false;
        } else {
            ++depth;
        }
    }
    return true;
}

namespace {

// Unpacks every safe entry of the archive beneath the folder `root`; stops at the first failure.
Unit unpack(archive* zip, int root, const fs::path& zip_path) {
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(zip, &e);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return std::unexpected(WorkspaceError::zip(archive_text(zip)));
        const char* raw = archive_entry_pathname_utf8(e);
        if (!raw) raw = archive_entry_pathname(e);
        std::string name = raw ? raw : "";
        if (!is_safe_entry_name(name)) {
            log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] restore skipping unsafe entry:{} zip:{}", name,
                    zip_path.string());
            continue;
        }
        auto parts = resolved_parts(name);
        bool dir = name.back() == '/' || name.back() == '\\' || archive_entry_filetype(e) == AE_IFDIR;
        if (parts.empty()) continue;
        if (dir) {
            if (auto ok = make_dirs(root, parts, parts.size()); !ok) return ok;
            continue;
        }
        if (auto ok = write_entry(zip, root, parts); !ok) return ok;
    }
}

}  // namespace

fs::path restore_journal_dir(const fs::path& data_dir) { return data_dir / "workspace-restores"; }

Unit restore(const fs::path& target, const fs::path& zip_path, const fs::path& journal_dir) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(WorkspaceError::io(ec.message()));
    Fd in_place(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!in_place.ok()) return std::unexpected(io_errno(errno));
    Fd zfd(::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!zfd.ok()) return std::unexpected(io_errno(errno));
    Reader zip(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(zip.get());
    if (archive_read_open_fd(zip.get(), zfd.get(), 65536) != ARCHIVE_OK)
        return std::unexpected(WorkspaceError::zip(archive_text(zip.get())));
    // The whole workspace is unpacked beside the target and swapped in when done, so that a kill leaves one
    // workspace or the other whole; a target that cannot be staged beside is unpacked in place, file by file.
    auto real = fs::canonical(target, ec);
    if (ec) return std::unexpected(WorkspaceError::io(ec.message()));
    auto stage = RestoreStage::begin(real, journal_dir);
    if (!stage) return std::unexpected(stage.error());
    if (!*stage)
        log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] restore unpacking in place target:{}", target.string());
    auto unpacked = unpack(zip.get(), *stage ? (*stage)->root() : in_place.get(), zip_path);
    // A restore that fails part way leaves what it unpacked so far, as one that unpacks in place does.
    if (*stage)
        if (auto swapped = (*stage)->swap_in(); !swapped && unpacked) return swapped;
    if (!unpacked) return unpacked;
    log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] restore zip:{} target:{} ok", zip_path.string(),
            target.string());
    return {};
}

}  // namespace orv::opencode_workspace_service
