// Unpacking and swapping in an update package: a sound tree lands whole, and every entry that would reach
// outside the install folder or carry setuid/setgid bits is refused before anything is swapped.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "services/updater/package_install.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

namespace fs = std::filesystem;

// One member of a test archive. Tests fill it by position, so the order of the fields matters:
// {"lib", AE_IFDIR, 0755, {}, {}} is a folder with neither data nor hardlink. A hard link keeps
// the type AE_IFREG, and tar_gz tells it from a plain file by a non-empty hardlink alone.
struct Entry {
    std::string name;
    unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO
    unsigned mode = 0644;
    std::string data;      // file content, or the link target
    std::string hardlink;  // set: a hard link to this path
};

// Builds the package in memory with libarchive. Entries are written in the order given and their
// names unchanged, so a test can put a sound entry first and a name such as "../evil" after it.
std::string tar_gz(const std::vector<Entry>& entries) {
    std::string out;
    // The deleter frees the writer on every way out. The writer holds a pointer to out, so out is
    // declared first and outlives it.
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
    // libarchive calls this for each block of compressed output. It has to report how many bytes
    // it took, and a smaller number than n would count as a partial write.
    auto sink = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
    };
    archive_write_open(a.get(), &out, nullptr, sink, nullptr);
    for (const auto& e : entries) {
        auto* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.mode);
        if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
        // The tar header goes out before the content, so the size has to be set by now. A hard
        // link has no content of its own, so it gets neither a size nor data.
        if (e.type == AE_IFREG && e.hardlink.empty())
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        archive_write_header(a.get(), entry);
        if (e.type == AE_IFREG && e.hardlink.empty()) archive_write_data(a.get(), e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and the gzip trailer through sink. Until then out holds an
    // incomplete archive.
    archive_write_close(a.get());
    return out;
}

// A file that is missing or cannot be opened gives an empty string, so comparing the result with
// non-empty text also proves that the file exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The entry an install cannot do without: a package lacking this name is refused further down.
// Putting it first in the other packages ensures that a refusal there has another cause.
const Entry kProgram{"orvantix_terminal", AE_IFREG, 0755, "#!/bin/sh\necho new\n", {}};

// An old install to be replaced, one level below the temporary folder so that whatever appears
// beside it can be checked. The initializer of dir uses tmp, so tmp must be declared first.
struct InstallTree {
    TempDir tmp;
    fs::path dir = tmp / "opt-orvterminal";
    InstallTree() {
        fs::create_directories(dir / "lib");
        std::ofstream(dir / "orvantix_terminal") << "old";
        std::ofstream(dir / "lib" / "old.so") << "old";
    }
};

// The package has no folder entries for share or share/doc, so the installer must make parent
// folders itself. It also carries a symbolic link and a hard link, which must both work after the
// swap.
TEST(PackageInstall, ASoundTreeReplacesTheInstallFolderWhole) {
    InstallTree t;
    auto pkg = tar_gz({{"lib", AE_IFDIR, 0755, {}, {}},
                       kProgram,
                       {"lib/new.so", AE_IFREG, 0644, "so", {}},
                       {"lib/current.so", AE_IFLNK, 0777, "new.so", {}},
                       {"share/doc/README", AE_IFREG, 0644, "readme", {}},
                       {"orvterm", AE_IFREG, 0755, {}, "orvantix_terminal"}});
    auto ok = updater::install_package(pkg, t.dir);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(read(t.dir / "orvantix_terminal"), kProgram.data);
    EXPECT_EQ(fs::status(t.dir / "orvantix_terminal").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // The link's target is relative to lib, so this read ends up at lib/new.so.
    EXPECT_EQ(read(t.dir / "lib" / "current.so"), "so");
    EXPECT_EQ(read(t.dir / "orvterm"), kProgram.data);
    EXPECT_EQ(read(t.dir / "share/doc/README"), "readme");
    // The package does not name old.so. Its absence shows that the folder was replaced and not
    // merged with the old one.
    EXPECT_FALSE(fs::exists(t.dir / "lib" / "old.so"));
    // Nothing is left beside the install folder.
    EXPECT_FALSE(fs::exists(t.tmp / "opt-orvterminal.new"));
    // The one entry counted is the install folder. Unlike the check by name above, this also finds
    // leftovers under other names.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.tmp.path()), fs::directory_iterator()), 1);
}

TEST(PackageInstall, EntriesThatLeaveTheFolderOrCarrySetIdBitsAreRefused) {
    struct Case {
        Entry bad;
        std::string want;
    };
    // Links are judged by where they lead: lib/up starts in lib, so its first ".." reaches the
    // install folder and the second leaves it. The error still names the entry and not the target.
    // In the modes, 04000 is setuid and 02000 is setgid.
    std::vector<Case> cases{
        {{"../evil", AE_IFREG, 0644, "x", {}}, "Update package entry leaves the install folder: ../evil"},
        {{"lib/../../evil", AE_IFREG, 0644, "x", {}}, "Update package entry leaves the install folder: lib/../../evil"},
        {{"/tmp/evil", AE_IFREG, 0644, "x", {}}, "Update package entry leaves the install folder: /tmp/evil"},
        {{"etc", AE_IFLNK, 0777, "/etc", {}}, "Update package entry leaves the install folder: etc"},
        {{"lib/up", AE_IFLNK, 0777, "../../outside", {}}, "Update package entry leaves the install folder: lib/up"},
        {{"passwd", AE_IFREG, 0644, {}, "../../etc/passwd"}, "Update package entry leaves the install folder: passwd"},
        {{"helper", AE_IFREG, 04755, "x", {}}, "Update package entry carries setuid/setgid bits: helper"},
        {{"group-helper", AE_IFREG, 02755, "x", {}}, "Update package entry carries setuid/setgid bits: group-helper"},
        {{"pipe", AE_IFIFO, 0644, {}, {}}, "Update package entry is not a file, folder or link: pipe"},
    };
    for (const auto& c : cases) {
        // Each case gets a new tree, so nothing left by one case can affect the next.
        InstallTree t;
        // The program comes before the bad entry, so the package would be complete without it, and
        // unpacking may have begun when the refusal comes.
        auto r = updater::install_package(tar_gz({kProgram, c.bad}), t.dir);
        ASSERT_FALSE(r) << c.bad.name;
        EXPECT_EQ(r.error(), c.want);
        // The old install is untouched and the half-unpacked tree is gone.
        EXPECT_EQ(read(t.dir / "orvantix_terminal"), "old") << c.bad.name;
        EXPECT_FALSE(fs::exists(t.tmp / "opt-orvterminal.new")) << c.bad.name;
        // The staging folder and the install folder share a parent, so "../evil" taken from either
        // would land here.
        EXPECT_FALSE(fs::exists(t.tmp / "evil")) << c.bad.name;
    }
}

TEST(PackageInstall, ATreeWithoutTheProgramOrABrokenArchiveChangesNothing) {
    InstallTree t;
    auto r = updater::install_package(tar_gz({{"README", AE_IFREG, 0644, "x", {}}}), t.dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Update package holds no program orvantix_terminal");
    auto pkg = tar_gz({kProgram});
    // The first 30 bytes keep the 10-byte gzip header but cut the compressed data short, while the
    // other text is not an archive from its first byte. Both must give the same kind of error.
    for (const auto& broken : {pkg.substr(0, 30), std::string("not an archive at all")}) {
        auto r2 = updater::install_package(broken, t.dir);
        ASSERT_FALSE(r2);
        EXPECT_TRUE(r2.error().starts_with("Update package is damaged: ")) << r2.error();
    }
    // All three refused packages went to the same tree, so this one check covers them together.
    EXPECT_EQ(read(t.dir / "orvantix_terminal"), "old");
    EXPECT_FALSE(fs::exists(t.tmp / "opt-orvterminal.new"));
}

TEST(PackageInstall, AFolderTheUserCannotWriteIsRefusedWithAClearError) {
    // Permission bits do not stop root, so the install would not be refused.
    if (::geteuid() == 0) GTEST_SKIP() << "root may write everywhere";
    InstallTree t;
    // Only the parent loses its write permission. The install folder itself stays writable, yet
    // the new tree is staged beside it and that needs write access here.
    fs::permissions(t.tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = updater::install_package(tar_gz({kProgram}), t.dir);
    // Set back before the assertions, because a failing ASSERT leaves the test and the tree cannot
    // be deleted without write access.
    fs::permissions(t.tmp.path(), fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The install folder " + t.dir.string() +
                             " is not writable; update this installation through the system's package manager");
}

// A gzip of one file of `size` zero bytes, written in pieces: a small package that unpacks to a lot.
std::string zero_bomb(const std::string& name, la_int64_t size) {
    std::string out;
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
    archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1");
    auto sink = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
    };
    archive_write_open(a.get(), &out, nullptr, sink, nullptr);
    // The program is written first with its real content. The large entry is recognised by its
    // name, so name must differ from the program's.
    for (const auto& e : {kProgram, Entry{name, AE_IFREG, 0644, {}, {}}}) {
        auto* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, e.mode);
        const bool bomb = e.name == name;
        archive_entry_set_size(entry, bomb ? size : static_cast<la_int64_t>(e.data.size()));
        archive_write_header(a.get(), entry);
        if (!bomb) archive_write_data(a.get(), e.data.data(), e.data.size());
        const std::string zeros(1 << 20, '\0');
        // One block of 1 MiB is reused for each piece, so the content is never in memory as a
        // whole. A size of 1088 MiB takes 1088 rounds, and std::min shortens the last piece when
        // size is not a multiple of the block.
        for (la_int64_t left = bomb ? size : 0; left > 0; left -= static_cast<la_int64_t>(zeros.size()))
            archive_write_data(a.get(), zeros.data(), static_cast<size_t>(std::min<la_int64_t>(left, 1 << 20)));
        archive_entry_free(entry);
    }
    archive_write_close(a.get());
    return out;
}

// A package of a few megabytes that would fill the disk is refused before it writes more than its bound;
// the old install stays and nothing is left beside it.
TEST(PackageInstall, APackageIsUnpackedOnlyUpToItsBound) {
    InstallTree t;
    // 64 MiB above the default bound of 1024 MiB, which makes 1088 MiB.
    const auto size = static_cast<la_int64_t>(updater::kMaxUnpackedBytes) + (64 << 20);
    auto pkg = zero_bomb("data.bin", size);
    // Confirms that the compressed package is small, so only its unpacked size can be the reason
    // for the refusal.
    ASSERT_LT(pkg.size(), 16u << 20);
    auto r = updater::install_package(pkg, t.dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Update package unpacks to more than 1073741824 bytes");
    EXPECT_EQ(read(t.dir / "orvantix_terminal"), "old");
    EXPECT_FALSE(fs::exists(t.tmp / "opt-orvterminal.new"));
    // A smaller bound holds the same way for a package that only just passes the default.
    auto small = updater::install_package(zero_bomb("data.bin", 8 << 20), t.dir, 4 << 20);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), "Update package unpacks to more than 4194304 bytes");
    // 3 MiB of zeros and the few bytes of the program stay below 4 MiB, so the same kind of
    // package now installs.
    EXPECT_TRUE(updater::install_package(zero_bomb("data.bin", 3 << 20), t.dir, 4 << 20));
}

// No file or folder of the new tree is writable by the group or others, whatever modes the package names.
TEST(PackageInstall, ModesAreKeptWithinOwnerWritable) {
    InstallTree t;
    ::umask(0);
    // With the umask at 0 the system strips no bits from new files, so the modes checked below are
    // the installer's own doing.
    auto pkg = tar_gz({{"orvantix_terminal", AE_IFREG, 0777, kProgram.data, {}},
                       {"lib", AE_IFDIR, 0777, {}, {}},
                       {"lib/data", AE_IFREG, 0666, "d", {}},
                       {"lib/plain", AE_IFREG, 0640, "p", {}}});
    auto ok = updater::install_package(pkg, t.dir);
    ::umask(022);
    // Checked only after the umask is 022 again, since a failure here leaves the test at once.
    ASSERT_TRUE(ok) << ok.error();
    auto mode = [](const fs::path& p) {
        // lstat looks at the path itself and does not follow links. The zeroed struct makes a
        // missing path read as mode 0, which matches none of the expected values.
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    // The write bits of group and others (022) are cleared: 0777 becomes 0755 and 0666 becomes
    // 0644. 0640 has neither bit and stays as it is.
    EXPECT_EQ(mode(t.dir / "orvantix_terminal"), 0755u);
    EXPECT_EQ(mode(t.dir / "lib"), 0755u);
    EXPECT_EQ(mode(t.dir / "lib" / "data"), 0644u);
    EXPECT_EQ(mode(t.dir / "lib" / "plain"), 0640u);
}

// A staging folder that a killed install left is removed; a link or a file of that name is left alone.
TEST(PackageInstall, ALeftoverStagingFolderIsRemovedAtStart) {
    InstallTree t;
    fs::create_directories(t.tmp / "opt-orvterminal.new" / "lib");
    std::ofstream(t.tmp / "opt-orvterminal.new" / "lib" / "half") << "x";
    updater::remove_leftover_staging(t.dir);
    EXPECT_FALSE(fs::exists(t.tmp / "opt-orvterminal.new"));
    EXPECT_EQ(read(t.dir / "orvantix_terminal"), "old");

    TempDir elsewhere;
    std::ofstream(elsewhere / "keep") << "mine";
    // The staging name now links to a folder elsewhere. Removal that followed the link would
    // delete keep, so both the link and its target must survive.
    fs::create_directory_symlink(elsewhere.path(), t.tmp / "opt-orvterminal.new");
    updater::remove_leftover_staging(t.dir);
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
    EXPECT_TRUE(fs::is_symlink(t.tmp / "opt-orvterminal.new"));
}

}  // namespace
}  // namespace orv::testing
