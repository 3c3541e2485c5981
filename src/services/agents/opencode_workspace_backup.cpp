// Workspace backup into a zip archive and restore from one.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/fd_io.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "ids/ids.hpp"
#include "services/agents/opencode_workspace_service.hpp"
#include "services/agents/opencode_workspace_staging.hpp"
#include "services/agents/opencode_workspace_writers.hpp"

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

// A file larger than an entry without the zip format's large-file extension holds: its path and that limit.
WorkspaceError oversized(const fs::path& path, const struct stat& st) {
    return WorkspaceError::io(
        fmt::format("{}: the file holds {} bytes, more than the {} bytes (4 GiB) a file in a backup can hold",
                    path.string(), st.st_size, kZipSizeLimit));
}

struct Walk {
    archive* zip;
    // The files never taken into the archive: the one being written and the backup it replaces.
    std::vector<std::pair<dev_t, ino_t>> skip;
    // The one read buffer every file passes through, a piece at a time.
    std::vector<char> buffer;
    BackupReport report;
    // The files that ended before the size their entry's local header gives: where each header begins in the
    // archive, and the bytes stored.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> cut_short;
};

bool skipped(const Walk& w, const struct stat& st) {
    return std::find(w.skip.begin(), w.skip.end(), std::pair{st.st_dev, st.st_ino}) != w.skip.end();
}

// An error about one entry of the workspace: its path and the system's text.
WorkspaceError at_path(int err, const fs::path& path) {
    return WorkspaceError::io(path.string() + ": " + os_error_text(err));
}

// What an entry that the archive cannot hold as a file is, as the answer and the log name it.
std::string_view kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "named pipe";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISDIR(mode)) return "folder";
    return "special file";
}

// Leaves out an entry that is neither a regular file nor a folder, naming it; it was never opened for reading.
void leave_out(Walk& w, const fs::path& path, const std::string& name, mode_t mode) {
    const auto kind = kind_of(mode);
    log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] backup skipping {}:{}", kind, path.string());
    w.report.skipped.push_back({utf8::decode_lossy(name), std::string(kind)});
}

void note_size_change(Walk& w, const fs::path& path, const std::string& name, std::uint64_t opened,
                      std::uint64_t stored, std::uint64_t now) {
    log::at(log::Level::Warn, kTarget,
            "[OpencodeWorkspace] backup file size changed while read:{} opened:{} stored:{} now:{}", path.string(),
            opened, stored, now);
    w.report.size_changed.push_back(utf8::decode_lossy(name));
}

Unit add_entry(Walk& w, const std::string& name, bool dir, std::uint64_t size) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), 0755);
    archive_entry_set_mtime(e.get(), zip_epoch(), 0);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    // A refused entry is named.
    if (archive_write_header(w.zip, e.get()) != ARCHIVE_OK)
        return std::unexpected(WorkspaceError::zip(name + ": " + archive_text(w.zip)));
    return {};
}

Unit write_piece(Walk& w, const char* p, std::size_t left) {
    while (left > 0) {
        auto n = archive_write_data(w.zip, p, left);
        if (n <= 0) return std::unexpected(WorkspaceError::io(archive_text(w.zip)));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// Opens a file the listing gave as a regular one, for reading: never a blocking open, and never through a
// link, so a named pipe, a socket or a device put in its place meanwhile is seen on the open descriptor (or
// in the open's failure) and left out like the listing's own. No descriptor when it was left out.
WorkspaceResult<Fd> open_regular(Walk& w, const fs::path& path, const std::string& name, struct stat& st) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.ok()) {
        const int err = errno;
        // A socket refuses the open (ENXIO), a link the no-follow (ELOOP): what it is now tells.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (!S_ISLNK(st.st_mode)) leave_out(w, path, name, st.st_mode);
            return Fd();
        }
        return std::unexpected(at_path(err, path));
    }
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(at_path(errno, path));
    if (!S_ISREG(st.st_mode)) {
        leave_out(w, path, name, st.st_mode);
        return Fd();
    }
    return fd;
}

// Streams one file into a new entry through the read buffer: the writer deflates each piece as it comes and
// puts the checksum and sizes in a descriptor after the data, so memory stays the same whatever the file's
// size. The entry takes what is read of the file, no further than the size it had when it was opened: a file
// that grows meanwhile is cut there, one that shrinks holds what was read before its end, and either is named
// in the report.
Unit add_file(Walk& w, const fs::path& path, const std::string& name) {
    struct stat st {};
    auto fd = open_regular(w, path, name, st);
    if (!fd) return std::unexpected(fd.error());
    if (!fd->ok()) return {};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kZipSizeLimit) return std::unexpected(oversized(path, st));
    // Where the entry's local header begins: what the writer has handed on once the entry before is finished
    // (its last data and descriptor).
    if (archive_write_finish_entry(w.zip) != ARCHIVE_OK)
        return std::unexpected(WorkspaceError::zip(archive_text(w.zip)));
    const auto header_at = static_cast<std::uint64_t>(archive_filter_bytes(w.zip, 0));
    if (auto ok = add_entry(w, name, false, size); !ok) return ok;
    std::uint64_t left = size;
    while (left > 0) {
        auto n = ::read(fd->get(), w.buffer.data(), std::min<std::uint64_t>(left, w.buffer.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(at_path(errno, path));
        }
        if (n == 0) break;
        if (auto ok = write_piece(w, w.buffer.data(), static_cast<std::size_t>(n)); !ok) return ok;
        left -= static_cast<std::uint64_t>(n);
    }
    struct stat after {};
    if (::fstat(fd->get(), &after) != 0) return std::unexpected(at_path(errno, path));
    if (left > 0) w.cut_short.emplace_back(header_at, size - left);
    if (left > 0 || after.st_size != st.st_size)
        note_size_change(w, path, name, size, size - left, static_cast<std::uint64_t>(after.st_size));
    return {};
}

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }

Unit write_at(int fd, std::uint64_t at, std::uint64_t value, std::size_t width) {
    unsigned char bytes[8];
    for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    if (::pwrite(fd, bytes, width, static_cast<off_t>(at)) != static_cast<ssize_t>(width))
        return std::unexpected(io_errno(errno));
    return {};
}

// Gives a finished archive's local header at `at` the size of what its entry stores, where the file ended
// before the size it had at its open: the writer put that size in the header before the data, while the
// descriptor after the data and the central directory hold what was written. A Zip64 header keeps the size
// in its extra field.
Unit mend_local_size(int fd, std::uint64_t at, std::uint64_t stored) {
    unsigned char head[30];
    if (::pread(fd, head, sizeof head, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof head) ||
        le32(head) != 0x04034b50)
        return std::unexpected(WorkspaceError::zip("no local header where an entry began"));
    if (le32(head + 22) != 0xffffffffU) return write_at(fd, at + 22, stored, 4);
    const std::uint64_t extra_at = at + sizeof head + le16(head + 26);
    std::vector<unsigned char> extra(le16(head + 28));
    if (::pread(fd, extra.data(), extra.size(), static_cast<off_t>(extra_at)) != static_cast<ssize_t>(extra.size()))
        return std::unexpected(io_errno(errno));
    for (std::size_t i = 0; i + 4 <= extra.size(); i += 4 + le16(&extra[i + 2]))
        if (le16(&extra[i]) == 0x0001 && le16(&extra[i + 2]) >= 8) return write_at(fd, extra_at + i + 4, stored, 8);
    return std::unexpected(WorkspaceError::zip("a Zip64 local header without its sizes"));
}

std::string entry_name(const fs::path& root, const fs::path& p) {
    auto rel = p.lexically_relative(root).string();
    for (auto& c : rel)
        if (c == '\\') c = '/';
    return rel;
}

// Each entry of a folder in listing order, with its status; links (never followed) and the skipped files
// (the archive being written is never part of itself, nor the one it replaces) left out.
template <typename Visit>
Unit each_entry(const fs::path& dir, const Walk& w, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(at_path(ec.value(), dir));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(at_path(ec.value(), dir));
        const auto p = it->path();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return std::unexpected(at_path(errno, p));
        if (S_ISLNK(st.st_mode) || skipped(w, st)) continue;
        if (auto ok = visit(p, st); !ok) return ok;
    }
    return {};
}

// Before anything is written: a file too large for an entry refuses the backup.
Unit refuse_oversized(const fs::path& dir, const Walk& w) {
    return each_entry(dir, w, [&](const fs::path& p, const struct stat& st) -> Unit {
        if (S_ISDIR(st.st_mode)) return refuse_oversized(p, w);
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kZipSizeLimit)
            return std::unexpected(oversized(p, st));
        return {};
    });
}

Unit zip_dir(const fs::path& root, const fs::path& dir, Walk& w) {
    return each_entry(dir, w, [&](const fs::path& p, const struct stat& st) -> Unit {
        if (p.lexically_relative(root).empty())
            return std::unexpected(WorkspaceError{WorkspaceError::Kind::StripPrefix, p.string()});
        const auto name = entry_name(root, p);
        if (S_ISREG(st.st_mode)) return add_file(w, p, name);
        if (!S_ISDIR(st.st_mode)) {
            // Pipes, sockets and devices are never opened: an open of a pipe would wait for a writer.
            leave_out(w, p, name, st.st_mode);
            return {};
        }
        if (auto ok = add_entry(w, name + "/", true, 0); !ok) return ok;
        return zip_dir(root, p, w);
    });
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

WorkspaceResult<BackupReport> backup(const fs::path& source, const fs::path& dest) {
    if (auto ok = check_workspace_dir(source); !ok) return std::unexpected(ok.error());
    // The backup it replaces is never part of it.
    const auto target = backup_target(dest);
    Walk w{nullptr, {}, std::vector<char>(65536), {}};
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) w.skip.emplace_back(st.st_dev, st.st_ino);
    if (auto ok = refuse_oversized(source, w); !ok) return std::unexpected(ok.error());
    std::error_code ec;
    if (dest.has_parent_path() && !dest.parent_path().empty()) {
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return std::unexpected(at_path(ec.value(), dest.parent_path()));
    }
    // The archive is written beside the destination and renamed over it when finished: a backup that fails
    // or is killed part way leaves an earlier backup as it was.
    const auto folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return std::unexpected(at_path(errno, folder));
    const auto name = target.filename().string();
    // A failure of the archive's own file names it.
    auto about_dest = [&](const WorkspaceError& e) {
        return WorkspaceError{e.kind, target.string() + ": " + e.detail};
    };
    auto mode = replacement_mode(dir.get(), name, 0600);
    if (!mode) return std::unexpected(about_dest(mode.error()));
    auto out = Replacement::open(dir.get(), name, *mode);
    if (!out) return std::unexpected(about_dest(out.error()));
    if (*mode != 0600 && ::fchmod(out->fd(), *mode) != 0) return std::unexpected(at_path(errno, target));
    if (::fstat(out->fd(), &st) == 0) w.skip.emplace_back(st.st_dev, st.st_ino);
    Writer zip(archive_write_new(), archive_write_free);
    if (!zip || archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
        archive_write_set_options(zip.get(), "zip:compression=deflate") != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(zip.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(zip.get(), out->fd()) != ARCHIVE_OK)
        return std::unexpected(WorkspaceError::zip(zip ? archive_text(zip.get()) : "could not create the zip writer"));
    w.zip = zip.get();
    if (auto ok = zip_dir(source, source, w); !ok) return std::unexpected(ok.error());
    if (archive_write_close(zip.get()) != ARCHIVE_OK)
        return std::unexpected(WorkspaceError::zip(archive_text(zip.get())));
    for (const auto& [at, stored] : w.cut_short)
        if (auto mended = mend_local_size(out->fd(), at, stored); !mended)
            return std::unexpected(about_dest(mended.error()));
    if (auto placed = out->commit(true); !placed) return std::unexpected(about_dest(placed.error()));
    log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] backup src:{} dest:{} ok", source.string(), dest.string());
    return std::move(w.report);
}

// ---- restore ------------------------------------------------------------------------------------------

namespace {

// An archive is refused before anything is written when its files would not leave this much free on the
// target's file system. How far the archive's own bytes expand is no measure: the program's own backup of a
// preallocated disk image or database is a few hundred KiB for hundreds of MiB of zeros. The sizes the
// archive declares are what is checked, and each entry is cut at its declared size.
constexpr std::uint64_t kSpareBytes = 8ULL << 20;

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
RelPath resolved_parts(std::string_view name) {
    RelPath out;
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

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Gathers the archive's entries into a plan; a name the archive gives both as a file and as a folder is
// refused, as the file system would refuse it. Only the folders are kept in a look-up: a file that a later
// entry makes a folder of, and a file that a later entry gives again, are found once all are read.
class PlanBuilder {
public:
    Unit folder(const RelPath& parts, const std::string& name, std::size_t entry) {
        folders_of(parts, parts.size(), name, entry);
        return {};
    }

    Unit file(const RelPath& parts, const std::string& name, std::size_t entry, archive_entry* e) {
        folders_of(parts, parts.size() - 1, name, entry);
        if (folders_.contains(joined(parts))) return refused(entry, entry_error(EISDIR, name));
        RestorePlan::File f;
        f.parts = parts;
        f.entry = entry;
        f.name = name;
        f.sized = archive_entry_size_is_set(e) != 0 && archive_entry_size(e) >= 0;
        f.size = f.sized ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
        plan_.files.push_back(std::move(f));
        return {};
    }

    // An error at the entry `entry`, unless an earlier entry already made a folder of a file.
    std::unexpected<WorkspaceError> refused(std::size_t entry, WorkspaceError error) const {
        if (auto clash = first_clash(); clash && clash->first < entry)
            return std::unexpected(entry_error(ENOTDIR, clash->second));
        return std::unexpected(std::move(error));
    }

    WorkspaceResult<RestorePlan> take() {
        if (auto clash = first_clash()) return std::unexpected(entry_error(ENOTDIR, clash->second));
        keep_last_of_each_name();
        plan_.files.shrink_to_fit();
        return std::move(plan_);
    }

private:
    struct Seen {
        std::size_t entry;  // the entry that first needed the folder
        std::string name;   // that entry's name
    };

    void folders_of(const RelPath& parts, std::size_t n, const std::string& name, std::size_t entry) {
        for (std::size_t i = 1; i <= n; ++i)
            if (folders_.try_emplace(joined(parts, i), Seen{entry, name}).second)
                plan_.folders.emplace_back(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // The first entry that needs a folder where an earlier entry put a file, and its name.
    std::optional<std::pair<std::size_t, std::string>> first_clash() const {
        const Seen* first = nullptr;
        for (const auto& f : plan_.files) {
            auto at = folders_.find(joined(f.parts));
            if (at != folders_.end() && (!first || at->second.entry < first->entry)) first = &at->second;
        }
        if (!first) return std::nullopt;
        return std::pair{first->entry, first->name};
    }

    // A name given to several files takes the last one's bytes, in the place of the first.
    void keep_last_of_each_name() {
        auto& files = plan_.files;
        std::vector<std::size_t> order(files.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return files[a].parts < files[b].parts; });
        std::vector<bool> dropped(files.size());
        for (std::size_t i = 0; i < order.size();) {
            std::size_t j = i + 1;
            while (j < order.size() && files[order[j]].parts == files[order[i]].parts) dropped[order[j++]] = true;
            if (j - i > 1) files[order[i]] = std::move(files[order[j - 1]]);
            i = j;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (dropped[i]) continue;
            if (kept != i) files[kept] = std::move(files[i]);
            ++kept;
        }
        files.resize(kept);
    }

    RestorePlan plan_;
    std::map<std::string, Seen> folders_;
};

WorkspaceResult<Reader> open_reader(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(io_errno(errno));
    Reader zip(archive_read_new(), archive_read_free);
    if (!zip) return std::unexpected(WorkspaceError::zip("could not create the zip reader"));
    archive_read_support_format_zip(zip.get());
    if (archive_read_open_fd(zip.get(), fd, 65536) != ARCHIVE_OK)
        return std::unexpected(WorkspaceError::zip(archive_text(zip.get())));
    return zip;
}

// The name of an entry as the archive gives it.
std::string entry_name_of(archive_entry* e) {
    const char* raw = archive_entry_pathname_utf8(e);
    if (!raw) raw = archive_entry_pathname(e);
    return raw ? raw : "";
}

// Reads the archive's entries (not their data) into a plan; unsafe names are skipped with a warning.
WorkspaceResult<RestorePlan> read_plan(archive* zip, const fs::path& zip_path) {
    PlanBuilder plan;
    for (std::size_t index = 0;; ++index) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(zip, &e);
        if (r == ARCHIVE_EOF) return plan.take();
        if (r < ARCHIVE_WARN) return plan.refused(index, WorkspaceError::zip(archive_text(zip)));
        const auto name = entry_name_of(e);
        if (!is_safe_entry_name(name)) {
            log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] restore skipping unsafe entry:{} zip:{}", name,
                    zip_path.string());
            continue;
        }
        auto parts = resolved_parts(name);
        if (parts.empty()) continue;
        const bool dir = name.back() == '/' || name.back() == '\\' || archive_entry_filetype(e) == AE_IFDIR;
        if (auto ok = dir ? plan.folder(parts, name, index) : plan.file(parts, name, index, e); !ok)
            return std::unexpected(ok.error());
    }
}

// Whether the plan fits the target's file system with room to spare; the most the unpacked files may take.
WorkspaceResult<std::uint64_t> check_room(int target, const RestorePlan& plan) {
    struct statvfs fs_info {};
    if (::fstatvfs(target, &fs_info) != 0) return std::unexpected(io_errno(errno));
    const std::uint64_t block = fs_info.f_frsize ? fs_info.f_frsize : 4096;
    std::uint64_t taken = 0;
    for (const auto& f : plan.files)
        taken = saturating_add(taken, f.size / block * block + (f.size % block ? block : 0));
    // Each folder is made in the staging folder, and the missing ones in the target too.
    taken = saturating_add(taken, (plan.folders.size() + plan.missing.size()) * block);
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs_info.f_bavail) * block;
    if (saturating_add(taken, kSpareBytes) > free_bytes)
        return std::unexpected(WorkspaceError::io(fmt::format(
            "{}: the backup's files need {} bytes and {} more are kept free, but the target's disk has {} bytes "
            "free",
            os_error_text(ENOSPC), taken, kSpareBytes, free_bytes)));
    return free_bytes - kSpareBytes;
}

// The folders made for a target that was not there, removed again (those left empty) unless the restore
// succeeds: a refused restore leaves no folder behind.
class NewFolders {
public:
    Unit make(const fs::path& target) {
        std::error_code ec;
        for (auto p = fs::absolute(target, ec).lexically_normal(); !ec && p.has_relative_path(); p = p.parent_path()) {
            if (p.filename().empty()) continue;
            struct stat st {};
            if (::lstat(p.c_str(), &st) == 0) break;
            made_.push_back(p);
        }
        fs::create_directories(target, ec);
        if (ec) return std::unexpected(WorkspaceError::io(ec.message()));
        return {};
    }
    void keep() { made_.clear(); }
    ~NewFolders() {
        for (const auto& p : made_) ::rmdir(p.c_str());
    }

private:
    std::vector<fs::path> made_;  // innermost first
};

// Copies one entry's data to `sink` (each piece as a string_view), no further than the size the archive gives
// it and the room left for the whole restore.
template <typename Sink>
Unit copy_data(archive* zip, const RestorePlan::File& f, std::uint64_t& room, Sink&& sink) {
    char buf[16384];
    std::uint64_t written = 0;
    for (;;) {
        auto n = archive_read_data(zip, buf, sizeof buf);
        if (n < 0) return std::unexpected(WorkspaceError::io(f.name + ": " + archive_text(zip)));
        if (n == 0) return {};
        const auto got = static_cast<std::uint64_t>(n);
        written += got;
        if (f.sized && written > f.size)
            return std::unexpected(WorkspaceError::io(fmt::format(
                "{}: the entry holds more than the {} bytes the archive gives as its size", f.name, f.size)));
        if (got > room)
            return std::unexpected(WorkspaceError::io(f.name + ": " + os_error_text(ENOSPC) +
                                                      ": the backup's files take more room than was left for them"));
        room -= got;
        if (auto w = sink(std::string_view(buf, got)); !w) return w;
    }
}

// Copies one entry's data into its staged file.
Unit copy_to_file(archive* zip, int out, const RestorePlan::File& f, std::uint64_t& room) {
    return copy_data(zip, f, room, [&](std::string_view piece) -> Unit {
        if (auto w = write_all(out, piece); !w) return std::unexpected(WorkspaceError::io(f.name + ": " + w.error()));
        return {};
    });
}

// How many threads write a restore's staged files beside the thread that reads the archive.
unsigned writer_threads(std::size_t files) {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::size_t>({3, cores, files / 2}));
}

// Stages one file: a small one read whole and handed to a writer, a larger one written here as it is read.
Unit stage_file(archive* zip, RestoreStage& stage, StagedWriters& writers, RestorePlan::File& f, std::uint64_t& room) {
    if (!f.sized || f.size > StagedWriters::kHeldBytes / 4) {
        auto out = stage.create(f);
        if (!out) return std::unexpected(out.error());
        return copy_to_file(zip, out->get(), f, room);
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(f.size));
    auto read = copy_data(zip, f, room, [&](std::string_view piece) -> Unit {
        bytes.append(piece);
        return {};
    });
    if (!read) return read;
    auto folder = stage.folder_of(f);
    if (!folder) return std::unexpected(folder.error());
    if (!writers.write(std::move(*folder), f, std::move(bytes))) return writers.finish();
    return {};
}

// Unpacks the plan's files into the staging folder; stops at the first failure.
Unit unpack(archive* zip, RestoreStage& stage, RestorePlan& plan, std::uint64_t room) {
    // The plan's files by the archive entry each takes, in the archive's order.
    std::vector<std::pair<std::size_t, std::size_t>> by_entry;
    by_entry.reserve(plan.files.size());
    for (std::size_t i = 0; i < plan.files.size(); ++i) by_entry.emplace_back(plan.files[i].entry, i);
    std::sort(by_entry.begin(), by_entry.end());
    auto next = by_entry.begin();
    std::size_t staged = 0;
    StagedWriters writers(writer_threads(plan.files.size()));
    for (std::size_t index = 0; next != by_entry.end(); ++index) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(zip, &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(WorkspaceError::zip(archive_text(zip)));
        if (next->first != index) continue;
        auto& f = plan.files[(next++)->second];
        if (entry_name_of(e) != f.name) break;
        if (auto ok = stage_file(zip, stage, writers, f, room); !ok) return ok;
        ++staged;
    }
    if (auto written = writers.finish(); !written) return written;
    if (staged != plan.files.size())
        return std::unexpected(WorkspaceError::zip("the backup changed while it was read"));
    return {};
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

fs::path restore_journal_dir(const fs::path& data_dir) { return data_dir / "workspace-restores"; }

Unit restore(const fs::path& target, const fs::path& zip_path, const fs::path& journal_dir) {
    NewFolders made;
    if (auto ok = made.make(target); !ok) return ok;
    std::error_code ec;
    Fd zfd(::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!zfd.ok()) return std::unexpected(io_errno(errno));
    auto plan = [&]() -> WorkspaceResult<RestorePlan> {
        auto zip = open_reader(zfd.get());
        if (!zip) return std::unexpected(zip.error());
        return read_plan(zip->get(), zip_path);
    }();
    if (!plan) return std::unexpected(plan.error());
    // Before anything is written: the entries against what the workspace holds, and room for them.
    auto real = fs::canonical(target, ec);
    if (ec) return std::unexpected(WorkspaceError::io(ec.message()));
    Fd root(::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat root_st {};
    if (!root.ok() || ::fstat(root.get(), &root_st) != 0) return std::unexpected(io_errno(errno));
    if (auto fits = inspect_target(root.get(), root_st.st_dev, *plan); !fits) return fits;
    auto room = check_room(root.get(), *plan);
    if (!room) return std::unexpected(room.error());
    // Unpacked beside the workspace, then moved in file by file under the journal; the stage removes itself
    // and leaves the workspace as it was when anything fails.
    auto stage = RestoreStage::begin(real, journal_dir, *plan);
    if (!stage) return std::unexpected(stage.error());
    auto unpacked = [&]() -> Unit {
        auto zip = open_reader(zfd.get());
        if (!zip) return std::unexpected(zip.error());
        return unpack(zip->get(), *stage, *plan, *room);
    }();
    if (!unpacked) return unpacked;
    if (auto placed = stage->commit(*plan); !placed) return placed;
    made.keep();
    log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] restore zip:{} target:{} ok", zip_path.string(),
            target.string());
    return {};
}

}  // namespace orv::opencode_workspace_service
