/*
 * Does the local file work behind the front end's browser, editor and upload preparation, straight
 * on POSIX calls and with failures returned as values that mostly name the path. No state is kept
 * between calls. A listing takes read_dir_entries and then sort_entries, which are separate steps.
 * Staging a file takes a directory, normally from private_temp_dir, and a tag from staging_tag;
 * stage_file makes a subdirectory for the tag and copies the file into it. Whether links are
 * followed differs by operation, and each choice of stat or lstat matters.
 */
#include "services/files/local_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/fd_io.hpp"
#include "core/utf8.hpp"
#include "services/files/local_files_text.hpp"

namespace orv::fs {

namespace stdfs = std::filesystem;

namespace {

// Text that is not UTF-8 counts as unset, so callers move on to their next choice. An empty value
// is returned as it is.
std::optional<std::string> usable_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

// Closes a descriptor at the end of a scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice, and by then the number may belong to another
    // open file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Expects a stat taken without following links. A link is then neither directory nor file and has
// size 0, while sockets, pipes and devices count as files.
FsEntry entry_from_stat(std::string name, const struct stat& st) {
    FsEntry e;
    e.name = std::move(name);
    bool link = S_ISLNK(st.st_mode);
    e.is_directory = S_ISDIR(st.st_mode) && !link;
    e.is_file = !S_ISDIR(st.st_mode) && !link;
    e.size = e.is_file ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Whole seconds, rounded down: tv_sec already is the floor, also for times before 1970.
    if (st.st_mtim.tv_sec >= 0) e.modify_time = st.st_mtim.tv_sec;
    return e;
}

// The last component of a path the way the file name of a copy is taken: none for "", "/", "x/.." and ".".
std::optional<std::string> file_name_of(const std::string& path) {
    auto name = stdfs::path(path).filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// Creates `dir` with mode 0700 or accepts it when it already is a private directory of this user.
Status ensure_owned_private_dir(const stdfs::path& dir) {
    // Trying mkdir first leaves no gap between a check and the creation. Parents are not created,
    // so a missing one is an error.
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return fail(last_os_error());
    struct stat st {};
    // lstat describes a link itself, so a link to a directory fails the S_ISDIR test below and is
    // refused.
    if (::lstat(dir.c_str(), &st) != 0) return fail(last_os_error());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return fail(fmt::format("'{}' is not a private directory of this user", dir.string()));
    // Any group or other bit triggers the chmod: 0755 & 077 is 055, so the mode is tightened to
    // 0700, while 0700 gives 0 and is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(last_os_error());
    return {};
}

Status copy_file_contents(const std::string& src, const std::string& dst) {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return fail(last_os_error());
    // The destination lies in the private directory; a link planted there is still never followed.
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return fail(last_os_error());
    std::vector<char> buf(256 * 1024);
    for (;;) {
        auto n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) break;
        auto w = write_all(out.fd, std::string_view(buf.data(), static_cast<std::size_t>(n)));
        if (!w) return w;
    }
    return {};
}

}  // namespace

Result<std::string> home_dir() {
    if (auto h = usable_env("HOME")) return *h;
    if (auto h = usable_env("USERPROFILE")) return *h;
    return fail("Cannot determine home directory");
}

Result<std::string> expand_full(std::string_view path) {
    if (path != "~" && !path.starts_with("~/")) return std::string(path);
    auto home = home_dir();
    if (!home) return home;
    // Dropping only the "~" keeps the slash: with the home "/home/u", "~/docs" becomes
    // "/home/u/docs" and "~" becomes "/home/u". A form such as "~bob/x" was already returned
    // unchanged above.
    return *home + std::string(path.substr(1));
}

Result<std::string> expand_prefix_only(std::string_view path) {
    if (!path.starts_with("~/")) return std::string(path);
    return expand_full(path);
}

json::Value to_json(const FsEntry& e) {
    json::Value v = {{"name", e.name}, {"isDirectory", e.is_directory}, {"isFile", e.is_file}, {"size", e.size}};
    v["modifyTime"] = e.modify_time ? json::Value(*e.modify_time) : json::Value(nullptr);
    return v;
}

Result<std::vector<FsEntry>> read_dir_entries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return fail(fmt::format("Failed to read dir '{}': {}", dir, last_os_error()));
    std::vector<FsEntry> out;
    // This descriptor belongs to `d` and ends with closedir; it must not be closed on its own.
    int dfd = ::dirfd(d);
    while (dirent* ent = ::readdir(d)) {
        std::string_view raw(ent->d_name);
        if (raw.starts_with('.')) continue;
        struct stat st {};
        // Looks the name up by its raw bytes, relative to the open directory; only the reported
        // name is decoded. An entry deleted since readdir returned it is skipped.
        if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back(entry_from_stat(utf8::decode_lossy(raw, utf8::Replace::EachByte), st));
    }
    ::closedir(d);
    return out;
}

void sort_entries(std::vector<FsEntry>& entries) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    // Each name is lower-cased once instead of at every comparison, and its index leads back to
    // the entry.
    for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(text::unicode_lower(entries[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        bool da = entries[a.second].is_directory, db = entries[b.second].is_directory;
        if (da != db) return da;
        return a.first < b.first;
    });
    std::vector<FsEntry> sorted;
    sorted.reserve(entries.size());
    // Entries may move only now, since the comparison reads them through their indexes. Files "b"
    // and "A" with a directory "Z" come out as "Z", "A", "b".
    for (auto& k : keys) sorted.push_back(std::move(entries[k.second]));
    entries = std::move(sorted);
}

Result<std::string> read_text_file(const std::string& path) {
    auto failed = [&](const std::string& why) { return fail(fmt::format("Failed to read file '{}': {}", path, why)); };
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return failed(last_os_error());
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        auto n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(last_os_error());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // Checked on the whole text, because a multi-byte character may be split between two reads.
    if (!utf8::is_valid(out)) return failed("stream did not contain valid UTF-8");
    return out;
}

Status write_text_file(const std::string& path, std::string_view content) {
    auto failed = [&](const std::string& why) { return fail(fmt::format("Failed to write file '{}': {}", path, why)); };
    // The mode applies to a new file only, less the umask. An existing file keeps its mode, and a
    // link is followed, so its target is rewritten.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.fd < 0) return failed(last_os_error());
    auto w = write_all(fd.fd, content);
    if (!w) return failed(w.error());
    return {};
}

Status delete_path(const std::string& path) {
    struct stat st {};
    // With lstat, a link to a directory goes to unlink below and its target stays untouched.
    if (::lstat(path.c_str(), &st) != 0) return fail(fmt::format("Failed to stat '{}': {}", path, last_os_error()));
    if (S_ISDIR(st.st_mode)) {
        // remove_all removes links inside the tree themselves and never follows them.
        std::error_code ec;
        stdfs::remove_all(path, ec);
        if (ec) return fail(fmt::format("Failed to remove dir '{}': {}", path, os_error_text(ec.value())));
        return {};
    }
    if (::unlink(path.c_str()) != 0) return fail(fmt::format("Failed to remove file '{}': {}", path, last_os_error()));
    return {};
}

Status rename_no_replace(const std::string& old_path, const std::string& new_path) {
    if (old_path == new_path) return {};
    struct stat st {};
    // Gives the clear message in the usual case. stat follows links, so a dangling link at the
    // destination passes here and is refused by the rename itself.
    if (::stat(new_path.c_str(), &st) == 0) return fail(fmt::format("Destination '{}' already exists", new_path));
    auto failed = [&](int err) {
        return fail(fmt::format("Failed to rename '{}' \u2192 '{}': {}", old_path, new_path, os_error_text(err)));
    };
    if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return failed(err);
    // A file system without RENAME_NOREPLACE: a hard link refuses an existing name just as well (files only).
    struct stat src {};
    if (::lstat(old_path.c_str(), &src) != 0) return failed(errno);
    // Directories cannot be hard-linked, so the error of the first attempt is reported.
    if (S_ISDIR(src.st_mode)) return failed(err);
    if (::link(old_path.c_str(), new_path.c_str()) != 0) return failed(errno);
    // Both names exist for a moment, so the data always has one. If the old name cannot be
    // removed, the new one is taken away again, with the errno saved before that call can change
    // it.
    if (::unlink(old_path.c_str()) != 0) {
        int e = errno;
        ::unlink(new_path.c_str());
        return failed(e);
    }
    return {};
}

Result<stdfs::path> private_temp_dir() {
    if (auto runtime = usable_env("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
        struct stat st {};
        // A runtime directory that is missing or owned by someone else leads to the fallback
        // below. Once it is accepted, a failure on the subdirectory is returned instead.
        if (::stat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
            auto dir = stdfs::path(*runtime) / "orvantix-terminal";
            auto ok = ensure_owned_private_dir(dir);
            if (!ok) return fail(fmt::format("Failed to create dir '{}': {}", dir.string(), ok.error()));
            return dir;
        }
    }
    auto base = usable_env("TMPDIR");
    if (!base || !base->starts_with('/')) base = "/tmp";
    // The user id keeps users of a shared base apart: user 1000 gets "orvantix-terminal-1000".
    auto dir = stdfs::path(*base) / fmt::format("orvantix-terminal-{}", ::getuid());
    auto ok = ensure_owned_private_dir(dir);
    if (!ok) return fail(fmt::format("Failed to create dir '{}': {}", dir.string(), ok.error()));
    return dir;
}

std::string staging_tag(std::int64_t unix_nanos) {
    // Keeps the low 32 bits, so 4294967301 (2^32 + 5) gives "00000005". Tags therefore repeat
    // about every 4.3 seconds.
    auto v = unix_nanos < 0 ? 0u : static_cast<std::uint32_t>(static_cast<std::uint64_t>(unix_nanos) & 0xFFFFFFFFu);
    return fmt::format("{:08x}", v);
}

std::int64_t now_unix_nanos() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return ns.count() < 0 ? 0 : ns.count();
}

Result<std::string> stage_file(const std::string& src, const stdfs::path& temp_dir, const std::string& tag) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) return fail(fmt::format("Failed to stat '{}': {}", src, last_os_error()));
    // stat followed links, so a link to a regular file passes and is staged under the link's name.
    // Refusing the rest also keeps the open from waiting on a pipe.
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("Not a regular file: '{}'", src));
    auto name = file_name_of(src);
    if (!name) return fail(fmt::format("No file name in '{}'", src));
    // Files of the same name stay apart under different tags. A repeated tag reuses its directory,
    // and the same name in it is overwritten.
    auto dir = temp_dir / ("ot-" + tag);
    auto made = ensure_owned_private_dir(dir);
    if (!made) return fail(fmt::format("Failed to create dir '{}': {}", dir.string(), made.error()));
    auto dst = (dir / *name).string();
    auto copied = copy_file_contents(src, dst);
    if (!copied) return fail(fmt::format("Failed to copy '{}' \u2192 '{}': {}", src, dst, copied.error()));
    return dst;
}

std::vector<std::string> drive_roots() {
    struct stat st {};
    if (::stat("/", &st) != 0) return {};
    return {"/"};
}

}  // namespace orv::fs
