// Workspace backups and restores in the program (the harness) killed with SIGKILL at a random point of the
// work: an earlier backup at the destination is afterwards either as it was or replaced whole, with nothing
// beside it but, when the kill fell between the link and the rename of the finished file, that complete file
// under a hidden ".tmp" name. A restore's target is afterwards, once the next start has finished what the
// kill cut short, wholly the earlier workspace or wholly the restored one, still the same folder, with what
// was written into it meanwhile, and nothing of the restore's own beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "support/invoke_driver.hpp"
#include "support/temp_dir.hpp"

using namespace orv::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>;  // relative path -> content

constexpr int kRounds = 8;
constexpr int kRestoreRounds = 20;

// Random (incompressible) files, so that the archive takes a while to write and to unpack.
Tree make_tree(unsigned seed, int files, std::size_t size) {
    Tree t;
    for (int i = 0; i < files; ++i)
        t["dir" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin"] =
            random_bytes(size, seed * 1000 + static_cast<unsigned>(i));
    return t;
}

void write_tree(const fs::path& root, const Tree& t) {
    for (const auto& [rel, content] : t) {
        fs::create_directories((root / rel).parent_path());
        write_file(root / rel, content);
    }
}

// The name the finished file is linked under just before its rename: ".tmp" and six characters.
bool temporary_name(const fs::path& p) {
    const auto name = p.filename().string();
    return name.size() == 10 && name.starts_with(".tmp");
}

// Every regular file below `root`, by relative path; a finished file's temporary copy is kept apart.
Tree read_tree(const fs::path& root, std::vector<std::string>* copies = nullptr) {
    Tree t;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        if (copies && temporary_name(e.path()))
            copies->push_back(read_file(e.path()));
        else
            t[e.path().lexically_relative(root).string()] = read_file(e.path());
    }
    return t;
}

bool is_one_of(const std::string& content, const Tree& t) {
    return std::any_of(t.begin(), t.end(), [&](const auto& kv) { return kv.second == content; });
}

class KilledWork : public ::testing::Test {
protected:
    TempDir home;
    fs::path ws = home / "ws";
    std::mt19937 rng{std::random_device{}()};

    // A harness that has answered once, so that it is ready for the work.
    std::unique_ptr<InvokeDriver> ready_harness() {
        auto h = std::make_unique<InvokeDriver>(home);
        EXPECT_TRUE(h->call("opencode_workspaces_list").contains("ok"));
        return h;
    }
    // How long a command takes in a ready harness.
    std::chrono::microseconds timed(InvokeDriver& h, const std::string& cmd, const orv::json::Value& args) {
        const auto start = std::chrono::steady_clock::now();
        auto a = h.call(cmd, args, 60s);
        EXPECT_TRUE(a.contains("ok")) << a;
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    // Backs `backup` up from the workspace and restores it over `earlier` at the target; how long the restore
    // took.
    std::chrono::microseconds first_restore(const Tree& backup, const Tree& earlier, const fs::path& zip,
                                            const fs::path& target) {
        auto h = ready_harness();
        write_tree(ws, backup);
        auto made = h->call("opencode_workspace_create", {{"label", "W"}, {"path", ws.string()}});
        EXPECT_TRUE(made.contains("ok")) << made;
        timed(*h, "opencode_workspace_backup", {{"id", made["ok"]["id"]}, {"destPath", zip.string()}});
        write_tree(target, earlier);
        auto took =
            timed(*h, "opencode_workspace_restore", {{"targetPath", target.string()}, {"zipPath", zip.string()}});
        h->finish();
        return took;
    }
    // Sends the command to a fresh harness and kills it with SIGKILL somewhere within the command's time.
    void kill_during(const std::string& cmd, const orv::json::Value& args, std::chrono::microseconds took) {
        std::uniform_int_distribution<long> at(took.count() / 10, took.count() * 9 / 10);
        kill_after(cmd, args, std::chrono::microseconds(at(rng)));
    }
    // Sends the command to a fresh harness and kills it with SIGKILL after `delay`; `meanwhile` runs once the
    // command is sent.
    void kill_after(const std::string& cmd, const orv::json::Value& args, std::chrono::microseconds delay,
                    const std::function<void()>& meanwhile = {}) {
        auto h = ready_harness();
        h->send(cmd, args);
        const auto sent = std::chrono::steady_clock::now();
        if (meanwhile) meanwhile();
        std::this_thread::sleep_until(sent + delay);
        ASSERT_EQ(::kill(h->pid(), SIGKILL), 0);
        ASSERT_TRUE(h->wait_exit(20s));
    }
};

}  // namespace

TEST_F(KilledWork, AKilledBackupLeavesTheEarlierBackupWhole) {
    const auto dest = home / "backups" / "ws.zip";
    std::string earlier, later;
    std::chrono::microseconds took{};
    std::string id;
    {
        auto h = ready_harness();
        write_tree(ws, make_tree(1, 24, 1 << 20));
        auto made = h->call("opencode_workspace_create", {{"label", "W"}, {"path", ws.string()}});
        ASSERT_TRUE(made.contains("ok")) << made;
        id = made["ok"]["id"].get<std::string>();
        timed(*h, "opencode_workspace_backup", {{"id", id}, {"destPath", dest.string()}});
        earlier = read_file(dest);
        // The workspace changes; its full backup, written twice, is the same bytes each time.
        write_tree(ws, make_tree(2, 24, 1 << 20));
        took = timed(*h, "opencode_workspace_backup", {{"id", id}, {"destPath", (home / "full.zip").string()}});
        later = read_file(home / "full.zip");
        timed(*h, "opencode_workspace_backup", {{"id", id}, {"destPath", (home / "again.zip").string()}});
        ASSERT_EQ(read_file(home / "again.zip"), later);
        ASSERT_NE(earlier, later);
        h->finish();
    }
    int replaced = 0;
    for (int round = 0; round < kRounds; ++round) {
        write_file(dest, earlier);
        kill_during("opencode_workspace_backup", {{"id", id}, {"destPath", dest.string()}}, took);
        const auto now = read_file(dest);
        EXPECT_TRUE(now == earlier || now == later)
            << "round " << round << ": a cut backup of " << now.size() << " bytes (earlier " << earlier.size()
            << ", whole " << later.size() << ")";
        // A run that finished before the kill: the next kills come sooner.
        if (now == later) {
            ++replaced;
            took = took * 2 / 3;
        }
        std::size_t entries = 0;
        for (const auto& e : fs::directory_iterator(dest.parent_path())) {
            if (!e.is_regular_file() || e.path() == dest) continue;
            ++entries;
            EXPECT_TRUE(temporary_name(e.path()) && read_file(e.path()) == later)
                << "round " << round << ": a stray file beside the backup: " << e.path();
            fs::remove(e.path());
        }
        EXPECT_LE(entries, 1u) << "round " << round;
    }
    // Most kills land while the archive is written.
    EXPECT_LT(replaced, kRounds);
}

TEST_F(KilledWork, AKilledRestoreLeavesEachEarlierFileWhole) {
    const auto target = home / "target";
    const auto zip = home / "b.zip";
    const Tree earlier = make_tree(3, 40, 512 << 10);
    Tree later = make_tree(4, 40, 512 << 10);
    later["dir0/only-in-backup.bin"] = random_bytes(512 << 10, 99);
    auto took = first_restore(later, earlier, zip, target);
    ASSERT_EQ(read_tree(target), later);
    for (int round = 0; round < kRounds; ++round) {
        fs::remove_all(target);
        write_tree(target, earlier);
        kill_during("opencode_workspace_restore", {{"targetPath", target.string()}, {"zipPath", zip.string()}}, took);
        std::vector<std::string> copies;
        for (const auto& [rel, content] : read_tree(target, &copies)) {
            const bool was = earlier.contains(rel) && earlier.at(rel) == content;
            const bool whole = later.contains(rel) && later.at(rel) == content;
            EXPECT_TRUE(was || whole) << "round " << round << ": " << rel << " holds " << content.size()
                                      << " bytes that are neither the earlier file nor the restored one";
        }
        for (const auto& [rel, content] : earlier) EXPECT_TRUE(fs::exists(target / rel)) << rel;
        EXPECT_LE(copies.size(), 1u) << "round " << round;
        for (const auto& copy : copies) EXPECT_TRUE(is_one_of(copy, later)) << "round " << round << ": a cut copy";
    }
}

namespace {

// The hidden folders a restore keeps beside its target while it runs.
std::vector<fs::path> restore_leftovers(const fs::path& beside) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(beside))
        if (e.path().filename().string().starts_with(".orv-restore-")) out.push_back(e.path());
    return out;
}

// The target's entries, folders included, by relative path ("/" after a folder's).
Tree read_all(const fs::path& root) {
    Tree t;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const auto rel = e.path().lexically_relative(root).string();
        if (e.is_directory() && !e.is_symlink())
            t[rel + "/"] = "";
        else
            t[rel] = e.is_regular_file() ? read_file(e.path()) : "<not a regular file>";
    }
    return t;
}

// Whether a journal there names the moves of a restore (written just before its files start moving).
bool moves_named(const fs::path& journals) {
    if (!fs::exists(journals)) return false;
    for (const auto& e : fs::directory_iterator(journals))
        if (e.path().extension() == ".commit") return true;
    return false;
}

Tree with_folders(const Tree& files) {
    Tree t = files;
    for (const auto& [rel, _] : files)
        for (auto p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) t[p.string() + "/"] = "";
    return t;
}

}  // namespace

TEST_F(KilledWork, AKilledRestoreLeavesTheWorkspaceWhollyEarlierOrWhollyRestored) {
    const auto target = home / "target";
    const auto zip = home / "b.zip";
    const auto journals = home / ".local/share/orvantix-terminal/workspace-restores";
    Tree earlier_files = make_tree(5, 60, 256 << 10);
    earlier_files["dir1/only-earlier.bin"] = random_bytes(4096, 7);
    Tree backup = make_tree(6, 60, 256 << 10);
    backup["dir0/only-in-backup.bin"] = random_bytes(256 << 10, 98);
    backup["new-dir/inner.bin"] = random_bytes(4096, 97);
    // The files the archive does not hold stay in the restored workspace.
    Tree restored_files = backup;
    restored_files["dir1/only-earlier.bin"] = earlier_files["dir1/only-earlier.bin"];
    // And so does a file written into the folder while the restore runs.
    earlier_files["during.txt"] = restored_files["during.txt"] = "written meanwhile";
    const Tree earlier = with_folders(earlier_files), restored = with_folders(restored_files);
    auto took = first_restore(backup, earlier_files, zip, target);
    ASSERT_EQ(read_all(target), restored);
    EXPECT_TRUE(restore_leftovers(home.path()).empty());
    int was_earlier = 0, left_behind = 0, finished_at_start = 0;
    for (int round = 0; round < kRestoreRounds; ++round) {
        fs::remove_all(target);
        Tree before = earlier_files;
        before.erase("during.txt");
        write_tree(target, before);
        struct stat folder {};
        ASSERT_EQ(::stat(target.c_str(), &folder), 0);
        // Kills spread over the whole run, one in each slice of it.
        const auto slice = took / kRestoreRounds;
        kill_after("opencode_workspace_restore", {{"targetPath", target.string()}, {"zipPath", zip.string()}},
                   slice * round + slice / 2, [&] { write_file(target / "during.txt", "written meanwhile"); });
        const auto killed = read_all(target);
        const auto leftovers = restore_leftovers(home.path());
        // A kill after the journal named its moves and before the first of them leaves the earlier files, which
        // the next start then moves in.
        const bool moving = moves_named(journals);
        left_behind += !leftovers.empty();
        EXPECT_LE(leftovers.size(), 1u) << "round " << round;
        // The next start finishes what the kill cut short (or leaves the earlier workspace) and removes the rest.
        ready_harness()->finish();
        const auto after = read_all(target);
        const bool old = after == earlier;
        EXPECT_TRUE(old || after == restored) << "round " << round << ": the target holds " << after.size()
                                              << " entries, neither the earlier workspace nor the restored one";
        was_earlier += old;
        if ((killed == earlier || killed == restored) && !moving)
            EXPECT_EQ(after, killed) << "round " << round << ": the next start changed a whole workspace";
        else
            ++finished_at_start;
        struct stat now {};
        ASSERT_EQ(::stat(target.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, folder.st_ino) << "round " << round << ": the target is another folder";
        EXPECT_TRUE(restore_leftovers(home.path()).empty()) << "round " << round;
        EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals)) << "round " << round;
    }
    // Kills land while the workspace is staged as well as later.
    EXPECT_GT(was_earlier, 0);
    EXPECT_GT(left_behind, 0);
    RecordProperty("finished_at_start", finished_at_start);
}
