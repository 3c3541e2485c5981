// Backups read back with Python's zipfile, restores of archives it writes, and hostile archives that must
// stay inside their target.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>

#include "agents_fixture.hpp"

namespace orv::testing {
namespace {

class Backups : public AgentsApp {
protected:
    std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
        return run_python(script, args);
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
    // A refused restore makes no folder.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "t"));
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
    EXPECT_EQ(r.error(), "io: link: Invalid cross-device link (os error 18)");
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    for (const auto* skipped : {"../up.txt", "/abs.txt", "C:drive.txt", "a/../../climb.txt"})
        EXPECT_TRUE(logs.contains(std::string("restore skipping unsafe entry:") + skipped)) << skipped;
    // The refused restore wrote nothing, in the target or beside it.
    std::vector<std::string> left;
    for (auto& e : std::filesystem::recursive_directory_iterator(base)) left.push_back(e.path().string());
    EXPECT_EQ(left, (std::vector<std::string>{target.string(), (target / "link").string()}));

    // Without the link the rest of the archive unpacks, and still nothing climbs out.
    std::filesystem::remove(target / "link");
    ASSERT_TRUE(call("opencode_workspace_restore", {{"targetPath", target.string()}, {"zipPath", zip.string()}}));
    EXPECT_FALSE(std::filesystem::exists(base / "up.txt"));
    EXPECT_FALSE(std::filesystem::exists(base / "climb.txt"));
    EXPECT_EQ(read_file(target / "kept.txt"), "payload:a/../kept.txt");
    EXPECT_EQ(read_file(target / "win" / "dir" / "file.txt"), "payload:win\\dir\\file.txt");
    EXPECT_TRUE(std::filesystem::is_directory(target / "windir"));
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "base"))
        EXPECT_EQ(e.path().string().find('\\'), std::string::npos) << e.path();
    EXPECT_EQ(read_file(target / "ok" / "inner.txt"), "payload:ok/inner.txt");
    EXPECT_EQ(read_file(target / "link" / "escaped.txt"), "payload:link/escaped.txt");
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// What a backup answered: its skipped entries as "name kind", sorted, and its changed files.
std::vector<std::string> skipped_of(const json::Value& a) {
    std::vector<std::string> out;
    for (const auto& s : a["skipped"]) out.push_back(s["name"].get<std::string>() + " " + s["kind"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}
std::vector<std::string> changed_of(const json::Value& a) {
    std::vector<std::string> out;
    for (const auto& s : a["sizeChanged"]) out.push_back(s.get<std::string>());
    return out;
}

// A listening unix socket at `path`, closed when dropped.
class ListeningSocket {
public:
    explicit ListeningSocket(const std::filesystem::path& path)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        EXPECT_LT(path.string().size(), sizeof addr.sun_path) << path;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ~ListeningSocket() { ::close(fd_); }

private:
    int fd_;
};

constexpr const char* kNamesAndSizes = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    print(i.filename, i.file_size)
)PY";

// Named pipes, a listening socket and (as root) a device node are left out, each named in the answer and the
// log, and never opened: an open of a pipe without a writer would wait for ever. The rest is in the archive.
TEST_F(Backups, PipesSocketsAndDevicesAreLeftOutByNameAndTheRestIsBackedUp) {
    auto src = dir_.path() / "ws";
    std::filesystem::create_directories(src / "sub");
    write_file(src / "a.txt", "alpha");
    write_file(src / "sub" / "b.txt", "beta");
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((src / "sub" / "fifo").c_str(), 0600), 0);
    ListeningSocket sock(src / "agent.sock");
    std::vector<std::string> expected{"agent.sock socket", "pipe named pipe", "sub/fifo named pipe"};
    if (::geteuid() == 0) {
        // /dev/null's numbers: reading it would store an empty file.
        ASSERT_EQ(::mknod((src / "sub" / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
        expected.push_back("sub/null character device");
        std::sort(expected.begin(), expected.end());
    }
    const auto id = workspace(src);
    const auto zip = dir_.path() / "b.zip";
    LogCapture logs;
    // Should the backup wait in a pipe's open, a writer opened once on each lets it go on, so that the test
    // fails instead of hanging.
    std::promise<void> answered;
    auto released = std::async(std::launch::async, [&, done = answered.get_future()]() mutable {
        if (done.wait_for(std::chrono::seconds(15)) == std::future_status::ready) return false;
        for (const auto& p : {src / "pipe", src / "sub" / "fifo"}) {
            int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) ::close(w);
        }
        return true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto a = call("opencode_workspace_backup", {{"id", id}, {"destPath", zip.string()}});
    const auto took = std::chrono::steady_clock::now() - started;
    answered.set_value();
    EXPECT_FALSE(released.get()) << "the backup waited in the open of a pipe";
    EXPECT_LT(took, std::chrono::seconds(10));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(skipped_of(*a), expected) << json::compact(*a);
    EXPECT_TRUE(changed_of(*a).empty());
    EXPECT_TRUE(logs.contains("backup skipping named pipe:" + (src / "pipe").string()));
    EXPECT_TRUE(logs.contains("backup skipping socket:" + (src / "agent.sock").string()));
    EXPECT_TRUE(logs.contains("[OpencodeWorkspace] backup src:" + src.string() + " dest:" + zip.string() + " ok"));
    auto listing = split_lines(python(kNamesAndSizes, {zip.string()}));
    std::sort(listing.begin(), listing.end());
    EXPECT_EQ(listing, (std::vector<std::string>{"a.txt 5", "sub/ 0", "sub/b.txt 4"}));
}

// A failure that remains names the file it is about: a destination below a file, and (for a user other than
// root, who lists anything) a folder of the workspace that cannot be listed.
TEST_F(Backups, AFailureNamesTheFileItIsAbout) {
    auto src = dir_.path() / "ws";
    std::filesystem::create_directories(src / "locked");
    write_file(src / "locked" / "x.txt", "x");
    write_file(dir_.path() / "plain", "a file");
    const auto id = workspace(src);
    auto a = call("opencode_workspace_backup", {{"id", id}, {"destPath", (dir_.path() / "plain" / "b.zip").string()}});
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().starts_with("io: " + (dir_.path() / "plain").string() + ": ")) << a.error();
    if (::geteuid() == 0) return;
    ASSERT_EQ(::chmod((src / "locked").c_str(), 0), 0);
    a = call("opencode_workspace_backup", {{"id", id}, {"destPath", (dir_.path() / "b.zip").string()}});
    ::chmod((src / "locked").c_str(), 0755);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "io: " + (src / "locked").string() + ": Permission denied (os error 13)");
}

// Waits for the first read of `file` by anyone; false after the limit.
bool await_first_read(int inotify) {
    pollfd p{inotify, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    alignas(inotify_event) char buf[4096];
    return ::read(inotify, buf, sizeof buf) > 0;
}

// A file whose size changes while the backup reads it is named in the answer and the log; the archive holds
// what was read (a shrunk file up to where its end came, a grown one up to its size at the open) and stays
// whole: its local headers, descriptors and directory agree, for zipfile, unzip and the restore.
TEST_F(Backups, AFileWhoseSizeChangesWhileItIsReadIsNamedAndStoredConsistently) {
    struct Case {
        const char* name;
        bool shrink;
    };
    const std::string content = random_bytes(48 << 20, 31);
    for (const auto& c : {Case{"shrinks", true}, Case{"grows", false}}) {
        SCOPED_TRACE(c.name);
        auto src = dir_.path() / c.name;
        std::filesystem::create_directories(src);
        write_file(src / "before.txt", "before");
        const auto big = src / "big.bin";
        write_file(big, content);
        const auto id = workspace(src);
        const auto zip = dir_.path() / (std::string(c.name) + ".zip");
        int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, big.c_str(), IN_ACCESS), 0);
        LogCapture logs;
        auto backup = std::async(std::launch::async, [&] {
            return call("opencode_workspace_backup", {{"id", id}, {"destPath", zip.string()}});
        });
        // Once the backup has read the file's first piece: cut to 1 MiB, or 1 MiB more.
        ASSERT_TRUE(await_first_read(watch));
        ::close(watch);
        if (c.shrink)
            ASSERT_EQ(::truncate(big.c_str(), 1 << 20), 0);
        else
            std::ofstream(big, std::ios::app | std::ios::binary) << std::string(1 << 20, 'g');
        auto a = backup.get();
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(changed_of(*a), std::vector<std::string>{"big.bin"}) << json::compact(*a);
        EXPECT_TRUE(a->at("skipped").empty());
        EXPECT_TRUE(logs.contains("backup file size changed while read:" + big.string() + " opened:50331648"));
        ProcessOptions o;
        o.args = {"-tq", zip.string()};
        auto tested = run_process("/usr/bin/unzip", o);
        EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
        const auto target = dir_.path() / (std::string(c.name) + "-restored");
        auto restored =
            call("opencode_workspace_restore", {{"targetPath", target.string()}, {"zipPath", zip.string()}});
        ASSERT_TRUE(restored) << restored.error();
        const auto stored = read_file(target / "big.bin");
        EXPECT_EQ(read_file(target / "before.txt"), "before");
        if (c.shrink) {
            // What was read before the end came: at least the 1 MiB left, a prefix of the old content.
            EXPECT_GE(stored.size(), 1u << 20);
            EXPECT_LT(stored.size(), content.size());
        } else {
            EXPECT_EQ(stored.size(), content.size());
        }
        EXPECT_TRUE(content.starts_with(stored));
        auto listing = python(kNamesAndSizes, {zip.string()});
        EXPECT_NE(listing.find("big.bin " + std::to_string(stored.size())), std::string::npos) << listing;
    }
}

// A file with its folders.
void put(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    write_file(p, content);
}

TEST_F(Backups, ARestoreThroughALinkKeepsTheFolderAndWhatTheArchiveLacks) {
    auto src = dir_.path() / "src";
    put(src / "a.txt", "new a");
    put(src / "sub" / "b.txt", "new b");
    ASSERT_TRUE(
        call("opencode_workspace_backup", {{"id", workspace(src)}, {"destPath", (dir_.path() / "b.zip").string()}}));
    // The target is reached through a link, holds a file the archive lacks, a read-only file and a link.
    auto real = dir_.path() / "real";
    put(real / "a.txt", "old a");
    put(real / "keep" / "c.txt", "kept");
    ::chmod((real / "keep" / "c.txt").c_str(), 0444);
    std::filesystem::create_symlink("keep/c.txt", real / "c-link");
    std::filesystem::create_symlink(real, dir_.path() / "via-link");
    struct stat before {};
    struct stat folder {};
    ASSERT_EQ(::stat((real / "keep" / "c.txt").c_str(), &before), 0);
    ASSERT_EQ(::stat(real.c_str(), &folder), 0);
    ASSERT_TRUE(call("opencode_workspace_restore", {{"targetPath", (dir_.path() / "via-link").string()},
                                                    {"zipPath", (dir_.path() / "b.zip").string()}}));
    struct stat now {};
    ASSERT_EQ(::stat(real.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, folder.st_ino);
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() / "via-link"));
    EXPECT_EQ(read_file(real / "a.txt"), "new a");
    EXPECT_EQ(read_file(real / "sub" / "b.txt"), "new b");
    // A file the archive does not hold is the same file as before, mode and all.
    struct stat after {};
    ASSERT_EQ(::stat((real / "keep" / "c.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(mode_of(real / "keep" / "c.txt"), 0444u);
    EXPECT_EQ(std::filesystem::read_symlink(real / "c-link"), "keep/c.txt");
    // Nothing is left beside the target, and no journal.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".orv-restore-")) << e.path();
    const auto journals = opencode_workspace_service::restore_journal_dir(app_.state->paths->data_dir());
    EXPECT_TRUE(!std::filesystem::exists(journals) || std::filesystem::is_empty(journals));
}

// A journal as a restore writes it before it stages anything.
void write_journal(const std::filesystem::path& file, const std::filesystem::path& target,
                   const std::filesystem::path& staging, const std::filesystem::path& aside) {
    put(file,
        std::string("orv-restore-1") + '\0' + target.string() + '\0' + staging.string() + '\0' + aside.string() + '\0');
}

TEST(InterruptedRestores, TheNextStartPutsTheEarlierWorkspaceBackAndRemovesWhatAKillLeft) {
    TempDir dir;
    const auto journals = dir.path() / "journals";
    const auto base = dir.path() / "base";
    // Killed between setting the earlier workspace aside and renaming the staged one in: the target is gone.
    put(base / ".orv-restore-old-k1-ws" / "a.txt", "earlier");
    put(base / ".orv-restore-k1-ws" / "a.txt", "staged");
    write_journal(journals / "restore-k1", base / "ws", base / ".orv-restore-k1-ws", base / ".orv-restore-old-k1-ws");
    // Killed after the swap, while the earlier workspace was being removed.
    put(base / "ws2" / "a.txt", "restored");
    put(base / ".orv-restore-k2-ws2" / "x" / "half.txt", "earlier");
    ::chmod((base / ".orv-restore-k2-ws2" / "x").c_str(), 0500);
    write_journal(journals / "restore-k2", base / "ws2", base / ".orv-restore-k2-ws2",
                  base / ".orv-restore-old-k2-ws2");
    // Damaged (cut short), and one naming a folder that is not a restore's own: kept, never taken as done.
    put(journals / "restore-k3", "orv-restore-1\0/x");
    put(base / "victim" / "v.txt", "mine");
    write_journal(journals / "restore-k4", base / "ws2", base / "victim", base / ".orv-restore-old-k4-ws2");
    // A restore still running holds its journal locked: left alone.
    put(base / ".orv-restore-k5-ws3" / "a.txt", "staging");
    write_journal(journals / "restore-k5", base / "ws3", base / ".orv-restore-k5-ws3",
                  base / ".orv-restore-old-k5-ws3");
    int held = ::open((journals / "restore-k5").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    opencode_workspace_service::finish_interrupted_restores(journals);
    EXPECT_EQ(read_file(base / "ws" / "a.txt"), "earlier");
    EXPECT_EQ(read_file(base / "ws2" / "a.txt"), "restored");
    EXPECT_EQ(read_file(base / "victim" / "v.txt"), "mine");
    EXPECT_TRUE(std::filesystem::exists(base / ".orv-restore-k5-ws3" / "a.txt"));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(base)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".orv-restore-k5-ws3", "victim", "ws", "ws2"}));
    left.clear();
    for (const auto& e : std::filesystem::directory_iterator(journals)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"restore-k3", "restore-k4", "restore-k5"}));
    ::close(held);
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
