// Queued enrolment cancellations across a kill -9 and between processes, their file format, and the
// heartbeat counter under its lock file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "services/mesh_ssh/enrollment_outbox.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {
namespace {

using namespace mesh_ssh;
namespace fs = std::filesystem;
constexpr std::string_view kDefaultOrigin = "https://default.example";

// The origin differs from kDefaultOrigin, so a scan that returns it must have read it from the
// file.
Cancellation sample(char c = 'a') { return {std::string(40, c), "acct-1", "sig==", "https://origin.example"}; }

// A child process that runs `body` once the parent writes a byte, answers one byte, then waits to be killed.
struct Child {
    pid_t pid = -1;
    // Both processes keep both ends of both pipes, so neither side sees end of stream when the
    // other stops. The destructor closes the parent's copies.
    int to_child[2]{}, from_child[2]{};
    template <typename F>
    explicit Child(F body) {
        EXPECT_EQ(::pipe(to_child), 0);
        EXPECT_EQ(::pipe(from_child), 0);
        // The fork happens at construction. The child gets a copy of memory as it is now and
        // shares the files open now, so what the parent does later to its variables is not seen by
        // body.
        pid = ::fork();
        if (pid == 0) {
            char go;
            // Blocks until run() writes, which lets the parent decide when the body executes
            // relative to its own steps.
            if (::read(to_child[0], &go, 1) != 1) ::_exit(2);
            char answer = body();
            // One byte is all that comes back from the child. It leaves through _exit so that the
            // parent's exit handlers and test state are not run a second time.
            if (::write(from_child[1], &answer, 1) != 1) ::_exit(3);
            ::pause();
            ::_exit(0);
        }
    }
    // Call it once per Child. The child answers a single time and then pauses, so a second call
    // would block on the read.
    char run() {
        char go = 'g', answer = 0;
        EXPECT_EQ(::write(to_child[1], &go, 1), 1);
        EXPECT_EQ(::read(from_child[0], &answer, 1), 1);
        return answer;
    }
    // SIGKILL gives the child no chance to run destructors or clean up. Waiting for it makes sure
    // that its descriptors are closed before the test goes on.
    void kill9() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Marks the child as reaped, so the destructor does not signal a process number that may
        // have been reused.
        pid = -1;
    }
    ~Child() {
        if (pid > 0) kill9();
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    }
};

TEST(MeshOutbox, AQueuedCancellationSurvivesItsWriterBeingKilledAndIsHeldByOneProcessAtATime) {
    TempDir dir;
    const auto folder = dir / "mesh-cancellations";
    Child writer([&] {
        // Static, because a local would be destroyed when the body returns and the entry would be
        // let go before the parent could look.
        static std::optional<PendingCancellation> held;  // kept locked until the kill
        auto queued = enrollment_outbox::enqueue(folder, sample());
        // Failures must come back as the answer byte, since a failed expectation inside the child
        // would not reach the parent's test result.
        if (!queued) return 'x';
        held.emplace(std::move(*queued));
        return 'q';
    });
    ASSERT_EQ(writer.run(), 'q');
    // An entry held elsewhere is left out of the result, and the scan itself still succeeds.
    auto while_held = enrollment_outbox::scan(folder, kDefaultOrigin);
    ASSERT_TRUE(while_held);
    EXPECT_TRUE(while_held->empty());  // the writer still holds it
    writer.kill9();

    // After the kill, a fresh scan (a restart) takes it with its content intact.
    auto taken = enrollment_outbox::scan(folder, kDefaultOrigin);
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->size(), 1u);
    EXPECT_EQ((*taken)[0].cancellation().signature, "sig==");
    EXPECT_EQ((*taken)[0].cancellation().origin, "https://origin.example");

    // While this process holds it, another process's scan gets nothing; once dropped, it gets it.
    Child other([&] {
        // The child was forked while taken was held, but scan opens the file anew, and that new
        // open file conflicts with the inherited lock. The count is sent as a digit, '0' for none.
        auto seen = enrollment_outbox::scan(folder, kDefaultOrigin);
        return seen ? static_cast<char>('0' + seen->size()) : 'x';
    });
    EXPECT_EQ(other.run(), '0');
    // A forked child shares the parent's open files (and so their locks) until it ends.
    other.kill9();
    // Dropping the entries releases them but leaves the file in the folder, unlike
    // finish_acknowledged. It follows the kill because a living child would still share the lock.
    taken->clear();
    // Forked after the clear, so it inherits no held entry and can take the one in the folder.
    Child later([&] {
        auto seen = enrollment_outbox::scan(folder, kDefaultOrigin);
        return seen ? static_cast<char>('0' + seen->size()) : 'x';
    });
    EXPECT_EQ(later.run(), '1');
}

TEST(MeshOutbox, EnqueueWritesTheCompactPrivateFileAndFinishingRemovesIt) {
    TempDir dir;
    const auto folder = dir / "mesh-cancellations";
    auto queued = enrollment_outbox::enqueue(folder, sample());
    ASSERT_TRUE(queued) << queued.error();
    // The file is named after the cancellation's id, which scan later checks against the id
    // inside.
    const auto file = folder / (std::string(40, 'a') + ".json");
    // Compared as exact text, so the key order and the absence of spaces and of a final newline
    // are part of the format.
    EXPECT_EQ(read_file(file), R"({"id":")" + std::string(40, 'a') +
                                   R"(","account":"acct-1","signature":"sig==","origin":"https://origin.example"})");
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One process, two open files: the second cannot take what the first holds.
    EXPECT_TRUE(enrollment_outbox::scan(folder, kDefaultOrigin)->empty());
    // Takes the entry by move, as it is of no use once its file is gone. The empty folder
    // afterwards shows that no lock or temporary file stays behind either.
    ASSERT_TRUE(enrollment_outbox::finish_acknowledged(std::move(*queued)));
    EXPECT_TRUE(fs::is_empty(folder));

    // The id is still 40 characters long, so it is the dot that gets it refused. The check comes
    // before anything is written.
    auto bad = enrollment_outbox::enqueue(folder, {std::string(39, 'a') + ".", "a", "s", "o"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid cancellation id");
    EXPECT_TRUE(fs::is_empty(folder));
    // A folder that does not exist means nothing is queued. It is neither an error nor created by
    // looking.
    EXPECT_TRUE(enrollment_outbox::scan(dir / "missing", kDefaultOrigin)->empty());
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(MeshOutbox, ScanTakesTheFormsItReadsAndRetainsTheRestWithTheirLogLines) {
    TempDir dir;
    const auto id = std::string(32, 'b');
    const auto short_id = std::string(31, 'c');
    // An object without an origin is accepted and gets the default one.
    write_file(dir / (id + ".json"), R"({"id":")" + id + R"(","account":"a","signature":"s"})");
    // The array form gives the same four values by position: id, account, signature, origin.
    write_file(dir / (std::string(33, 'd') + ".json"), R"([")" + std::string(33, 'd') + R"(","a","s","o"])");
    // 31 characters is one short of the 32 that were accepted above.
    write_file(dir / (short_id + ".json"), R"({"id":")" + short_id + R"(","account":"a","signature":"s"})");
    // Both ids are long enough on their own, but the one inside has 35 characters and the name has
    // 34. The mismatch is what gets it refused.
    write_file(dir / (std::string(34, 'e') + ".json"),
               R"({"id":")" + std::string(35, 'e') + R"(","account":"a","signature":"s"})");
    // Two documents in one file: the second one makes the whole file invalid JSON.
    write_file(dir / (std::string(36, 'f') + ".json"), R"({"id":"x"}{"id":"y"})");
    // A repeated key is refused and not resolved to the first or last value.
    write_file(dir / (std::string(37, 'g') + ".json"), R"({"id":"g","id":"g","account":"a","signature":"s"})");
    // Another extension, so it is not considered at all.
    write_file(dir / (std::string(38, 'h') + ".done"), "{}");
    LogCapture log;
    auto taken = enrollment_outbox::scan(dir.path(), kDefaultOrigin);
    ASSERT_TRUE(taken);
    std::map<std::string, std::string> origins;
    for (const auto& p : *taken) origins[p.cancellation().id] = p.cancellation().origin;
    // Exactly the two good entries are taken, the first with the default origin and the second
    // with its own "o".
    EXPECT_EQ(origins,
              (std::map<std::string, std::string>{{id, std::string(kDefaultOrigin)}, {std::string(33, 'd'), "o"}}));
    EXPECT_TRUE(
        log.contains("[MeshOutbox] Invalid cancellation id retained path:" + (dir / (short_id + ".json")).string()));
    EXPECT_TRUE(log.contains("[MeshOutbox] Invalid cancellation id retained path:" +
                             (dir / (std::string(34, 'e') + ".json")).string()));
    // The message is checked up to "column:" so that the test does not depend on the exact column
    // the parser reports.
    EXPECT_TRUE(log.contains("[MeshOutbox] Invalid cancellation retained path:" +
                             (dir / (std::string(36, 'f') + ".json")).string() + " line:1 column:"));
    EXPECT_TRUE(log.contains("[MeshOutbox] Invalid cancellation retained path:" +
                             (dir / (std::string(37, 'g') + ".json")).string()));
    // Refused entries stay on disk, so no queued cancellation is lost because it could not be
    // read.
    EXPECT_TRUE(fs::exists(dir / (short_id + ".json")));
}

// The counter is inserted as raw JSON, which lets a caller write a fraction, a negative number or
// a quoted string. The extra field shows whether unknown keys survive a rewrite.
void write_record(const fs::path& folder, const std::string& counter, const std::string& account = "acct-1") {
    write_file(folder / "enrollment.json", R"({"account":")" + account + R"(","counter":)" + counter +
                                               R"(,"cursor":0,"device_id":"dev-1","extra":true,"ssh_public_key":"k"})");
}

TEST(MeshOutbox, TheCounterAdvancesToTheLargestSafeIntegerAndRefusesWhatItCannotAdvance) {
    TempDir dir;
    // This is 2^53 - 2, so a single step reaches 2^53 - 1, the largest integer a double holds
    // along with all those below it.
    write_record(dir.path(), "9007199254740990");
    auto next = enrollment_outbox::next_counter(dir.path(), "acct-1");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, (std::pair<std::string, std::uint64_t>{"dev-1", 9007199254740991ULL}));
    // The rewrite changes the counter and nothing else; the unknown key is kept.
    EXPECT_EQ(
        read_file(dir / "enrollment.json"),
        R"({"account":"acct-1","counter":9007199254740991,"cursor":0,"device_id":"dev-1","extra":true,"ssh_public_key":"k"})");
    struct stat st {};
    ::stat((dir / "enrollment.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The lock file stays after the call. It is separate from the record that is being rewritten.
    EXPECT_TRUE(fs::exists(dir / "enrollment-counter.lock"));
    // In order: already at the limit, a fraction even though its value is whole, a negative
    // number, and a string.
    for (auto bad : {"9007199254740991", "5.0", "-1", "\"3\""}) {
        write_record(dir.path(), bad);
        const auto before = read_file(dir / "enrollment.json");
        auto refused = enrollment_outbox::next_counter(dir.path(), "acct-1");
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "Invalid enrollment counter") << bad;
        // A refusal must leave the record byte for byte as it was.
        EXPECT_EQ(read_file(dir / "enrollment.json"), before);
    }
    // The counter 0 is a valid one, so the account is the only reason to refuse.
    write_record(dir.path(), "0", "acct-2");
    EXPECT_EQ(enrollment_outbox::next_counter(dir.path(), "acct-1").error(), "Enrollment account mismatch");
}

TEST(MeshOutbox, ConcurrentCountersInThreadsAndProcessesNeverRepeat) {
    TempDir dir;
    write_record(dir.path(), "0");
    constexpr int kPerWorker = 40;
    std::vector<pid_t> children;
    // The children are forked before any worker thread starts, so each begins as a plain
    // single-threaded copy. They report through their exit code, 1 if any call failed.
    for (int c = 0; c < 2; ++c) {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < kPerWorker; ++i)
                if (!enrollment_outbox::next_counter(dir.path(), "acct-1")) ::_exit(1);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    // One list per thread, so the workers share nothing in memory and need no lock of the test's
    // own.
    std::vector<std::uint64_t> mine[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] {
            for (int i = 0; i < kPerWorker; ++i)
                if (auto n = enrollment_outbox::next_counter(dir.path(), "acct-1")) mine[t].push_back(n->second);
        });
    for (auto& t : threads) t.join();
    for (auto pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // insert reports false for a number seen before, which catches a repeat within a thread or
    // between the two.
    std::set<std::uint64_t> seen;
    for (auto& list : mine)
        for (auto v : list) EXPECT_TRUE(seen.insert(v).second) << v;
    EXPECT_EQ(seen.size(), 2u * kPerWorker);
    // Two processes and two threads at 40 steps each make 160. The children's numbers are not
    // collected, so this total is what shows that none of their steps was lost. The comma keeps a
    // longer number such as 1600 from matching.
    EXPECT_NE(read_file(dir / "enrollment.json").find("\"counter\":160,"), std::string::npos);
}

}  // namespace
}  // namespace orv::testing
