// Unpacking and swapping in an update package: a sound tree lands whole, and every entry that would reach
// outside the install folder or carry setuid/setgid bits is refused before anything is swapped.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "services/updater/package_install.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

namespace fs = std::filesystem;

struct Entry {
    std::string name;
    unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO
    unsigned mode = 0644;
    std::string data;      // file content, or the link target
    std::string hardlink;  // set: a hard link to this path
};

std::string tar_gz(const std::vector<Entry>& entries) {
    std::string out;
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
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
        if (e.type == AE_IFREG && e.hardlink.empty())
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        archive_write_header(a.get(), entry);
        if (e.type == AE_IFREG && e.hardlink.empty()) archive_write_data(a.get(), e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a.get());
    return out;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const Entry kProgram{"orvantix_terminal", AE_IFREG, 0755, "#!/bin/sh\necho new\n", {}};

struct InstallTree {
    TempDir tmp;
    fs::path dir = tmp / "opt-orvterminal";
    InstallTree() {
        fs::create_directories(dir / "lib");
        std::ofstream(dir / "orvantix_terminal") << "old";
        std::ofstream(dir / "lib" / "old.so") << "old";
    }
};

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
    EXPECT_EQ(read(t.dir / "lib" / "current.so"), "so");
    EXPECT_EQ(read(t.dir / "orvterm"), kProgram.data);
    EXPECT_EQ(read(t.dir / "share/doc/README"), "readme");
    EXPECT_FALSE(fs::exists(t.dir / "lib" / "old.so"));
    // Nothing is left beside the install folder.
    EXPECT_FALSE(fs::exists(t.tmp / "opt-orvterminal.new"));
    EXPECT_EQ(std::distance(fs::directory_iterator(t.tmp.path()), fs::directory_iterator()), 1);
}

TEST(PackageInstall, EntriesThatLeaveTheFolderOrCarrySetIdBitsAreRefused) {
    struct Case {
        Entry bad;
        std::string want;
    };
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
        InstallTree t;
        auto r = updater::install_package(tar_gz({kProgram, c.bad}), t.dir);
        ASSERT_FALSE(r) << c.bad.name;
        EXPECT_EQ(r.error(), c.want);
        // The old install is untouched and the half-unpacked tree is gone.
        EXPECT_EQ(read(t.dir / "orvantix_terminal"), "old") << c.bad.name;
        EXPECT_FALSE(fs::exists(t.tmp / "opt-orvterminal.new")) << c.bad.name;
        EXPECT_FALSE(fs::exists(t.tmp / "evil")) << c.bad.name;
    }
}

TEST(PackageInstall, ATreeWithoutTheProgramOrABrokenArchiveChangesNothing) {
    InstallTree t;
    auto r = updater::install_package(tar_gz({{"README", AE_IFREG, 0644, "x", {}}}), t.dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Update package holds no program orvantix_terminal");
    auto pkg = tar_gz({kProgram});
    for (const auto& broken : {pkg.substr(0, 30), std::string("not an archive at all")}) {
        auto r2 = updater::install_package(broken, t.dir);
        ASSERT_FALSE(r2);
        EXPECT_TRUE(r2.error().starts_with("Update package is damaged: ")) << r2.error();
    }
    EXPECT_EQ(read(t.dir / "orvantix_terminal"), "old");
    EXPECT_FALSE(fs::exists(t.tmp / "opt-orvterminal.new"));
}

TEST(PackageInstall, AFolderTheUserCannotWriteIsRefusedWithAClearError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write everywhere";
    InstallTree t;
    fs::permissions(t.tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = updater::install_package(tar_gz({kProgram}), t.dir);
    fs::permissions(t.tmp.path(), fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The install folder " + t.dir.string() +
                             " is not writable; update this installation through the system's package manager");
}

}  // namespace
}  // namespace orv::testing
