/*
 * Unpacks a gzip-compressed tar from memory into a staging folder beside the install folder, then
 * exchanges the two in one rename. Each archive entry passes the path, type and mode checks and
 * the size and count limits before its header is written to disk. Staging shares the install
 * folder's parent because a rename cannot cross file systems. Until the exchange succeeds the
 * install folder is not changed, and a failed unpack, program check or exchange removes the
 * staging folder again.
 */
#include "services/updater/package_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <system_error>

#include "fmt/format.h"

namespace orv::updater {

namespace fs = std::filesystem;

namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// libarchive's text of the last error; it has none for some damaged input.
std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

// Whether a relative path stays inside its root when resolved from `base` (a folder inside the root).
bool stays_inside(const fs::path& base, const fs::path& rel) {
    if (rel.empty() || rel.is_absolute()) return false;
    // The depth is counted on the path text alone, without touching the disk. From base "lib",
    // "../bin/x" goes 1, 0, 1, 2 and is accepted; "../../x" goes 1, 0, -1 and is refused as soon
    // as it drops below the root, even if later parts would lead back in.
    int depth = 0;
    for (const auto& part : base / rel) {
        auto p = part.string();
        if (p == "..") {
            if (--depth < 0) return false;
        } else if (!p.empty() && p != ".") {
            ++depth;
        }
    }
    return true;
}

Status check_entry(archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    // A missing name becomes an empty one, which is refused below.
    std::string name = raw ? raw : "";
    fs::path path(name);
    if (name.empty() || !stays_inside({}, path))
        return fail(fmt::format("Update package entry leaves the install folder: {}", name));
    if (archive_entry_perm(e) & (S_ISUID | S_ISGID))
        return fail(fmt::format("Update package entry carries setuid/setgid bits: {}", name));
    // A hard link names another entry of the archive; it has no file type of its own.
    if (const char* hard = archive_entry_hardlink(e))
        return stays_inside({}, fs::path(hard))
                   ? Status{}
                   : fail(fmt::format("Update package entry leaves the install folder: {}", name));
    auto type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        return fail(fmt::format("Update package entry is not a file, folder or link: {}", name));
    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(e);
        // For an entry "lib/a", the target "../bin/x" stays inside and "../../x" does not. An
        // absolute or empty target is refused as well.
        if (!target || !stays_inside(path.parent_path(), fs::path(target)))
            return fail(fmt::format("Update package entry leaves the install folder: {}", name));
    }
    return {};
}

// What the unpacking may still write.
struct Budget {
    // What is left for the remaining entries; it shrinks by each entry's declared size, while
    // limit keeps the starting value for the error text.
    std::uint64_t bytes;
    std::uint64_t entries = kMaxPackageEntries;
    std::uint64_t limit;
};

std::string too_large(const Budget& b) { return fmt::format("Update package unpacks to more than {} bytes", b.limit); }

Status copy_data(archive* in, archive* out, Budget& budget) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        int r = archive_read_data_block(in, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        // Warnings are negative in libarchive too, so they also end the unpacking instead of
        // leaving a doubtful file.
        if (r < ARCHIVE_OK) return fail(fmt::format("Update package is damaged: {}", archive_text(in)));
        // The offset counts too: a sparse entry would otherwise claim a size it never writes.
        auto end = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
        // The end of the block is held against the whole remaining budget, since budget.bytes is
        // not lowered until the entry is complete. With 100 bytes left, a block of 20 at offset 90
        // ends at 110 and is refused.
        if (end > budget.bytes) return fail(too_large(budget));
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_OK)
            return fail(fmt::format("Update package could not be written: {}", archive_text(out)));
    }
}

Status extract_all(archive* in, archive* out, const fs::path& target, Budget& budget) {
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(in, &e);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_OK) return fail(fmt::format("Update package is damaged: {}", archive_text(in)));
        if (auto ok = check_entry(e); !ok) return ok;
        // The test sees the count before it is lowered: with 1 left the entry passes, with 0 left
        // the next one is refused. Folders and links count as well as files.
        if (budget.entries-- == 0)
            return fail(fmt::format("Update package has more than {} entries", kMaxPackageEntries));
        // A negative size counts as 0. Testing the declared size before the header is written
        // means an oversized entry creates no file.
        const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
        if (declared > budget.bytes) return fail(too_large(budget));
        // No file of the program is writable by anyone but its owner.
        archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
        std::string rel = archive_entry_pathname(e);
        // Joining paths drops the left side when the right side is absolute, so this relies on
        // check_entry having refused such names.
        archive_entry_set_pathname(e, (target / rel).c_str());
        // A hard link's target must be moved under the target folder too, or it would be looked up
        // from the working directory. A symbolic link keeps its relative text, which stays right
        // after the folder is renamed.
        if (const char* hard = archive_entry_hardlink(e)) archive_entry_set_hardlink(e, (target / hard).c_str());
        if (archive_write_header(out, e) < ARCHIVE_OK)
            return fail(fmt::format("Update package could not be written: {}", archive_text(out)));
        if (archive_entry_size(e) > 0)
            if (auto ok = copy_data(in, out, budget); !ok) return ok;
        // This cannot wrap below zero: declared was compared with the same budget above, and
        // copy_data does not change it.
        budget.bytes -= declared;
        if (archive_write_finish_entry(out) < ARCHIVE_OK)
            return fail(fmt::format("Update package could not be written: {}", archive_text(out)));
    }
}

// Creating, renaming or removing names in a folder takes both write and search permission on it.
bool writable(const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

}  // namespace

Status unpack_package(std::string_view archive_bytes, const fs::path& target, std::uint64_t max_bytes) {
    std::error_code ec;
    // create_directory returns false without an error when the folder is already there, so both
    // results are tested. An existing folder is refused to keep old files from mixing with the
    // package.
    if (!fs::create_directory(target, ec) || ec)
        return fail(fmt::format("could not create {}: {}", target.string(), ec ? ec.message() : "it exists"));
    Reader in(archive_read_new(), archive_read_free);
    Writer out(archive_write_disk_new(), archive_write_free);
    if (!in || !out) return fail(std::string("Update package could not be opened"));
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // The checks above give the clear error; these keep libarchive itself from following a way out.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    // libarchive reads straight from the caller's bytes, so they must stay valid until unpacking
    // ends.
    if (archive_read_open_memory(in.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
        return fail(fmt::format("Update package is damaged: {}", archive_text(in.get())));
    Budget budget{max_bytes, kMaxPackageEntries, max_bytes};
    auto done = extract_all(in.get(), out.get(), target, budget);
    // libarchive puts off some folder modes and times until the close, so it can still fail here.
    // An earlier error is kept, as the close is tested only after success.
    if (done && archive_write_close(out.get()) != ARCHIVE_OK)
        done = fail(fmt::format("Update package could not be written: {}", archive_text(out.get())));
    return done;
}

namespace {

fs::path normal_dir(const fs::path& install_dir) {
    auto dir = install_dir.lexically_normal();
    // "/opt/app/" has an empty file name and "/opt/app" as its parent. Without this step the
    // staging folder would be "/opt/app/.new", inside the folder it is to replace.
    if (dir.filename().empty()) dir = dir.parent_path();
    return dir;
}

}  // namespace

fs::path staging_dir(const fs::path& install_dir) {
    auto dir = normal_dir(install_dir);
    return dir.parent_path() / (dir.filename().string() + ".new");
}

void remove_leftover_staging(const fs::path& install_dir) {
    // An empty path would otherwise give ".new" in the working directory.
    if (install_dir.empty()) return;
    auto staging = staging_dir(install_dir);
    std::error_code ec;
    // Only a folder: a link or a file of that name is not ours to follow or remove.
    if (!fs::is_directory(fs::symlink_status(staging, ec))) return;
    fs::remove_all(staging, ec);
}

Status install_package(std::string_view archive_bytes, const fs::path& install_dir, std::uint64_t max_bytes) {
    auto dir = normal_dir(install_dir);
    auto parent = dir.parent_path();
    // The parent is where staging is made and the names are exchanged; the folder itself must be
    // writable because its old content is deleted after the swap.
    if (!writable(dir) || !writable(parent))
        return fail(fmt::format(
            "The install folder {} is not writable; update this installation through the system's package manager",
            dir.string()));
    auto staging = staging_dir(dir);
    std::error_code ec;
    // unpack_package refuses an existing folder, so the remains of an interrupted install have to
    // go first.
    fs::remove_all(staging, ec);
    if (auto ok = unpack_package(archive_bytes, staging, max_bytes); !ok) {
        fs::remove_all(staging, ec);
        return ok;
    }
    auto program = staging / kProgramName;
    // Tested before the swap, so that a package without a runnable program never takes the place
    // of the install.
    if (!fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) {
        fs::remove_all(staging, ec);
        return fail(fmt::format("Update package holds no program {}", kProgramName));
    }
    // One atomic exchange: the install folder is always whole, old or new.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
        // The error text is taken before the cleanup, whose own system calls may overwrite errno.
        auto err = std::error_code(errno, std::generic_category()).message();
        fs::remove_all(staging, ec);
        return fail(fmt::format("Could not swap in the new install folder: {}", err));
    }
    // After the exchange this name holds the old tree. A failure to delete it is ignored because
    // the new install is already in place; remove_leftover_staging can clear it later.
    fs::remove_all(staging, ec);
    return {};
}

}  // namespace orv::updater
