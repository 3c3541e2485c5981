// A restore staged beside its target and moved in file by file under a journal, and the start-up finishing
// of what a killed restore left.
#include "services/agents/opencode_workspace_staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/fd_io.hpp"
#include "filelog/log.hpp"
#include "ids/ids.hpp"
#include "paths/paths.hpp"

namespace orv::opencode_workspace_service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::opencode_workspace_service";
// A journal: its magic, the target and the random tag its staging folder is named with, and its seal, each
// ended by a NUL (which no path holds). Journals written before they were sealed, and those of the earlier
// restore, which swapped whole folders, have their own magic.
constexpr std::string_view kJournalMagic = "orv-restore-3";
constexpr std::string_view kUnsealedJournalMagic = "orv-restore-2";
constexpr std::string_view kSwapJournalMagic = "orv-restore-1";
// The commit record, once the files start moving: the target and the tag, the folders to make ("d", the
// path) and the files to put in place ("f", the path, the staged copy's inode), sealed, written whole
// through a rename beside the journal and again in the staging folder, so that either copy alone tells what
// the staging folder holds; and beside the journal the mark of a restore that was undoing itself.
constexpr std::string_view kCommitMagic = "orv-restore-commit-3";
constexpr std::string_view kUnsealedCommitMagic = "orv-restore-commit-2";
constexpr std::string_view kCommitEnd = "end";
constexpr std::string_view kCommitCopy = "commit";
constexpr std::string_view kJournalPrefix = "restore-";
constexpr std::string_view kCommitSuffix = ".commit";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kUndoSuffix = ".undo";
// The staging folder's two trees: the unpacked files, and the files a restore replaced where the file system
// cannot exchange two names (moved there before the new one is moved in).
constexpr std::string_view kNewTree = "new";
constexpr std::string_view kOldTree = "old";
// How much of the target's name the hidden name beside it repeats (a file name holds at most 255 bytes).
constexpr std::size_t kNameKept = 64;

using Unit = WorkspaceResult<void>;
WorkspaceError io_errno(int err) { return WorkspaceError::io(os_error_text(err)); }
// An error of one entry: its path and the system's text.
std::unexpected<WorkspaceError> at_entry(int err, const std::string& name) {
    return std::unexpected(entry_error(err, name));
}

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

// ---- paths below a folder -----------------------------------------------------------------------------

RelPath under(std::string_view tree, const RelPath& parts) {
    RelPath out{std::string(tree)};
    out.insert(out.end(), parts.begin(), parts.end());
    return out;
}

// The folder that holds `parts` beneath `root`.
Fd open_parent(int root, const RelPath& parts) {
    return Fd(open_beneath(root, joined(parts, parts.size() - 1), O_PATH | O_DIRECTORY));
}

// The entry `parts` beneath `root`, not followed; false when there is none (or its folder cannot be opened).
bool stat_entry(int root, const RelPath& parts, struct stat& st) {
    auto parent = open_parent(root, parts);
    return parent.ok() && ::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Makes one folder beneath `root` whose parent is there; one already there is fine.
Unit make_folder(int root, const RelPath& parts, mode_t mode) {
    auto parent = open_parent(root, parts);
    if (!parent.ok()) return at_entry(errno, joined(parts));
    if (::mkdirat(parent.get(), parts.back().c_str(), mode) == 0) return {};
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
        return {};
    return at_entry(err == EEXIST ? ENOTDIR : err, joined(parts));
}

// Makes the folders of `parts[0..n)` beneath `root`, each in the one before.
Unit make_folders(int root, const RelPath& parts, std::size_t n, mode_t mode) {
    for (std::size_t i = 1; i <= n; ++i) {
        RelPath prefix(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i));
        if (auto made = make_folder(root, prefix, mode); !made) return made;
    }
    return {};
}

// Moves the entry `name` of one folder to the same name in another where nothing holds it, without replacing
// anything where the file system can promise that; 0 or the error number.
int move_new(int from, int to, const std::string& name) {
    if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // Without the flag: a link and an unlink, which never replace either.
    if (::linkat(from, name.c_str(), to, name.c_str(), 0) == 0) {
        ::unlinkat(from, name.c_str(), 0);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return errno;
    // Without links either: looked for first, then renamed.
    struct stat st {};
    if (::fstatat(to, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(from, name.c_str(), to, name.c_str()) == 0 ? 0 : errno;
}

// The folder of the staging folder's old tree for `f`, made where it is missing.
WorkspaceResult<Fd> open_old_tree(int staging, const RestorePlan::File& f) {
    const auto old = under(kOldTree, f.parts);
    if (auto made = make_folders(staging, old, old.size() - 1, 0700); !made) return std::unexpected(made.error());
    Fd aside = open_parent(staging, old);
    if (!aside.ok()) return at_entry(errno, joined(f.parts));
    return aside;
}

// Where the file system cannot exchange two names: the file the copy replaces is moved into the staging
// folder's old tree, then the copy moved in (put back when that fails).
Unit replace_by_moves(int to, int from, int staging, const RestorePlan::File& f) {
    const auto& name = f.parts.back();
    auto aside = open_old_tree(staging, f);
    if (!aside) return std::unexpected(aside.error());
    if (int err = move_new(to, aside->get(), name); err != 0) return at_entry(err, joined(f.parts));
    if (int err = move_new(from, to, name); err != 0) {
        move_new(aside->get(), to, name);
        return at_entry(err, joined(f.parts));
    }
    return {};
}

// Puts one staged file in place. Done already when the target holds the staged copy; a file it replaces
// ends up in the staging folder, exchanged with the copy (or moved into its old tree).
Unit put_in_place(int target, int staging, const RestorePlan::File& f) {
    const auto rel = joined(f.parts);
    const auto& name = f.parts.back();
    auto to = open_parent(target, f.parts);
    if (!to.ok()) return at_entry(errno, rel);
    // Twice, when something takes the name between the look and the move.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat there {};
        const bool present = ::fstatat(to.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (present && there.st_ino == f.staged) return {};
        auto from = open_parent(staging, under(kNewTree, f.parts));
        struct stat copy {};
        if (!from.ok() || ::fstatat(from.get(), name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0 ||
            copy.st_ino != f.staged)
            return at_entry(ENOENT, rel);
        if (!present) {
            const int err = move_new(from.get(), to.get(), name);
            if (err == 0) return {};
            if (err == EEXIST) continue;
            return at_entry(err, rel);
        }
        if (S_ISDIR(there.st_mode)) return at_entry(EISDIR, rel);
        if (S_ISLNK(there.st_mode)) return at_entry(ELOOP, rel);
        if (::renameat2(from.get(), name.c_str(), to.get(), name.c_str(), RENAME_EXCHANGE) == 0) return {};
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return at_entry(errno, rel);
        return replace_by_moves(to.get(), from.get(), staging, f);
    }
    return at_entry(EEXIST, rel);
}

// Undoes `put_in_place`: where the target holds the staged copy, the file it replaced goes back over it (or,
// when it replaced none, the copy is removed); where a kill left the name empty between the two moves, the
// file set aside goes back. False when that fails.
bool take_back(int target, int staging, const RestorePlan::File& f) {
    const auto& name = f.parts.back();
    auto to = open_parent(target, f.parts);
    if (!to.ok()) return true;
    struct stat there {};
    struct stat st {};
    const bool present = ::fstatat(to.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    const auto old = under(kOldTree, f.parts);
    if (!present || there.st_ino != f.staged) {
        if (present || !stat_entry(staging, old, st)) return true;
        auto from = open_parent(staging, old);
        return from.ok() && move_new(from.get(), to.get(), name) == 0;
    }
    for (const auto& kept : {old, under(kNewTree, f.parts)}) {
        if (!stat_entry(staging, kept, st)) continue;
        auto from = open_parent(staging, kept);
        return from.ok() && ::renameat(from.get(), name.c_str(), to.get(), name.c_str()) == 0;
    }
    return ::unlinkat(to.get(), name.c_str(), 0) == 0;
}

// Removes a folder the restore made, when nothing was put in it meanwhile.
void remove_made_folder(int target, const RelPath& parts) {
    auto parent = open_parent(target, parts);
    if (parent.ok()) ::unlinkat(parent.get(), parts.back().c_str(), AT_REMOVEDIR);
}

// ---- journals -----------------------------------------------------------------------------------------

std::optional<std::vector<std::string>> nul_fields(std::string_view text) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\0', at);
        if (end == std::string_view::npos) return std::nullopt;
        fields.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

std::string nul_joined(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& f : fields) {
        out += f;
        out += '\0';
    }
    return out;
}

// A record's seal (FNV-1a of its text), its last field: a record cut short, emptied, overwritten or edited
// no longer matches it.
std::string seal_of(std::string_view text) {
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return fmt::format("{:016x}", h);
}

std::string sealed(const std::vector<std::string>& fields) {
    auto body = nul_joined(fields);
    return body + seal_of(body) + '\0';
}

// The fields of a sealed record, when its seal matches.
std::optional<std::vector<std::string>> unsealed(std::string_view text) {
    auto fields = nul_fields(text);
    if (!fields || fields->size() < 2) return std::nullopt;
    const auto seal = fields->back();
    if (seal_of(text.substr(0, text.size() - seal.size() - 1)) != seal) return std::nullopt;
    fields->pop_back();
    return fields;
}

std::string short_name(const fs::path& target) {
    auto name = target.filename().string();
    return name.size() > kNameKept ? name.substr(0, kNameKept) : name;
}

fs::path beside_path(const fs::path& target, const std::string& tag) {
    return target.parent_path() / (std::string(kRestoreMark) + tag + "-" + short_name(target));
}
std::string inside_name(const std::string& tag) { return std::string(kRestoreMark) + tag; }

// Whether the plan puts a folder or a file under this name at the top of the target.
bool takes(const RestorePlan& plan, const std::string& name) {
    auto top = [&](const RelPath& p) { return p.front() == name; };
    return std::any_of(plan.folders.begin(), plan.folders.end(), top) ||
           std::any_of(plan.files.begin(), plan.files.end(), [&](const auto& f) { return top(f.parts); });
}

fs::path sidecar(const fs::path& journal, std::string_view suffix) { return journal.string() + std::string(suffix); }
// The copy of the commit record kept in the staging folder itself.
fs::path staged_commit(const fs::path& staging) { return staging / std::string(kCommitCopy); }

// Writes a file whole: a kill leaves it whole or absent.
Unit write_whole(const fs::path& path, std::string_view text) {
    const auto part = sidecar(path, kPartSuffix);
    Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return std::unexpected(io_errno(errno));
    if (auto w = write_all(fd.get(), text); !w || ::fsync(fd.get()) != 0 || ::rename(part.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(part.c_str());
        return std::unexpected(w ? io_errno(err) : WorkspaceError::io(w.error()));
    }
    sync_directory(path.parent_path());
    return {};
}

// Notes that a restore undoes its moves, before the first is undone.
void mark_undo(const fs::path& journal) {
    Fd mark(::open(sidecar(journal, kUndoSuffix).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (mark.ok()) ::fsync(mark.get());
    sync_directory(journal.parent_path());
}

// Drops both copies of the commit record, the staging folder's first: the moves are all done or all undone.
void forget_commit(const fs::path& journal, const fs::path& staging) {
    if (!staging.empty()) {
        ::unlink(staged_commit(staging).c_str());
        sync_directory(staging);
    }
    ::unlink(sidecar(journal, kCommitSuffix).c_str());
    sync_directory(journal.parent_path());
}

void remove_journal(const fs::path& journal) {
    for (auto suffix : {kCommitSuffix, kUndoSuffix}) ::unlink(sidecar(journal, suffix).c_str());
    ::unlink(sidecar(sidecar(journal, kCommitSuffix), kPartSuffix).c_str());
    ::unlink(journal.c_str());
}

// Creates the journal, locked, and writes it out whole before anything it names is made: a kill while it is
// written leaves only its ".part", which names nothing made yet.
WorkspaceResult<std::pair<Fd, fs::path>> write_journal(const fs::path& dir, const std::string& tag,
                                                       const fs::path& target) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(WorkspaceError::io(ec.message()));
    ::chmod(dir.c_str(), 0700);
    auto path = dir / (std::string(kJournalPrefix) + tag);
    const auto part = sidecar(path, kPartSuffix);
    Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return std::unexpected(io_errno(errno));
    const auto text = sealed({std::string(kJournalMagic), target.string(), tag});
    if (::flock(fd.get(), LOCK_EX) != 0 || !write_all(fd.get(), text) || ::fsync(fd.get()) != 0 ||
        ::rename(part.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(part.c_str());
        return std::unexpected(io_errno(err));
    }
    sync_directory(dir);
    return std::pair{std::move(fd), std::move(path)};
}

std::string commit_text(const fs::path& target, const std::string& tag, const RestorePlan& plan) {
    std::vector<std::string> fields{std::string(kCommitMagic), target.string(), tag};
    for (const auto& d : plan.missing) {
        fields.emplace_back("d");
        fields.push_back(joined(d));
    }
    for (const auto& f : plan.files) {
        fields.emplace_back("f");
        fields.push_back(joined(f.parts));
        fields.push_back(std::to_string(f.staged));
    }
    fields.emplace_back(kCommitEnd);
    return sealed(fields);
}

// A path a journal names below the target: "/"-separated plain components.
std::optional<RelPath> journal_rel(const std::string& text) {
    RelPath parts;
    std::size_t at = 0;
    for (;;) {
        auto end = text.find('/', at);
        auto part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        parts.push_back(part);
        if (end == std::string::npos) return parts;
        at = end + 1;
    }
}

// The folders and files of a commit record, from the field `from` on to its end mark.
std::optional<RestorePlan> commit_entries(const std::vector<std::string>& fields, std::size_t from) {
    if (fields.size() <= from || fields.back() != kCommitEnd) return std::nullopt;
    RestorePlan plan;
    for (std::size_t i = from; i + 1 < fields.size();) {
        const auto& kind = fields[i];
        if (kind == "d" && i + 2 < fields.size()) {
            auto rel = journal_rel(fields[i + 1]);
            if (!rel) return std::nullopt;
            plan.missing.push_back(std::move(*rel));
            i += 2;
        } else if (kind == "f" && i + 3 < fields.size()) {
            auto rel = journal_rel(fields[i + 1]);
            const auto& ino = fields[i + 2];
            RestorePlan::File f;
            if (!rel || std::from_chars(ino.data(), ino.data() + ino.size(), f.staged).ec != std::errc{})
                return std::nullopt;
            f.parts = std::move(*rel);
            plan.files.push_back(std::move(f));
            i += 3;
        } else {
            return std::nullopt;
        }
    }
    return plan;
}

// ---- finishing at start -------------------------------------------------------------------------------

struct Journal {
    fs::path target;
    std::string tag;
    // Written before journals were sealed: nothing shows that it names the folder it was written for.
    bool unsealed = false;
};

bool plausible(const Journal& j, const std::string& tag) {
    return j.target.is_absolute() && j.target.has_filename() && j.tag == tag &&
           j.tag.find_first_of("/.") == std::string::npos;
}

// The journal a text holds, when it is whole and was written for the restore tagged `tag`.
std::optional<Journal> read_journal(std::string_view text, const std::string& tag) {
    std::optional<Journal> j;
    if (auto fields = unsealed(text); fields && fields->size() == 3 && (*fields)[0] == kJournalMagic)
        j = Journal{(*fields)[1], (*fields)[2], false};
    else if (auto legacy = nul_fields(text); legacy && legacy->size() == 3 && (*legacy)[0] == kUnsealedJournalMagic)
        j = Journal{(*legacy)[1], (*legacy)[2], true};
    if (j && !plausible(*j, tag)) j.reset();
    return j;
}

// One copy of a commit record: there or not, and whether it is whole and written for this restore.
struct CommitCopy {
    bool present = false;
    std::optional<RestorePlan> plan;
    std::string text;
};

CommitCopy read_commit(const fs::path& path, const Journal& j) {
    CommitCopy c;
    auto text = read_whole_file(path);
    if (!text) {
        c.present = text.error() != ENOENT;
        return c;
    }
    c.present = true;
    c.text = *text;
    if (auto fields = unsealed(*text); fields && fields->size() >= 3 && (*fields)[0] == kCommitMagic) {
        if ((*fields)[1] == j.target.string() && (*fields)[2] == j.tag) c.plan = commit_entries(*fields, 3);
    } else if (auto legacy = nul_fields(*text);
               j.unsealed && legacy && !legacy->empty() && (*legacy)[0] == kUnsealedCommitMagic) {
        c.plan = commit_entries(*legacy, 1);
    }
    return c;
}

// The target and tag a sealed commit record names, for a journal that cannot be read.
std::optional<Journal> journal_from_commit(const fs::path& path, const std::string& tag) {
    auto text = read_whole_file(path);
    if (!text) return std::nullopt;
    auto fields = unsealed(*text);
    if (!fields || fields->size() < 3 || (*fields)[0] != kCommitMagic) return std::nullopt;
    Journal j{(*fields)[1], (*fields)[2], false};
    if (!plausible(j, tag)) return std::nullopt;
    return j;
}

// What a killed restore left, as far as its journal and commit records show it.
struct Assessed {
    std::optional<Journal> journal;   // from the journal, else from a sealed commit record
    fs::path staging;                 // where it is found; empty when it is not
    bool committed = false;           // a copy of the commit record is there
    std::optional<RestorePlan> plan;  // the moves, when every copy there is whole and they agree
    bool undo = false;
};

Assessed assess(const fs::path& journal, const std::string& tag) {
    Assessed a;
    if (auto text = read_whole_file(journal)) a.journal = read_journal(*text, tag);
    if (!a.journal) a.journal = journal_from_commit(sidecar(journal, kCommitSuffix), tag);
    if (!a.journal) return a;
    for (const auto& candidate : {beside_path(a.journal->target, tag), a.journal->target / inside_name(tag)})
        if (exists_here(candidate)) a.staging = candidate;
    a.undo = exists_here(sidecar(journal, kUndoSuffix));
    const auto side = read_commit(sidecar(journal, kCommitSuffix), *a.journal);
    const auto kept = a.staging.empty() ? CommitCopy{} : read_commit(staged_commit(a.staging), *a.journal);
    a.committed = side.present || kept.present;
    // A copy that cannot be read is passed over for the other; two whole copies that differ prove nothing.
    if (side.plan && kept.plan && side.text != kept.text) return a;
    a.plan = side.plan ? side.plan : kept.plan;
    return a;
}

// Where one file of a killed restore is: put in place (the target holds the staged copy), not moved yet
// (the staging folder still holds it), or neither, which nothing here can prove either way.
enum class Where { Placed, Unmoved, Unknown };

Where where_is(int target, int staging, const RestorePlan::File& f) {
    struct stat st {};
    if (stat_entry(target, f.parts, st) && st.st_ino == f.staged) return Where::Placed;
    if (stat_entry(staging, under(kNewTree, f.parts), st) && st.st_ino == f.staged) return Where::Unmoved;
    return Where::Unknown;
}

// Why a killed restore cannot be finished or undone here; empty when it can.
std::string why_unprovable(const Assessed& a) {
    if (!a.journal) return "its journal cannot be read";
    if (a.committed && !a.plan) return "its record of the files to move cannot be read or does not match";
    if (!a.plan) return "";
    if (a.staging.empty()) return a.journal->unsealed ? "its staging folder is not where its journal says" : "";
    Fd target(::open(a.journal->target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd stage(::open(a.staging.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.ok() || !stage.ok()) return "its folder cannot be opened: " + os_error_text(errno);
    for (const auto& f : a.plan->files)
        if (where_is(target.get(), stage.get(), f) == Where::Unknown)
            return "the file " + joined(f.parts) + " is neither the restored copy nor the one waiting to be moved";
    return "";
}

// Where the staging folder is, or how it is named when no journal says where.
std::string staging_text(const Assessed& a, const std::string& tag) {
    if (!a.staging.empty()) return a.staging.string();
    if (a.journal) return beside_path(a.journal->target, tag).string();
    return "a folder named " + std::string(kRestoreMark) + tag + "-<folder name> beside the restored folder, or " +
           inside_name(tag) + " inside it";
}

// Keeps a killed restore for the next start: the log names its staging folder.
bool keep_unfinished(const fs::path& journal, const std::string& tag, const Assessed& a, const std::string& why) {
    log::at(log::Level::Warn, kTarget,
            "[OpencodeWorkspace] restore cut short cannot be finished: {} target:{} journal:{} staging kept:{}", why,
            a.journal ? a.journal->target.string() : std::string("unknown"), journal.string(), staging_text(a, tag));
    return false;
}

// Moves what a killed restore left in its staging folder: forward when it was putting its files in place,
// back when it was undoing that. Every file's place was proven first. False when the staging folder must be
// kept.
bool finish_moving(const Journal& j, const fs::path& staging, const RestorePlan& plan, bool undo) {
    Fd target(::open(j.target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd stage(::open(staging.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.ok() || !stage.ok()) return false;
    bool whole = true;
    if (undo) {
        for (auto f = plan.files.rbegin(); f != plan.files.rend(); ++f)
            whole = take_back(target.get(), stage.get(), *f) && whole;
        for (auto d = plan.missing.rbegin(); d != plan.missing.rend(); ++d) remove_made_folder(target.get(), *d);
        if (whole)
            log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] restore undone after a restart target:{}",
                    j.target.string());
        return whole;
    }
    for (const auto& d : plan.missing)
        if (auto made = make_folder(target.get(), d, 0755); !made) {
            log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] restore finish target:{} error:{}",
                    j.target.string(), made.error().display());
            whole = false;
        }
    for (const auto& f : plan.files)
        if (auto placed = put_in_place(target.get(), stage.get(), f); !placed) {
            log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] restore finish target:{} error:{}",
                    j.target.string(), placed.error().display());
            whole = false;
        }
    if (whole)
        log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] restore finished after a restart target:{} files:{}",
                j.target.string(), plan.files.size());
    return whole;
}

// Finishes one killed restore; false when its journal (and its staging folder) must be kept.
bool finish_one(const fs::path& journal, const std::string& tag, std::vector<fs::path>& done) {
    const auto a = assess(journal, tag);
    if (auto why = why_unprovable(a); !why.empty()) return keep_unfinished(journal, tag, a, why);
    const auto& j = *a.journal;
    if (a.plan && !a.staging.empty()) {
        if (!finish_moving(j, a.staging, *a.plan, a.undo))
            return keep_unfinished(journal, tag, a, "its files could not all be moved");
        done.push_back(j.target);
        // The files moved: what the staging folder still holds is what the restore replaced.
        forget_commit(journal, a.staging);
    } else if (a.plan) {
        log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] restore staging folder gone target:{} journal:{}",
                j.target.string(), journal.string());
    }
    if (a.staging.empty()) return true;
    if (!remove_tree(a.staging)) return false;
    log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] restore leftover removed path:{}", a.staging.string());
    done.push_back(a.staging);
    return true;
}

// A journal of the restore that swapped whole folders: the target, the staging folder and the earlier
// workspace set aside, all beside the target. The earlier workspace goes back where only it is left; the
// rest is removed. One that cannot be read, or that names other folders, is kept.
bool finish_swap(const std::vector<std::string>& fields, const fs::path& journal, std::vector<fs::path>& done) {
    const auto keep = [&] {
        log::at(log::Level::Warn, kTarget,
                "[OpencodeWorkspace] restore cut short cannot be finished: its journal cannot be read journal:{} "
                "staging kept:{}",
                journal.string(), fields.size() > 2 ? fields[2] : std::string("unknown"));
        return false;
    };
    if (fields.size() != 4) return keep();
    const fs::path target = fields[1], staging = fields[2], aside = fields[3];
    for (const auto* p : {&staging, &aside})
        if (!target.is_absolute() || p->parent_path() != target.parent_path() ||
            !p->filename().string().starts_with(kRestoreMark))
            return keep();
    if (!exists_here(target) && exists_here(aside) && ::rename(aside.c_str(), target.c_str()) == 0) {
        log::at(log::Level::Info, kTarget, "[OpencodeWorkspace] restore put the earlier workspace back target:{}",
                target.string());
        done.push_back(target);
    }
    bool whole = true;
    for (const auto* left : {&staging, &aside}) {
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

// The journals under the folder that no running restore holds: their paths and tags. A sealed commit record
// whose journal is gone counts as its journal.
// With `tidy`, what a journal kept beside it is removed where the journal is gone.
std::vector<std::pair<fs::path, std::string>> idle_journals(const fs::path& journal_dir, bool tidy,
                                                            std::vector<Fd>& held) {
    std::vector<std::pair<fs::path, std::string>> out;
    Fd dir(::open(journal_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return out;
    const auto names = names_in(dir.get());
    const std::set<std::string> all(names.begin(), names.end());
    for (const auto& name : names) {
        if (!name.starts_with(kJournalPrefix)) continue;
        const auto dot = name.find('.');
        const auto base = name.substr(0, dot);
        const auto tag = base.substr(kJournalPrefix.size());
        const auto path = journal_dir / base;
        if (dot != std::string::npos) {
            if (all.contains(base)) continue;
            if (name == base + std::string(kCommitSuffix) && journal_from_commit(journal_dir / name, tag)) {
                out.emplace_back(path, tag);
                continue;
            }
            // What a journal keeps beside it goes with it; without the journal it is left over.
            if (tidy) ::unlink((journal_dir / name).c_str());
            continue;
        }
        Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        // A journal still locked belongs to a restore under way.
        if (!fd.ok() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        held.push_back(std::move(fd));
        out.emplace_back(path, tag);
    }
    return out;
}

}  // namespace

WorkspaceError entry_error(int err, const std::string& name) {
    return WorkspaceError::io(name + ": " + os_error_text(err));
}

int open_beneath(int root, const std::string& rel, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long r = ::syscall(SYS_openat2, root, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
        if (r >= 0 || errno != EINTR) return static_cast<int>(r);
    }
}

std::string joined(const RelPath& parts, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

bool remove_tree(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
    Fd dir = open_writable_dir(AT_FDCWD, path.string(), st);
    if (!dir.ok()) return false;
    const bool children = remove_children(dir.get(), st.st_dev);
    return ::rmdir(path.c_str()) == 0 && children;
}

Unit inspect_target(int root, dev_t dev, RestorePlan& plan) {
    std::set<std::string> missing;
    plan.missing.clear();
    for (const auto& folder : plan.folders) {
        const auto rel = joined(folder);
        if (folder.size() > 1 && missing.contains(joined(folder, folder.size() - 1))) {
            missing.insert(rel);
            plan.missing.push_back(folder);
            continue;
        }
        Fd dir(open_beneath(root, rel, O_PATH | O_DIRECTORY));
        struct stat st {};
        if (dir.ok()) {
            if (::fstat(dir.get(), &st) != 0) return at_entry(errno, rel);
            // Files are renamed in from the staging folder, which lies on the target's own file system.
            if (st.st_dev != dev) return at_entry(EXDEV, rel);
            continue;
        }
        if (errno != ENOENT) return at_entry(errno, rel);
        // Nothing there, or a link that leads nowhere.
        if (stat_entry(root, folder, st)) return at_entry(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR, rel);
        missing.insert(rel);
        plan.missing.push_back(folder);
    }
    for (auto& f : plan.files) {
        if (f.parts.size() > 1 && missing.contains(joined(f.parts, f.parts.size() - 1))) continue;
        auto parent = open_parent(root, f.parts);
        if (!parent.ok()) return at_entry(errno, f.name);
        struct stat st {};
        if (::fstatat(parent.get(), f.parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return at_entry(errno, f.name);
        }
        if (S_ISDIR(st.st_mode)) return at_entry(EISDIR, f.name);
        if (S_ISLNK(st.st_mode)) return at_entry(ELOOP, f.name);
        f.replaces = true;
        f.mode = st.st_mode & 07777;
    }
    return {};
}

WorkspaceResult<RestoreStage> RestoreStage::begin(const fs::path& target, const fs::path& journal_dir,
                                                  const RestorePlan& plan) {
    RestoreStage s;
    s.target_ = target;
    s.target_fd_ = Fd(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    struct stat parent {};
    if (!s.target_fd_.ok() || ::fstat(s.target_fd_.get(), &st) != 0) return std::unexpected(io_errno(errno));
    // A tag whose folder inside the target no entry of the archive takes.
    auto tag = ids::random_base36(8);
    while (takes(plan, inside_name(tag))) tag = ids::random_base36(8);
    s.tag_ = tag;
    // Noted before anything is made.
    if (!journal_dir.empty()) {
        auto journal = write_journal(journal_dir, tag, target);
        if (!journal) return std::unexpected(journal.error());
        s.journal_fd_ = std::move(journal->first);
        s.journal_ = std::move(journal->second);
    }
    // Beside the target, where it has a parent on its own file system that takes a new folder (not the root
    // folder, not a mount point); inside it otherwise.
    const bool has_parent = target.has_filename() && target.parent_path() != target &&
                            ::stat(target.parent_path().c_str(), &parent) == 0 && parent.st_dev == st.st_dev;
    const auto beside = beside_path(target, tag);
    if (has_parent && ::mkdir(beside.c_str(), 0700) == 0) {
        s.staging_ = beside;
    } else {
        if (has_parent && errno != EACCES && errno != EPERM && errno != EROFS) return std::unexpected(io_errno(errno));
        s.inside_name_ = inside_name(tag);
        if (::mkdirat(s.target_fd_.get(), s.inside_name_.c_str(), 0700) != 0) return std::unexpected(io_errno(errno));
        s.staging_ = target / s.inside_name_;
    }
    s.staging_fd_ = Fd(::open(s.staging_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!s.staging_fd_.ok() || ::mkdirat(s.staging_fd_.get(), std::string(kNewTree).c_str(), 0700) != 0)
        return std::unexpected(io_errno(errno));
    s.new_fd_ = Fd(
        ::openat(s.staging_fd_.get(), std::string(kNewTree).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!s.new_fd_.ok()) return std::unexpected(io_errno(errno));
    return s;
}

WorkspaceResult<Fd> RestoreStage::create(RestorePlan::File& f) {
    const int root = new_fd_.get();
    if (auto made = make_folders(root, f.parts, f.parts.size() - 1, 0700); !made) return std::unexpected(made.error());
    auto parent = open_parent(root, f.parts);
    if (!parent.ok()) return at_entry(errno, f.name);
    Fd out(::openat(parent.get(), f.parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    struct stat st {};
    if (!out.ok() || (f.replaces && ::fchmod(out.get(), f.mode) != 0) || ::fstat(out.get(), &st) != 0)
        return at_entry(errno, f.name);
    f.staged = st.st_ino;
    return out;
}

RestoreStage::RestoreStage(RestoreStage&& o) noexcept
    : target_(std::move(o.target_)),
      staging_(std::move(o.staging_)),
      journal_(std::move(o.journal_)),
      tag_(std::move(o.tag_)),
      inside_name_(std::move(o.inside_name_)),
      journal_fd_(std::move(o.journal_fd_)),
      target_fd_(std::move(o.target_fd_)),
      staging_fd_(std::move(o.staging_fd_)),
      new_fd_(std::move(o.new_fd_)),
      released_(std::exchange(o.released_, true)) {}

RestoreStage::~RestoreStage() {
    if (released_) return;
    new_fd_ = Fd();
    staging_fd_ = Fd();
    if (!staging_.empty() && !remove_tree(staging_))
        log::at(log::Level::Warn, kTarget, "[OpencodeWorkspace] restore staging cleanup failed path:{}",
                staging_.string());
    if (!journal_.empty()) remove_journal(journal_);
}

Unit RestoreStage::commit(const RestorePlan& plan) {
    if (!journal_.empty()) {
        const auto text = commit_text(target_, tag_, plan);
        for (const auto& copy : {sidecar(journal_, kCommitSuffix), staged_commit(staging_)})
            if (auto noted = write_whole(copy, text); !noted) return noted;
    }
    const int target = target_fd_.get(), staging = staging_fd_.get();
    Unit ok;
    // The folders made, and the files tried (the one that failed is taken back too, as far as it went).
    std::size_t folders = 0, files = 0;
    while (ok && folders < plan.missing.size()) {
        ok = make_folder(target, plan.missing[folders], 0755);
        if (ok) ++folders;
    }
    while (ok && files < plan.files.size()) ok = put_in_place(target, staging, plan.files[files++]);
    if (ok) {
        // Every file is in place: the journal is done with, and the staging folder holds what was replaced.
        if (!journal_.empty()) forget_commit(journal_, staging_);
        return {};
    }
    // Undone from the file that failed back to the first; a kill meanwhile is undone at the next start.
    if (!journal_.empty()) mark_undo(journal_);
    bool whole = true;
    for (std::size_t i = files; i-- > 0;) whole = take_back(target, staging, plan.files[i]) && whole;
    for (std::size_t i = folders; i-- > 0;) remove_made_folder(target, plan.missing[i]);
    if (!whole) {
        // The staging folder may hold a file the workspace had: kept, with the journal for the next start.
        released_ = true;
        log::at(log::Level::Warn, kTarget,
                "[OpencodeWorkspace] restore could not put every file back target:{} staging kept:{}", target_.string(),
                staging_.string());
        return ok;
    }
    if (!journal_.empty()) forget_commit(journal_, staging_);
    return ok;
}

std::vector<fs::path> finish_interrupted_restores(const fs::path& journal_dir) {
    std::vector<fs::path> done;
    std::vector<Fd> held;
    for (const auto& [path, tag] : idle_journals(journal_dir, true, held)) {
        auto text = read_whole_file(path);
        auto fields = text ? nul_fields(*text) : std::nullopt;
        const bool whole = fields && !fields->empty() && fields->front() == kSwapJournalMagic
                               ? finish_swap(*fields, path, done)
                               : finish_one(path, tag, done);
        if (whole) remove_journal(path);
    }
    return done;
}

std::vector<UnfinishedRestore> unfinished_restores(const fs::path& journal_dir) {
    std::vector<UnfinishedRestore> out;
    std::vector<Fd> held;
    for (const auto& [path, tag] : idle_journals(journal_dir, false, held)) {
        auto text = read_whole_file(path);
        auto fields = text ? nul_fields(*text) : std::nullopt;
        if (fields && fields->size() == 4 && fields->front() == kSwapJournalMagic) {
            out.push_back({(*fields)[1], (*fields)[2], path, "it was cut short"});
            continue;
        }
        const auto a = assess(path, tag);
        auto why = why_unprovable(a);
        out.push_back({a.journal ? a.journal->target : fs::path(), staging_text(a, tag), path,
                       why.empty() ? "its files could not all be moved" : why});
    }
    return out;
}

}  // namespace orv::opencode_workspace_service
