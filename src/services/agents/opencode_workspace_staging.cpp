// A restore staged beside its target and swapped in with renames, its journal, and the start-up clean-up of
// what a killed restore left.
#include "services/agents/opencode_workspace_staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "core/fd_io.hpp"
#include "filelog/log.hpp"
#include "ids/ids.hpp"

namespace orv::opencode_workspace_service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::opencode_workspace_service";
// The first field of a journal; the three paths follow, each ended by a NUL (which no path holds).
constexpr std::string_view kJournalMagic = "orv-restore-1";
constexpr std::string_view kJournalPrefix = "restore-";
// How much of the target's name the hidden names repeat (a file name holds at most 255 bytes).
constexpr std::size_t kNameKept = 64;

using Unit = WorkspaceResult<void>;
WorkspaceError io_errno(int err) { return WorkspaceError::io(os_error_text(err)); }

bool exists_here(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The listing of an open folder, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> names_in(int dir) {
    std::vector<std::string> out;
    int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return out;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return out;
    }
    while (auto* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(d);
    return out;
}

// Opens a folder entry for its listing, first letting this user change it when it forbids that.
Fd open_writable_dir(int parent, const std::string& name, const struct stat& st) {
    if ((st.st_mode & 0700) != 0700 && st.st_uid == ::geteuid())
        ::fchmodat(parent, name.c_str(), (st.st_mode & 07777) | 0700, 0);
    return Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool remove_children(int dir, dev_t dev) {
    bool all = true;
    for (const auto& name : names_in(dir)) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            all = ::unlinkat(dir, name.c_str(), 0) == 0 && all;
            continue;
        }
        // Another file system mounted inside is never entered.
        if (st.st_dev != dev) {
            all = false;
            continue;
        }
        auto sub = open_writable_dir(dir, name, st);
        if (!sub.ok()) {
            all = false;
            continue;
        }
        all = remove_children(sub.get(), dev) && all;
        all = ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && all;
    }
    return all;
}

// ---- building the staging folder ----------------------------------------------------------------------

enum class Staged { Done, Unstageable };
using StageResult = WorkspaceResult<Staged>;

// The owner and mode of `st`, given to an entry made in its likeness (the owner only where this user may).
void take_likeness(int dir, const std::string& name, const struct stat& st) {
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
        ::fchownat(dir, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    if (!S_ISLNK(st.st_mode)) ::fchmodat(dir, name.c_str(), st.st_mode & 07777, 0);
}

// A copy of an entry that cannot be linked: a regular file's bytes, or a link's own text.
Unit copy_entry(int from, int to, const std::string& name, const struct stat& st, int link_error) {
    if (S_ISLNK(st.st_mode)) {
        std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
        auto n = ::readlinkat(from, name.c_str(), text.data(), text.size());
        if (n < 0) return std::unexpected(io_errno(errno));
        text.resize(static_cast<std::size_t>(n));
        if (::symlinkat(text.c_str(), to, name.c_str()) != 0) return std::unexpected(io_errno(errno));
        take_likeness(to, name, st);
        return {};
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(io_errno(link_error));
    Fd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.ok()) return std::unexpected(io_errno(errno));
    Fd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return std::unexpected(io_errno(errno));
    char buf[65536];
    for (;;) {
        auto n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(io_errno(errno));
        if (n == 0) break;
        if (auto w = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !w)
            return std::unexpected(WorkspaceError::io(w.error()));
    }
    take_likeness(to, name, st);
    return {};
}

// Makes `to` hold the tree of `from`: folders made anew in the likeness of the target's, every other entry
// a hard link of the target's own.
StageResult link_tree(int from, int to, dev_t dev) {
    for (const auto& name : names_in(from)) {
        struct stat st {};
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_errno(errno));
        if (!S_ISDIR(st.st_mode)) {
            if (::linkat(from, name.c_str(), to, name.c_str(), 0) == 0) continue;
            if (auto copied = copy_entry(from, to, name, st, errno); !copied) return std::unexpected(copied.error());
            continue;
        }
        if (st.st_dev != dev) return Staged::Unstageable;
        if (::mkdirat(to, name.c_str(), 0700) != 0) return std::unexpected(io_errno(errno));
        Fd sub_from(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        Fd sub_to(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub_from.ok() || !sub_to.ok()) return std::unexpected(io_errno(errno));
        auto inner = link_tree(sub_from.get(), sub_to.get(), dev);
        if (!inner || *inner == Staged::Unstageable) return inner;
        take_likeness(to, name, st);
    }
    return Staged::Done;
}

// ---- the journal --------------------------------------------------------------------------------------

struct Journal {
    fs::path target, staging, aside;
};

std::string journal_text(const Journal& j) {
    std::string out(kJournalMagic);
    for (const auto* p : {&j.target, &j.staging, &j.aside}) {
        out += '\0';
        out += p->string();
    }
    out += '\0';
    return out;
}

// A journal's folders, when it is whole and names a staging and an aside folder of the restore's kind
// beside its target (so that a damaged journal can never name another folder to remove).
std::optional<Journal> read_journal(std::string_view text) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\0', at);
        if (end == std::string_view::npos) return std::nullopt;
        fields.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() != 4 || fields[0] != kJournalMagic) return std::nullopt;
    Journal j{fields[1], fields[2], fields[3]};
    const auto parent = j.target.parent_path();
    for (const auto* p : {&j.staging, &j.aside})
        if (!j.target.is_absolute() || p->parent_path() != parent || !p->filename().string().starts_with(kRestoreMark))
            return std::nullopt;
    return j;
}

// Creates the journal, locked, and writes it out before anything it names is made.
WorkspaceResult<std::pair<Fd, fs::path>> write_journal(const fs::path& dir, const std::string& tag, const Journal& j) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(WorkspaceError::io(ec.message()));
    ::chmod(dir.c_str(), 0700);
    auto path = dir / (std::string(kJournalPrefix) + tag);
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return std::unexpected(io_errno(errno));
    if (::flock(fd.get(), LOCK_EX) != 0 || !write_all(fd.get(), journal_text(j)) || ::fsync(fd.get()) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(io_errno(err));
    }
    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.ok()) ::fsync(folder.get());
    return std::pair{std::move(fd), std::move(path)};
}

std::string short_name(const fs::path& target) {
    auto name = target.filename().string();
    return name.size() > kNameKept ? name.substr(0, kNameKept) : name;
}

// Whether the target can be set aside by a rename in its own parent folder: not the root, not a mount point.
bool renamable(const fs::path& target, const struct stat& st) {
    if (!target.has_filename() || target.parent_path() == target) return false;
    struct stat parent {};
    return ::stat(target.parent_path().c_str(), &parent) == 0 && parent.st_dev == st.st_dev;
}

// Puts the earlier workspace back where only it is left, then removes the staging folder and what is still
// set aside. False when something could not be removed (the journal is then kept for the next start).
bool finish_one(const Journal& j, std::vector<fs::path>& done) {
    if (!exists_here(j.target) && exists_here(j.aside) && ::rename(j.aside.c_str(), j.target.c_str()) == 0) {
        log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] restore put the earlier workspace back target:{}",
                j.target.string());
        done.push_back(j.target);
    }
    bool whole = true;
    for (const auto* left : {&j.staging, &j.aside}) {
        if (!exists_here(*left)) continue;
        if (!remove_tree(*left)) {
            whole = false;
            continue;
        }
        log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] restore leftover removed path:{}", left->string());
        done.push_back(*left);
    }
    return whole;
}

}  // namespace

bool remove_tree(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
    Fd dir = open_writable_dir(AT_FDCWD, path.string(), st);
    if (!dir.ok()) return false;
    const bool children = remove_children(dir.get(), st.st_dev);
    return ::rmdir(path.c_str()) == 0 && children;
}

WorkspaceResult<std::optional<RestoreStage>> RestoreStage::begin(const fs::path& target, const fs::path& journal_dir) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return std::unexpected(io_errno(errno));
    if (!renamable(target, st)) return std::optional<RestoreStage>{};
    RestoreStage s;
    const auto tag = ids::random_base36(8);
    s.target_ = target;
    s.staging_ = target.parent_path() / (std::string(kRestoreMark) + tag + "-" + short_name(target));
    s.aside_ = target.parent_path() / (std::string(kRestoreMark) + "old-" + tag + "-" + short_name(target));
    // Noted before anything is made.
    if (!journal_dir.empty()) {
        auto journal = write_journal(journal_dir, tag, {s.target_, s.staging_, s.aside_});
        if (!journal) return std::unexpected(journal.error());
        s.journal_fd_ = std::move(journal->first);
        s.journal_ = std::move(journal->second);
    }
    if (::mkdir(s.staging_.c_str(), 0700) != 0) {
        if (errno == EACCES || errno == EPERM) return std::optional<RestoreStage>{};
        return std::unexpected(io_errno(errno));
    }
    s.root_fd_ = Fd(::open(s.staging_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd from(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!s.root_fd_.ok() || !from.ok()) return std::unexpected(io_errno(errno));
    auto linked = link_tree(from.get(), s.root_fd_.get(), st.st_dev);
    if (!linked) return std::unexpected(linked.error());
    if (*linked == Staged::Unstageable) return std::optional<RestoreStage>{};
    take_likeness(AT_FDCWD, s.staging_.string(), st);
    return std::optional<RestoreStage>{std::move(s)};
}

RestoreStage::RestoreStage(RestoreStage&& o) noexcept
    : target_(std::move(o.target_)),
      staging_(std::move(o.staging_)),
      aside_(std::move(o.aside_)),
      journal_(std::move(o.journal_)),
      journal_fd_(std::move(o.journal_fd_)),
      root_fd_(std::move(o.root_fd_)),
      done_(std::exchange(o.done_, true)) {}

RestoreStage::~RestoreStage() {
    if (done_) return;
    root_fd_ = Fd();
    if (!remove_tree(staging_))
        log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] restore staging cleanup failed path:{}",
                staging_.string());
    if (!journal_.empty()) ::unlink(journal_.c_str());
}

WorkspaceResult<void> RestoreStage::swap_in() {
    root_fd_ = Fd();
    fs::path earlier = staging_;
    if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(io_errno(errno));
        // Without the exchange: the earlier workspace aside first, then the staged one in its place.
        if (::rename(target_.c_str(), aside_.c_str()) != 0) return std::unexpected(io_errno(errno));
        if (::rename(staging_.c_str(), target_.c_str()) != 0) {
            const int err = errno;
            // Where the earlier workspace cannot be put back either, the journal stays for the next start.
            if (::rename(aside_.c_str(), target_.c_str()) != 0) done_ = true;
            return std::unexpected(io_errno(err));
        }
        earlier = aside_;
    }
    done_ = true;
    if (!remove_tree(earlier))
        log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] restore earlier workspace cleanup failed path:{}",
                earlier.string());
    if (!journal_.empty()) ::unlink(journal_.c_str());
    return {};
}

std::vector<fs::path> finish_interrupted_restores(const fs::path& journal_dir) {
    std::vector<fs::path> done;
    Fd dir(::open(journal_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return done;
    for (const auto& name : names_in(dir.get())) {
        if (!name.starts_with(kJournalPrefix)) continue;
        const auto path = journal_dir / name;
        Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        // A journal still locked belongs to a restore under way.
        if (!fd.ok() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        auto text = read_whole_file(path);
        auto j = text ? read_journal(*text) : std::nullopt;
        // A journal cut short by a kill was written before anything it names was made.
        if (j && !finish_one(*j, done)) continue;
        ::unlink(path.c_str());
    }
    return done;
}

}  // namespace orv::opencode_workspace_service
