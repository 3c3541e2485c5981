// What a restore keeps and what it refuses: the folder and the files it does not restore stay (a writer and
// a shell working there lose nothing), and an archive that fails part way or would not fit the disk leaves the
// workspace exactly as it was, with an error that says why.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstddef>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <thread>

#include "agents_fixture.hpp"
#include "core/json.hpp"
#include "support/live_process.hpp"

namespace orv::testing {
namespace {

namespace fs = std::filesystem;

// Writes a zip from a JSON list of entries: {"name", and "text" or "random" (a byte count)}, a name ending in
// "/" being a folder; "stored" keeps an entry uncompressed, "damage" flips a byte in the middle of its data.
constexpr const char* kMakeZip = R"PY(
import json, random, sys, zipfile
path, spec = sys.argv[1], json.loads(sys.argv[2])
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    for e in spec:
        data = e['text'].encode() if 'text' in e else random.randbytes(e.get('random', 0))
        z.writestr(e['name'], data, compress_type=zipfile.ZIP_STORED if e.get('stored') else zipfile.ZIP_DEFLATED)
    damaged = [z.getinfo(e['name']) for e in spec if e.get('damage')]
raw = bytearray(open(path, 'rb').read())
for info in damaged:
    start = info.header_offset + 30 + len(info.filename.encode()) + int.from_bytes(raw[info.header_offset + 28:][:2], 'little')
    raw[start + info.compress_size // 2] ^= 0xFF
open(path, 'wb').write(raw)
)PY";

// Adds an entry of that many MiB of zero bytes, streamed in; with a fourth argument, both of its headers
// then give that number as its size.
constexpr const char* kAddZeros = R"PY(
import struct, sys, zipfile
path, name, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
with zipfile.ZipFile(path, 'a', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    with z.open(name, 'w', force_zip64=False) as f:
        block = bytes(1 << 20)
        for _ in range(mib):
            f.write(block)
if len(sys.argv) > 4:
    raw = bytearray(open(path, 'rb').read())
    # Local header: size at 22, name length at 26, name at 30; central header: 24, 28 and 46.
    for sig, size_at, len_at, name_at in ((b'PK\x03\x04', 22, 26, 30), (b'PK\x01\x02', 24, 28, 46)):
        i = raw.find(sig)
        while i >= 0:
            n = struct.unpack_from('<H', raw, i + len_at)[0]
            if raw[i + name_at:i + name_at + n] == name.encode():
                struct.pack_into('<I', raw, i + size_at, int(sys.argv[4]))
            i = raw.find(sig, i + 4)
    open(path, 'wb').write(raw)
)PY";

void make_zip(const fs::path& zip, const json::Value& entries) { run_python(kMakeZip, {zip.string(), entries.dump()}); }

void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    write_file(p, content);
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Everything below a folder, by relative path: each folder, each file's bytes, mode and inode, each link's
// text; and the folder's own inode.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out{{".", "folder " + std::to_string(inode_of(root))}};
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const auto rel = e.path().lexically_relative(root).string();
        const auto ino = std::to_string(inode_of(e.path()));
        if (e.is_symlink())
            out[rel] = "link " + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            out[rel] = "folder " + ino;
        else
            out[rel] = "file " + ino + " " + std::to_string(mode_of(e.path())) + " " + read_file(e.path());
    }
    return out;
}

// The restore's hidden folders beside the target or in it.
std::vector<fs::path> leftovers(const fs::path& target) {
    std::vector<fs::path> out;
    for (const auto& dir : {target.parent_path(), target})
        if (fs::is_directory(dir))
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string().starts_with(".orv-restore-")) out.push_back(e.path());
    return out;
}

class Restores : public AgentsApp {
protected:
    fs::path target = dir_.path() / "ws";
    fs::path zip = dir_.path() / "backup.zip";

    Result<json::Value> restore(const fs::path& into, const fs::path& from) {
        return call("opencode_workspace_restore", {{"targetPath", into.string()}, {"zipPath", from.string()}});
    }
    fs::path journals() const { return opencode_workspace_service::restore_journal_dir(app_.state->paths->data_dir()); }
    // Nothing of the restore is left: no hidden folder, no journal.
    void expect_no_trace(const fs::path& into, const std::string& why) {
        EXPECT_TRUE(leftovers(into).empty()) << why;
        EXPECT_TRUE(!fs::exists(journals()) || fs::is_empty(journals())) << why;
    }
};

TEST_F(Restores, EachFailurePartWayLeavesTheWorkspaceAsItWasAndSaysWhy) {
    const auto outside = dir_.path() / "outside";
    fs::create_directories(outside);
    struct Case {
        const char* why;
        json::Value entries;
        std::function<void(const fs::path&)> setup;
        std::string error;
    };
    auto text = [](const std::string& name, const std::string& t = "restored") {
        return json::Value{{"name", name}, {"text", t}};
    };
    auto none = [](const fs::path&) {};
    const std::string long_name(300, 'n');
    const Case cases[] = {
        {"a file and a folder of one name",
         {text("first.txt"), text("clash"), text("clash/inner.txt")},
         none,
         "io: clash/inner.txt: Not a directory (os error 20)"},
        {"a folder and then a file of one name",
         {text("first.txt"), {{"name", "dup/"}}, text("dup")},
         none,
         "io: dup: Is a directory (os error 21)"},
        {"a file, a folder of its name, then the file again",
         {text("first.txt"), text("p"), {{"name", "p/"}}, text("p")},
         none,
         "io: p/: Not a directory (os error 20)"},
        {"a 300-byte name", {text("first.txt"), text(long_name)}, none, "io: " + long_name + ": File name too long"},
        {"a 300-byte folder name",
         {text("first.txt"), text("sub/" + long_name + "/x")},
         none,
         "io: sub/" + long_name + ": File name too long"},
        {"a link at an entry's path",
         {text("first.txt"), text("linked.txt")},
         [](const fs::path& t) { fs::create_symlink("first.txt", t / "linked.txt"); },
         "io: linked.txt: Too many levels of symbolic links (os error 40)"},
        {"a link out of the workspace on an entry's folder",
         {text("first.txt"), text("out/escaped.txt")},
         [&](const fs::path& t) { fs::create_symlink(outside, t / "out"); },
         "io: out: Invalid cross-device link (os error 18)"},
        {"a folder of the workspace where a file goes",
         {text("first.txt"), text("sub")},
         [](const fs::path& t) { put(t / "sub" / "mine.txt", "mine"); },
         "io: sub: Is a directory (os error 21)"},
        {"a file of the workspace where a folder goes",
         {text("first.txt"), text("plain/x")},
         [](const fs::path& t) { put(t / "plain", "mine"); },
         "io: plain: Not a directory (os error 20)"},
        {"an entry whose data is damaged",
         {text("first.txt"), {{"name", "bad.bin"}, {"random", 200000}, {"stored", true}, {"damage", true}}},
         none,
         "io: bad.bin: "},
    };
    for (const auto& c : cases) {
        fs::remove_all(target);
        put(target / "first.txt", "earlier");
        put(target / "keep" / "kept.txt", "kept");
        c.setup(target);
        make_zip(zip, c.entries);
        const auto before = snapshot(target);
        auto r = restore(target, zip);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.why << ": " << r.error();
        EXPECT_EQ(snapshot(target), before) << c.why;
        EXPECT_TRUE(fs::is_empty(outside)) << c.why;
        expect_no_trace(target, c.why);
    }
    // Without the clash the same workspace takes the archive.
    make_zip(zip, {text("first.txt"), text("clash/inner.txt")});
    fs::remove(target / "out");
    ASSERT_TRUE(restore(target, zip));
    EXPECT_EQ(read_file(target / "first.txt"), "restored");
    EXPECT_EQ(read_file(target / "clash" / "inner.txt"), "restored");
}

TEST_F(Restores, TheProgramsOwnBackupOfAFileOfZerosRestoresByteForByte) {
    // A preallocated 300 MiB image beside ordinary files: its backup is a few hundred KiB.
    const std::string zeros(300u << 20, '\0');
    put(target / "disk.img", zeros);
    put(target / "notes" / "a.txt", "notes");
    auto w = call("opencode_workspace_create", {{"label", "W"}, {"path", target.string()}});
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(call("opencode_workspace_backup", {{"id", (*w)["id"]}, {"destPath", zip.string()}}));
    ASSERT_LT(fs::file_size(zip), 1u << 20);
    // Into the same workspace, whose files changed since, and into a folder that is not there yet.
    put(target / "disk.img", "changed");
    put(target / "notes" / "a.txt", "changed");
    const auto fresh = dir_.path() / "new" / "deeper" / "ws";
    for (const auto& into : {target, fresh}) {
        auto r = restore(into, zip);
        ASSERT_TRUE(r) << into << ": " << r.error();
        EXPECT_TRUE(read_file(into / "disk.img") == zeros) << into;
        EXPECT_EQ(read_file(into / "notes" / "a.txt"), "notes") << into;
        expect_no_trace(into, into.string());
    }
}

TEST_F(Restores, AnEntryLongerThanItsDeclaredSizeIsCutAndRefused) {
    put(target / "first.txt", "earlier");
    const auto before = snapshot(target);
    // An archive that gives a small size for an entry that expands far is cut at that size.
    make_zip(zip, {{{"name", "first.txt"}, {"text", "restored"}}});
    run_python(kAddZeros, {zip.string(), "liar.bin", "300", "1024"});
    auto r = restore(target, zip);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("liar.bin"), std::string::npos) << r.error();
    EXPECT_EQ(snapshot(target), before);
    expect_no_trace(target, "liar");
    // Refused before the restore noted or staged anything for a folder that was not there: none is made.
    const auto fresh = dir_.path() / "new" / "ws";
    r = restore(fresh, zip);
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(dir_.path() / "new"));
}

// A small file system of the test's own, mounted over a folder and removed with it.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, const std::string& options) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
        error_ = mounted_ ? "" : std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string error_;
};

TEST_F(Restores, AFullDiskLeavesTheWorkspaceAsItWas) {
    // Bytes: the workspace leaves 14 MiB free, the archive's files take 16 MiB.
    {
        const auto disk = dir_.path() / "bytes";
        SmallDisk mount(disk, "size=24m");
        if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.error();
        const auto ws = disk / "ws";
        put(ws / "first.txt", "earlier");
        put(ws / "filler.bin", random_bytes(10 << 20, 1));
        make_zip(zip, {{{"name", "first.txt"}, {"text", "restored"}}, {{"name", "big.bin"}, {"random", 16 << 20}}});
        const auto before = snapshot(ws);
        auto r = restore(ws, zip);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("io: No space left on device (os error 28): the backup's files need ", 0), 0u)
            << r.error();
        EXPECT_EQ(snapshot(ws), before);
        expect_no_trace(ws, "bytes");
        // Nor into a new folder on that disk: none is made.
        r = restore(disk / "fresh" / "ws", zip);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("io: No space left on device (os error 28): the backup's files need ", 0), 0u)
            << r.error();
        EXPECT_FALSE(fs::exists(disk / "fresh"));
        EXPECT_FALSE(fs::exists(journals()) && !fs::is_empty(journals()));
        // An archive that fits is restored on the same disk.
        make_zip(zip, {{{"name", "first.txt"}, {"text", "restored"}}, {{"name", "small.bin"}, {"random", 1 << 20}}});
        ASSERT_TRUE(restore(ws, zip));
        EXPECT_EQ(read_file(ws / "first.txt"), "restored");
        EXPECT_EQ(read_file(ws / "filler.bin").size(), 10u << 20);
        expect_no_trace(ws, "fits");
    }
    // Files: the disk runs out of them while the archive is unpacked.
    {
        const auto disk = dir_.path() / "files";
        SmallDisk mount(disk, "size=16m,nr_inodes=48");
        if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.error();
        const auto ws = disk / "ws";
        put(ws / "first.txt", "earlier");
        json::Value entries = json::Value::array();
        entries.push_back({{"name", "first.txt"}, {"text", "restored"}});
        for (int i = 0; i < 60; ++i) entries.push_back({{"name", "many/f" + std::to_string(i)}, {"text", "x"}});
        make_zip(zip, entries);
        const auto before = snapshot(ws);
        auto r = restore(ws, zip);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("No space left on device (os error 28)"), std::string::npos) << r.error();
        EXPECT_EQ(r.error().rfind("io: ", 0), 0u) << r.error();
        EXPECT_EQ(snapshot(ws), before);
        expect_no_trace(ws, "files");
    }
}

std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Many small files in many folders are written on a few threads beside the archive's reading, a large one as
// it is read: each lands whole, a replaced file keeps its mode, and the threads end with the restore.
TEST_F(Restores, ManySmallFilesAcrossFoldersLandWholeAndTheWritersEndWithTheRestore) {
    json::Value entries = json::Value::array();
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 1500; ++i) {
        const auto name = "d" + std::to_string(i % 30) + "/f" + std::to_string(i);
        auto text = std::string(static_cast<std::size_t>(i % 16), 'a' + static_cast<char>(i % 26)) + name;
        entries.push_back({{"name", name}, {"text", text}});
        expected[name] = text;
    }
    entries.push_back({{"name", "d7/large.bin"}, {"random", 3 << 20}});
    make_zip(zip, entries);
    put(target / "d3" / "f3", "earlier");
    fs::permissions(target / "d3" / "f3", fs::perms(0600));
    ASSERT_TRUE(restore(target, zip));
    const auto threads = thread_count();
    fs::remove_all(target);
    put(target / "d3" / "f3", "earlier");
    fs::permissions(target / "d3" / "f3", fs::perms(0600));
    ASSERT_TRUE(restore(target, zip));
    EXPECT_EQ(thread_count(), threads);
    for (const auto& [name, text] : expected) ASSERT_EQ(read_file(target / name), text) << name;
    EXPECT_EQ(fs::file_size(target / "d7" / "large.bin"), 3u << 20);
    EXPECT_EQ(mode_of(target / "d3" / "f3"), 0600u);
    expect_no_trace(target, "many files");
}

TEST_F(Restores, TheFolderAndWhatTheArchiveLacksStayForAWriterAndAShellWorkingThere) {
    // The archive: 24 files of 1 MiB, so that the restore takes a while.
    json::Value entries = json::Value::array();
    for (int i = 0; i < 24; ++i)
        entries.push_back({{"name", (i % 2 ? "sub/f" : "f") + std::to_string(i) + ".bin"}, {"random", 1 << 20}});
    entries.push_back({{"name", "notes.txt"}, {"text", "restored"}});
    make_zip(zip, entries);
    put(target / "notes.txt", "earlier");
    put(target / "sub" / "mine.txt", "mine");
    const auto folder = inode_of(target), sub = inode_of(target / "sub"), mine = inode_of(target / "sub" / "mine.txt");

    // A shell working in the folder, waiting for a line to write two files there.
    LiveProcess shell("/bin/sh",
                      {"-c",
                       "cd \"$1\" && echo ready && read line && echo \"$line\" > after.txt && "
                       "echo \"$line\" > sub/after.txt",
                       "sh", target.string()},
                      {});
    ASSERT_EQ(shell.read_line(std::chrono::seconds(10)), "ready");
    // A writer adding a file every 2 ms, in the folder and in its sub-folder, until the restore has answered.
    std::atomic<bool> answered{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (int i = 0; !answered || i < 2; ++i) {
            write_file(target / ("w" + std::to_string(i)), std::to_string(i));
            write_file(target / "sub" / ("w" + std::to_string(i)), std::to_string(i));
            written = i + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    while (written == 0) std::this_thread::yield();
    const int before = written;
    auto r = restore(target, zip);
    answered = true;
    writer.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_GT(written - before, 2) << "the writer ran during the restore";
    int lost = 0;
    for (int i = 0; i < written; ++i)
        for (const auto& dir : {target, target / "sub"})
            lost += !fs::exists(dir / ("w" + std::to_string(i))) ||
                    read_file(dir / ("w" + std::to_string(i))) != std::to_string(i);
    EXPECT_EQ(lost, 0) << "of " << 2 * written << " files the writer made";
    EXPECT_EQ(inode_of(target), folder);
    EXPECT_EQ(inode_of(target / "sub"), sub);
    EXPECT_EQ(inode_of(target / "sub" / "mine.txt"), mine);
    EXPECT_EQ(read_file(target / "notes.txt"), "restored");
    EXPECT_EQ(read_file(target / "sub" / "f1.bin").size(), 1u << 20);

    shell.write_line("still here");
    EXPECT_EQ(shell.wait_exit(std::chrono::seconds(10)), 0);
    EXPECT_EQ(read_file(target / "after.txt"), "still here\n");
    EXPECT_EQ(read_file(target / "sub" / "after.txt"), "still here\n");
    expect_no_trace(target, "writer");
}

TEST_F(Restores, ATargetWithNoRoomBesideIsStagedInsideItAndStillKeepsItsFolder) {
    // The target is the root of its own file system: nothing can be renamed in from beside it.
    const auto disk = dir_.path() / "mnt";
    SmallDisk mount(disk, "size=32m");
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.error();
    put(disk / "first.txt", "earlier");
    put(disk / "mine.txt", "mine");
    const auto folder = inode_of(disk), mine = inode_of(disk / "mine.txt");
    make_zip(zip, {{{"name", "first.txt"}, {"text", "restored"}}, {{"name", "new/inner.txt"}, {"text", "inner"}}});
    auto r = restore(disk, zip);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(disk / "first.txt"), "restored");
    EXPECT_EQ(read_file(disk / "new" / "inner.txt"), "inner");
    EXPECT_EQ(inode_of(disk), folder);
    EXPECT_EQ(inode_of(disk / "mine.txt"), mine);
    expect_no_trace(disk, "inside");
}

// With this for `rename_errno`, the child is killed at such a rename instead.
constexpr int kKilledThere = -1;

// Runs the restore in a child process that refuses renameat2 with any of `rename_flags` with `rename_errno`
// (EINVAL: as a file system without them), links with EPERM when `no_links`, and renameat without flags with
// EACCES when `no_plain_renames`; the error text, empty when
// the restore succeeded, "killed" when it was killed at the rename.
std::string restore_refusing(const fs::path& target, const fs::path& zip, const fs::path& journals,
                             unsigned rename_flags, int rename_errno = EINVAL, bool no_links = false,
                             bool no_plain_renames = false) {
    int out[2];
    if (::pipe(out) != 0) return "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, no_links ? SECCOMP_RET_ERRNO | EPERM : SECCOMP_RET_ALLOW),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, no_plain_renames ? SECCOMP_RET_ERRNO | EACCES : SECCOMP_RET_ALLOW),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, rename_flags, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, rename_errno == kKilledThere
                                          ? SECCOMP_RET_KILL_PROCESS
                                          : SECCOMP_RET_ERRNO | static_cast<unsigned>(rename_errno)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            ::_exit(2);
        auto r = opencode_workspace_service::restore(target, zip, journals);
        const auto text = r ? std::string() : r.error().display();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) return "killed";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended with status " + std::to_string(status);
    return text;
}

TEST_F(Restores, WithoutExchangesOrLinksTheFilesAreStillMovedInWhole) {
    make_zip(zip, {{{"name", "first.txt"}, {"text", "restored"}}, {{"name", "new/inner.txt"}, {"text", "inner"}}});
    struct Case {
        const char* why;
        unsigned rename_flags;
        bool no_links;
    };
    const Case cases[] = {
        {"no exchange", RENAME_EXCHANGE, false},
        {"no exchange, no replace guard", RENAME_EXCHANGE | RENAME_NOREPLACE, false},
        {"no exchange, no replace guard, no links", RENAME_EXCHANGE | RENAME_NOREPLACE, true},
    };
    for (const auto& c : cases) {
        fs::remove_all(target);
        put(target / "first.txt", "earlier");
        put(target / "mine.txt", "mine");
        const auto folder = inode_of(target), mine = inode_of(target / "mine.txt");
        EXPECT_EQ(restore_refusing(target, zip, journals(), c.rename_flags, EINVAL, c.no_links), "") << c.why;
        EXPECT_EQ(read_file(target / "first.txt"), "restored") << c.why;
        EXPECT_EQ(read_file(target / "new" / "inner.txt"), "inner") << c.why;
        EXPECT_EQ(inode_of(target), folder) << c.why;
        EXPECT_EQ(inode_of(target / "mine.txt"), mine) << c.why;
        expect_no_trace(target, c.why);
    }
}

TEST_F(Restores, AMoveRefusedPartWayPutsBackWhatWasMoved) {
    // first.txt is exchanged with its copy; the move of the new file after it is refused.
    make_zip(zip, {{{"name", "first.txt"}, {"text", "restored"}}, {{"name", "deeper/new.txt"}, {"text", "new"}}});
    put(target / "first.txt", "earlier");
    put(target / "mine.txt", "mine");
    const auto before = snapshot(target);
    EXPECT_EQ(restore_refusing(target, zip, journals(), RENAME_NOREPLACE, EACCES),
              "io: deeper/new.txt: Permission denied (os error 13)");
    EXPECT_EQ(snapshot(target), before);
    expect_no_trace(target, "refused move");
}

TEST_F(Restores, AMoveRefusedWhoseUndoFailsTooSaysWhatItKeptAndWhereAndTheNextStartPutsItBack) {
    // first.txt is exchanged with its copy; the move after it is refused, and so is the rename that would
    // put the earlier first.txt back.
    make_zip(zip, {{{"name", "first.txt"}, {"text", "restored"}}, {{"name", "deeper/new.txt"}, {"text", "new"}}});
    put(target / "first.txt", "earlier");
    put(target / "mine.txt", "mine");
    const auto before = snapshot(target);
    const auto err = restore_refusing(target, zip, journals(), RENAME_NOREPLACE, EACCES, false, true);
    const auto kept = leftovers(target);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(err,
              "io: deeper/new.txt: Permission denied (os error 13); the restore could not be undone: its "
              "staging folder is kept: " +
                  kept.front().string());
    EXPECT_EQ(read_file(target / "first.txt"), "restored");
    EXPECT_EQ(read_file(kept.front() / "new" / "first.txt"), "earlier");
    // The next start undoes it: the folder as it was, nothing of the restore left.
    EXPECT_EQ(opencode_workspace_service::finish_interrupted_restores(journals()).empty(), false);
    EXPECT_EQ(snapshot(target), before);
    expect_no_trace(target, "undone at the next start");
    EXPECT_TRUE(opencode_workspace_service::unfinished_restores(journals()).empty());
}

// A name the archive gives to several files takes the last one's bytes.
TEST_F(Restores, AFileTheArchiveHoldsSeveralTimesTakesItsLastBytes) {
    make_zip(zip, {{{"name", "a.txt"}, {"text", "one"}},
                   {{"name", "b/x"}, {"text", "b one"}},
                   {{"name", "./a.txt"}, {"text", "two"}},
                   {{"name", "c.txt"}, {"text", "c"}},
                   {{"name", "b/x"}, {"text", "b two"}},
                   {{"name", "b/../a.txt"}, {"text", "three"}}});
    put(target / "b" / "x", "earlier");
    auto r = restore(target, zip);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(target / "a.txt"), "three");
    EXPECT_EQ(read_file(target / "b" / "x"), "b two");
    EXPECT_EQ(read_file(target / "c.txt"), "c");
    expect_no_trace(target, "names given again");
}

// A folder the target lacks arrives whole, its folders with the mode a folder made there has; a move refused
// after it takes it back out again, and a folder that is already there takes its files one by one.
TEST_F(Restores, AFolderTheTargetLacksArrivesWholeAndLeavesAgainWhenALaterMoveIsRefused) {
    make_zip(zip, {{{"name", "new/"}},
                   {{"name", "new/inner.txt"}, {"text", "inner"}},
                   {{"name", "new/deep/er.txt"}, {"text", "deeper"}},
                   {{"name", "old/kept.txt"}, {"text", "kept"}},
                   {{"name", "first.txt"}, {"text", "restored"}}});
    const auto fresh = dir_.path() / "mode-probe";
    ASSERT_EQ(::mkdir(fresh.c_str(), 0755), 0);
    const auto folder_mode = mode_of(fresh);
    put(target / "first.txt", "earlier");
    put(target / "old" / "mine.txt", "mine");
    const auto before = snapshot(target);
    // The exchange that replaces first.txt comes after the new folder is in: refused, everything goes back.
    EXPECT_EQ(restore_refusing(target, zip, journals(), RENAME_EXCHANGE, EACCES),
              "io: first.txt: Permission denied (os error 13)");
    EXPECT_EQ(snapshot(target), before);
    expect_no_trace(target, "refused after the folder moved in");

    const auto old_folder = inode_of(target / "old");
    auto r = restore(target, zip);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(target / "new" / "inner.txt"), "inner");
    EXPECT_EQ(read_file(target / "new" / "deep" / "er.txt"), "deeper");
    EXPECT_EQ(read_file(target / "old" / "kept.txt"), "kept");
    EXPECT_EQ(read_file(target / "old" / "mine.txt"), "mine");
    EXPECT_EQ(read_file(target / "first.txt"), "restored");
    EXPECT_EQ(inode_of(target / "old"), old_folder);
    for (const auto* made : {"new", "new/deep"}) EXPECT_EQ(mode_of(target / made), folder_mode) << made;
    expect_no_trace(target, "moved in whole");
}

// ---- what the next start does with a killed restore --------------------------------------------------

struct Staged {
    fs::path staging;
    std::map<std::string, ino_t> inodes;
};

// The staging folder of the restore tagged `tag` beside `target`, holding the new files given.
Staged stage(const fs::path& target, const std::string& tag, const std::map<std::string, std::string>& files) {
    Staged s{target.parent_path() / (".orv-restore-" + tag + "-" + target.filename().string()), {}};
    for (const auto& [rel, content] : files) {
        put(s.staging / "new" / rel, content);
        s.inodes[rel] = inode_of(s.staging / "new" / rel);
    }
    return s;
}

std::string nul(std::initializer_list<std::string> fields) {
    std::string out;
    for (const auto& f : fields) out += f + '\0';
    return out;
}

void journal(const fs::path& dir, const fs::path& target, const std::string& tag) {
    put(dir / ("restore-" + tag), nul({"orv-restore-2", target.string(), tag}));
}

// The commit journal: the folders to make, then the files to put in place.
void commit_journal(const fs::path& dir, const std::string& tag, const std::vector<std::string>& folders,
                    const Staged& s) {
    std::string text = nul({"orv-restore-commit-2"});
    for (const auto& d : folders) text += nul({"d", d});
    for (const auto& [rel, ino] : s.inodes) text += nul({"f", rel, std::to_string(ino)});
    put(dir / ("restore-" + tag + ".commit"), text + nul({"end"}));
}

// Puts a staged file in place as the restore does: exchanged with the file it replaces, else moved.
void moved_in(const Staged& s, const fs::path& target, const std::string& rel) {
    const auto from = s.staging / "new" / rel, to = target / rel;
    if (fs::exists(to))
        ASSERT_EQ(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE), 0);
    else
        fs::rename(from, to);
}

TEST(InterruptedMoves, TheNextStartFinishesAKilledRestoreOrUndoesOneThatWasUndoing) {
    TempDir dir;
    const auto journals = dir.path() / "journals";
    const auto base = dir.path() / "base";
    auto earlier = [&](const fs::path& t) {
        put(t / "a.txt", "earlier a");
        put(t / "b.txt", "earlier b");
        put(t / "mine.txt", "mine");
    };
    const std::map<std::string, std::string> files{{"a.txt", "new a"}, {"b.txt", "new b"}, {"c/n.txt", "new n"}};

    // Killed while moving in: a.txt exchanged already, b.txt and c/n.txt (in a folder not made yet) not.
    const auto forward = base / "forward";
    earlier(forward);
    const auto mine = inode_of(forward / "mine.txt");
    auto f = stage(forward, "k1", files);
    journal(journals, forward, "k1");
    commit_journal(journals, "k1", {"c"}, f);
    moved_in(f, forward, "a.txt");
    // Killed while undoing a failed restore: a.txt was in place and b.txt already back.
    const auto backward = base / "backward";
    earlier(backward);
    auto b = stage(backward, "k2", files);
    journal(journals, backward, "k2");
    commit_journal(journals, "k2", {"c"}, b);
    moved_in(b, backward, "a.txt");
    put(journals / "restore-k2.undo", "");
    // Where names cannot be exchanged, killed between setting a.txt aside and moving its copy in: finished, and
    // undone when it was undoing.
    const auto between = base / "between", between_undo = base / "between-undo";
    for (const auto& [t, tag] : {std::pair{between, std::string("k7")}, std::pair{between_undo, std::string("k8")}}) {
        earlier(t);
        auto s = stage(t, tag, files);
        journal(journals, t, tag);
        commit_journal(journals, tag, {"c"}, s);
        fs::create_directories(s.staging / "old");
        fs::rename(t / "a.txt", s.staging / "old" / "a.txt");
    }
    put(journals / "restore-k8.undo", "");
    // Killed after the folder c, which the target lacked, was moved in whole: finished, and undone when it was
    // undoing.
    const auto whole = base / "whole", whole_undo = base / "whole-undo";
    for (const auto& [t, tag] : {std::pair{whole, std::string("k9")}, std::pair{whole_undo, std::string("ka")}}) {
        earlier(t);
        auto s = stage(t, tag, files);
        journal(journals, t, tag);
        commit_journal(journals, tag, {"c"}, s);
        fs::rename(s.staging / "new" / "c", t / "c");
    }
    put(journals / "restore-ka.undo", "");
    // Killed while unpacking: the staging folder only.
    const auto unpacking = base / "unpacking";
    earlier(unpacking);
    stage(unpacking, "k3", files);
    journal(journals, unpacking, "k3");
    // A restore still running holds its journal locked: left alone.
    const auto running = base / "running";
    earlier(running);
    auto r = stage(running, "k4", files);
    journal(journals, running, "k4");
    int held = ::open((journals / "restore-k4").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // A damaged journal names nothing and is kept; what a journal kept beside it without the journal goes.
    put(journals / "restore-k5", "orv-restore-2\0/x");
    put(journals / "restore-k6.commit", "left");

    opencode_workspace_service::finish_interrupted_restores(journals);
    for (const auto& t : {forward, between, whole}) {
        EXPECT_EQ(read_file(t / "a.txt"), "new a") << t;
        EXPECT_EQ(read_file(t / "b.txt"), "new b") << t;
        EXPECT_EQ(read_file(t / "c" / "n.txt"), "new n") << t;
        EXPECT_EQ(read_file(t / "mine.txt"), "mine") << t;
    }
    EXPECT_EQ(inode_of(forward / "mine.txt"), mine);
    for (const auto& t : {backward, between_undo, whole_undo, unpacking}) {
        EXPECT_EQ(read_file(t / "a.txt"), "earlier a") << t;
        EXPECT_EQ(read_file(t / "b.txt"), "earlier b") << t;
        EXPECT_FALSE(fs::exists(t / "c")) << t;
    }
    EXPECT_TRUE(fs::exists(r.staging / "new" / "a.txt"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(base)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".orv-restore-k4-running", "backward", "between", "between-undo",
                                              "forward", "running", "unpacking", "whole", "whole-undo"}));
    left.clear();
    for (const auto& e : fs::directory_iterator(journals)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"restore-k4", "restore-k5"}));
    ::close(held);
}

// A restore killed while it moved its files in, its records then damaged before the next start: that start
// finishes it where an intact record proves every file's place, and otherwise changes nothing and keeps the
// staging folder, which holds the earlier copy of a replaced file, naming it in the log and for the window.
TEST_F(Restores, ADamagedJournalOrCommitAtTheNextStartNeverLosesAnEarlierCopy) {
    // n.txt is new, a.txt and b.txt replace earlier files: the kill comes at the first exchange, after the
    // journal and the commit record were written and n.txt was moved in.
    make_zip(zip, {{{"name", "n.txt"}, {"text", "new n"}},
                   {{"name", "a.txt"}, {"text", "new a"}},
                   {{"name", "b.txt"}, {"text", "new b"}}});
    struct Killed {
        fs::path journal, commit, staging;
    };
    auto cut = [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); };
    auto emptied = [](const fs::path& p) { fs::resize_file(p, 0); };
    auto scrambled = [](const fs::path& p) { write_file(p, random_bytes(fs::file_size(p), 7)); };
    auto elsewhere = [&](const fs::path& p) {
        auto text = read_file(p);
        for (auto at = text.find(target.string()); at != std::string::npos; at = text.find(target.string(), at + 1))
            text.replace(at, target.string().size(), (dir_.path() / "other").string());
        write_file(p, text);
    };
    // As a copy to another disk does: every file of the staging folder gets another inode.
    auto renumbered = [](const fs::path& staging) {
        const auto copy = staging.string() + ".copy";
        fs::copy(staging, copy, fs::copy_options::recursive);
        fs::remove_all(staging);
        fs::rename(copy, staging);
    };
    struct Case {
        const char* why;
        std::function<void(const Killed&)> damage;
        bool restored;
    };
    const Case cases[] = {
        {"nothing damaged", [](const Killed&) {}, true},
        {"the journal cut to half", [&](const Killed& k) { cut(k.journal); }, true},
        {"the journal emptied", [&](const Killed& k) { emptied(k.journal); }, true},
        {"the journal overwritten with random bytes", [&](const Killed& k) { scrambled(k.journal); }, true},
        {"the journal naming another folder", [&](const Killed& k) { elsewhere(k.journal); }, true},
        {"the commit cut to half", [&](const Killed& k) { cut(k.commit); }, true},
        {"the commit emptied", [&](const Killed& k) { emptied(k.commit); }, true},
        {"the commit overwritten with random bytes", [&](const Killed& k) { scrambled(k.commit); }, true},
        {"the commit naming another folder", [&](const Killed& k) { elsewhere(k.commit); }, true},
        {"the commit removed", [](const Killed& k) { fs::remove(k.commit); }, true},
        {"the journal and the commit cut to half", [&](const Killed& k) { cut(k.journal), cut(k.commit); }, false},
        {"the journal emptied and the commit removed",
         [&](const Killed& k) { emptied(k.journal), fs::remove(k.commit); }, false},
        {"both copies of the commit cut to half", [&](const Killed& k) { cut(k.commit), cut(k.staging / "commit"); },
         false},
        {"both copies of the commit removed",
         [](const Killed& k) { fs::remove(k.commit), fs::remove(k.staging / "commit"); }, false},
        {"the inode numbers changed", [&](const Killed& k) { renumbered(k.staging); }, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(target);
        fs::remove_all(journals());
        for (const auto& left : leftovers(target)) fs::remove_all(left);
        put(target / "a.txt", "earlier a");
        put(target / "b.txt", "earlier b");
        put(target / "mine.txt", "mine");
        ASSERT_EQ(restore_refusing(target, zip, journals(), RENAME_EXCHANGE, kKilledThere), "killed") << c.why;
        const auto staged = leftovers(target);
        ASSERT_EQ(staged.size(), 1u) << c.why;
        std::string name;
        for (const auto& e : fs::directory_iterator(journals()))
            if (e.path().extension().empty()) name = e.path().filename().string();
        const auto journal = journals() / name;
        const Killed k{journal, journal.string() + ".commit", staged.front()};
        ASSERT_TRUE(fs::exists(k.commit)) << c.why;
        ASSERT_EQ(read_file(target / "n.txt"), "new n") << c.why;
        // a.txt exchanged with its copy, as the restore was about to: its earlier copy is in the staging folder.
        ASSERT_EQ(::renameat2(AT_FDCWD, (k.staging / "new" / "a.txt").c_str(), AT_FDCWD, (target / "a.txt").c_str(),
                              RENAME_EXCHANGE),
                  0);
        c.damage(k);
        const auto killed = snapshot(target);
        LogCapture logs;
        for (int start = 0; start < 2; ++start) opencode_workspace_service::finish_interrupted_restores(journals());
        const auto unfinished = opencode_workspace_service::unfinished_restores(journals());
        if (c.restored) {
            for (const auto& [file, text] : {std::pair{"n.txt", "new n"}, {"a.txt", "new a"}, {"b.txt", "new b"}})
                EXPECT_EQ(read_file(target / file), text) << c.why;
            EXPECT_EQ(read_file(target / "mine.txt"), "mine") << c.why;
            expect_no_trace(target, c.why);
            EXPECT_TRUE(unfinished.empty()) << c.why;
            continue;
        }
        // Nothing moved, nothing removed: the earlier a.txt and the new b.txt wait in the staging folder.
        EXPECT_EQ(snapshot(target), killed) << c.why;
        EXPECT_EQ(read_file(k.staging / "new" / "a.txt"), "earlier a") << c.why;
        EXPECT_EQ(read_file(k.staging / "new" / "b.txt"), "new b") << c.why;
        EXPECT_TRUE(fs::exists(k.journal)) << c.why;
        EXPECT_EQ(logs.count("restore cut short cannot be finished"), 2u) << c.why;
        ASSERT_EQ(unfinished.size(), 1u) << c.why;
        EXPECT_FALSE(unfinished.front().reason.empty()) << c.why;
        EXPECT_TRUE(logs.contains(unfinished.front().reason)) << c.why;
        // Named by its path where a record says where it is, else by its name.
        const auto tag = name.substr(std::string("restore-").size());
        const auto& where = unfinished.front().staging;
        EXPECT_TRUE(where == k.staging.string() || where.find(".orv-restore-" + tag + "-") != std::string::npos)
            << c.why << ": " << where;
        EXPECT_TRUE(logs.contains("staging kept:" + where)) << c.why;
        EXPECT_EQ(unfinished.front().journal, k.journal) << c.why;
    }
}

}  // namespace
}  // namespace orv::testing
