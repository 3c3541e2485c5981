// Backups read back with Python's zipfile, restores of archives it writes, and hostile archives that must
// stay inside their target.
#include "agents_fixture.hpp"

namespace orv::testing {
namespace {

class Backups : public AgentsApp {
protected:
    std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
        ProcessOptions o;
        o.args = {"-c", script};
        o.args.insert(o.args.end(), args.begin(), args.end());
        auto r = run_process("/usr/bin/env", [&] {
            ProcessOptions p = o;
            p.args.insert(p.args.begin(), "python3");
            return p;
        }());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
    std::string workspace(const std::filesystem::path& path) {
        auto w = call("opencode_workspace_create", {{"label", "W"}, {"path", path.string()}});
        EXPECT_TRUE(w.has_value()) << w.error();
        return w ? (*w)["id"].get<std::string>() : "";
    }
};

constexpr const char* kListZip = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    print(i.filename, oct(i.external_attr >> 16), i.date_time[:3], i.compress_type, len(z.read(i)))
)PY";

TEST_F(Backups, ZipfileReadsEveryFileAndFolderButNoLinkNorTheBackupItself) {
    auto src = dir_.path() / "ws";
    std::filesystem::create_directories(src / "sub" / "empty");
    write_file(src / "top.txt", "hello");
    write_file(src / "sub" / "big.bin", random_bytes(200000, 7));
    std::filesystem::create_symlink("/etc", src / "etc-link");
    std::filesystem::create_symlink(src / "top.txt", src / "file-link");
    auto id = workspace(src);
    ASSERT_TRUE(
        call("opencode_workspace_backup", {{"id", id}, {"destPath", (dir_.path() / "out" / "b.zip").string()}}));
    auto listing = python(kListZip, {(dir_.path() / "out" / "b.zip").string()});
    EXPECT_NE(listing.find("top.txt 0o100755 (1980, 1, 1) 8 5"), std::string::npos) << listing;
    EXPECT_NE(listing.find("sub/ 0o40755 (1980, 1, 1)"), std::string::npos) << listing;
    EXPECT_NE(listing.find("sub/empty/ 0o40755"), std::string::npos) << listing;
    EXPECT_NE(listing.find("sub/big.bin 0o100755 (1980, 1, 1) 8 200000"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("link"), std::string::npos) << listing;
    EXPECT_EQ(split_lines(listing).size(), 4u) << listing;

    // A backup written into the workspace leaves itself out.
    ASSERT_TRUE(call("opencode_workspace_backup", {{"id", id}, {"destPath", (src / "self.zip").string()}}));
    EXPECT_EQ(python(kListZip, {(src / "self.zip").string()}).find("self.zip"), std::string::npos);

    auto target = dir_.path() / "restored";
    ASSERT_TRUE(call("opencode_workspace_restore",
                     {{"targetPath", target.string()}, {"zipPath", (dir_.path() / "out" / "b.zip").string()}}));
    EXPECT_EQ(read_file(target / "top.txt"), "hello");
    EXPECT_EQ(read_file(target / "sub" / "big.bin"), random_bytes(200000, 7));
    EXPECT_TRUE(std::filesystem::is_directory(target / "sub" / "empty"));
}

TEST_F(Backups, BackupErrorsNameTheIdOrTheDirectory) {
    EXPECT_EQ(call("opencode_workspace_backup", {{"id", "workspace-x"}, {"destPath", "/tmp/x.zip"}}).error(),
              "workspace not found: workspace-x");
    auto gone = dir_.path() / "gone";
    auto id = workspace(gone);
    std::filesystem::remove_all(gone);
    EXPECT_EQ(call("opencode_workspace_backup", {{"id", id}, {"destPath", (dir_.path() / "g.zip").string()}}).error(),
              "workspace not found: " + gone.string());
    write_file(dir_.path() / "nota.zip", "not a zip");
    auto r = call("opencode_workspace_restore",
                  {{"targetPath", (dir_.path() / "t").string()}, {"zipPath", (dir_.path() / "nota.zip").string()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("zip: ", 0), 0u) << r.error();
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "t"));
}

constexpr const char* kHostileZip = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w')
for name in ['../up.txt', '/abs.txt', 'C:drive.txt', 'a/../../climb.txt', '\\\\server\\share.txt', 'a/../kept.txt',
             'win\\dir\\file.txt', 'windir\\', 'link/escaped.txt', 'ok/inner.txt']:
    z.writestr(name, 'payload:' + name)
z.close()
)PY";

TEST_F(Backups, AHostileArchiveStaysInsideItsTarget) {
    auto zip = dir_.path() / "hostile.zip";
    python(kHostileZip, {zip.string()});
    auto base = dir_.path() / "base";
    auto target = base / "target";
    auto outside = dir_.path() / "outside";
    std::filesystem::create_directories(target);
    std::filesystem::create_directories(outside);
    // A link already in the target that points out of it.
    std::filesystem::create_symlink(outside, target / "link");
    LogCapture logs;
    auto r = call("opencode_workspace_restore", {{"targetPath", target.string()}, {"zipPath", zip.string()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("io: ", 0), 0u) << r.error();
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    for (const auto* skipped : {"../up.txt", "/abs.txt", "C:drive.txt", "a/../../climb.txt"})
        EXPECT_TRUE(logs.contains(std::string("restore skipping unsafe entry:") + skipped)) << skipped;
    EXPECT_FALSE(std::filesystem::exists(base / "up.txt"));
    EXPECT_FALSE(std::filesystem::exists(base / "climb.txt"));
    EXPECT_EQ(read_file(target / "kept.txt"), "payload:a/../kept.txt");
    EXPECT_EQ(read_file(target / "win" / "dir" / "file.txt"), "payload:win\\dir\\file.txt");
    EXPECT_TRUE(std::filesystem::is_directory(target / "windir"));
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "base"))
        EXPECT_EQ(e.path().string().find('\\'), std::string::npos) << e.path();

    // Without the link the rest of the archive unpacks.
    std::filesystem::remove(target / "link");
    ASSERT_TRUE(call("opencode_workspace_restore", {{"targetPath", target.string()}, {"zipPath", zip.string()}}));
    EXPECT_EQ(read_file(target / "ok" / "inner.txt"), "payload:ok/inner.txt");
    EXPECT_EQ(read_file(target / "link" / "escaped.txt"), "payload:link/escaped.txt");
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST(EntryNames, UnsafeNamesAreRecognisedWithEitherSeparator) {
    struct Case {
        const char* name;
        bool safe;
    };
    const Case cases[] = {{"a/b", true},        {"a/../b", true},        {"./a", true},  {"a\\b\\", true},
                          {"../x", false},      {"/x", false},           {"\\x", false}, {"C:x", false},
                          {"a/../../x", false}, {"a\\..\\..\\x", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(opencode_workspace_service::is_safe_entry_name(c.name), c.safe) << c.name;
}

}  // namespace
}  // namespace orv::testing
