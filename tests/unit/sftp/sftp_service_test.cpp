/*
 * Runs the SFTP service against a real sftp-server process on the same machine, so a "remote" path
 * is also a local one and each test can check the server's work through std::filesystem. Fixture
 * starts the server, connects session "s1" and records the emitted events; SlowLink puts a
 * rate-limited stream between the two. Most calls go through block_on, while tests that must act
 * during a transfer spawn it and keep a future. Those tests wait for a sign of progress, freeze
 * the server with SIGSTOP, and only then cancel, disconnect or let the request limit pass. Texts
 * of errors, logs and events are compared literally, so a changed wording fails here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "services/sftp/sftp_service.hpp"
#include "support/event_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "unit/sftp/local_server.hpp"
#include "unit/sftp/shaped_stream.hpp"

namespace stdfs = std::filesystem;
using orv::rt::block_on;
using orv::testing::random_bytes;
using orv::testing::read_file;
using orv::testing::TempDir;
using orv::testing::write_file;
using namespace std::chrono_literals;

namespace {

// A service with one session "s1" on a local sftp-server started in `start_dir`, over the stream `wrap` makes
// of the server's pipes (the pipes themselves without it).
struct Fixture {
    using Wrap = std::function<std::shared_ptr<orv::ByteStream>(std::shared_ptr<orv::ByteStream>)>;
    std::shared_ptr<orv::SftpService> sftp;
    // Stays -1 when there is no server or no session, which tests check with ASSERT_GT(pid, 0).
    // The destructor signals and reaps only a positive pid.
    pid_t pid = -1;
    std::shared_ptr<orv::EventEmitter> events = std::make_shared<orv::EventEmitter>();
    std::shared_ptr<orv::testing::EventRecorder> recorder = std::make_shared<orv::testing::EventRecorder>();

    explicit Fixture(const std::string& start_dir = "", orv::SftpTimings t = {}, const Wrap& wrap = {}) {
        sftp = std::make_shared<orv::SftpService>(t);
        // Attached before any transfer can start, so the first progress event of each one is
        // recorded.
        events->attach(recorder);
        std::vector<std::string> args;
        // Without a start directory the server gets no arguments; with one, relative paths and the
        // home answer depend on it.
        if (!start_dir.empty()) args = {"-d", start_dir};
        auto child = orv::testing::start_sftp_server(args);
        if (!child) return;
        pid = child->pid;
        auto ok = block_on(sftp->connect_stream("s1", wrap ? wrap(child->stream) : child->stream));
        if (!ok) pid = -1;
    }
    ~Fixture() {
        // The sessions end before the process does, so nothing in the service is still talking to
        // the server when it is killed. SIGCONT comes before SIGTERM because a process left
        // stopped by a test would keep SIGTERM pending, and waitpid would then block.
        block_on(sftp->disconnect_all());
        sftp.reset();
        if (pid > 0) {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Returns the payloads in the order they were recorded. They add up over the whole life of the
    // fixture, so a test with several transfers finds the earlier ones at the front.
    std::vector<orv::json::Value> progress() const {
        std::vector<orv::json::Value> out;
        for (const auto& e : recorder->events())
            if (e.name == "sftp:transferProgress") out.push_back(e.payload);
        return out;
    }
};

// The names in a folder, sorted.
std::vector<std::string> entries(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory iterator gives no particular order, so comparing with a fixed list needs the
    // sort.
    std::ranges::sort(out);
    return out;
}

// Builds the complete payload of one progress event. Tests compare whole objects, so a missing or
// additional key fails as surely as a wrong number.
orv::json::Value ev(const std::string& task, const std::string& op, std::uint64_t done, std::uint64_t total) {
    return {{"taskId", task}, {"operation", op}, {"transferred", done}, {"total", total}};
}

}  // namespace

// Each operation must hand on the lookup's text as it is, without its own prefix such as "List
// failed: ". The transfers are given a null emitter here, and the missing session is still what
// they report.
TEST(SftpService, UnknownSessionsGiveTheLookupTextUnwrapped) {
    auto sp = std::make_shared<orv::SftpService>();
    auto& s = *sp;
    EXPECT_EQ(block_on(s.get_session("nope")).error(), "SFTP session nope not found");
    EXPECT_EQ(block_on(s.list_dir("nope", "/")).error(), "SFTP session nope not found");
    EXPECT_EQ(block_on(s.home("nope")).error(), "SFTP session nope not found");
    EXPECT_EQ(block_on(s.drives("nope")).error(), "SFTP session nope not found");
    EXPECT_EQ(block_on(s.mkdir("nope", "/x")).error(), "SFTP session nope not found");
    EXPECT_EQ(block_on(s.remove("nope", "/x")).error(), "SFTP session nope not found");
    EXPECT_EQ(block_on(s.rename("nope", "/x", "/y")).error(), "SFTP session nope not found");
    EXPECT_EQ(block_on(s.upload(nullptr, "nope", "t", "/etc/hostname", "/x")).error(), "SFTP session nope not found");
    EXPECT_EQ(block_on(s.download(nullptr, "nope", "t", "/x", "/tmp/x")).error(), "SFTP session nope not found");
}

// Byte order puts upper case before lower case: A (0x41), Zed (0x5A), a (0x61), b (0x62). The link
// points at a directory yet sorts behind all the files, which shows that the listing describes the
// link itself and not its target.
TEST(SftpService, ListingSortsDirectoriesFirstThenByBytesAndKeepsLinksAmongFiles) {
    TempDir d;
    for (auto n : {"b", "A", "a", "Zed"}) write_file(d / n, "");
    stdfs::create_directory(d / "docs");
    stdfs::create_directory_symlink(d / "docs", d / "linkdir");
    Fixture f;
    auto entries = block_on(f.sftp->list_dir("s1", d.path().string()));
    ASSERT_TRUE(entries) << entries.error();
    std::vector<std::string> names;
    for (auto& e : *entries) names.push_back(e.filename);
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "A", "Zed", "a", "b", "linkdir"}));
    // The link is the last entry by the order checked above. It is neither file nor directory, so
    // a client has to look at isSymlink before it decides what the entry is.
    auto link = orv::to_json(entries->back());
    EXPECT_EQ(link["isSymlink"], true);
    EXPECT_EQ(link["isDirectory"], false);
    EXPECT_EQ(link["isFile"], false);
    EXPECT_EQ(link["longname"], "linkdir");
    for (auto k : {"size", "uid", "gid", "mode", "atime", "mtime"}) EXPECT_TRUE(link["attrs"][k].is_number()) << k;
    EXPECT_EQ(orv::to_json((*entries)[0])["isDirectory"], true);
}

TEST(SftpService, AnEntryWithoutPermissionsHasNoTypeAndZeroAttributes) {
    // The empty attributes carry no permissions, and with them goes the file type, so all three
    // type flags must be false. The server's "long" text is dropped: longname repeats the
    // filename.
    orv::sftp::NameEntry n{"x", "long", {}};
    auto j = orv::to_json(orv::sftp_service::file_entry(n));
    EXPECT_EQ(
        j, (orv::json::Value{{"filename", "x"},
                             {"longname", "x"},
                             {"attrs", {{"size", 0}, {"uid", 0}, {"gid", 0}, {"mode", 0}, {"atime", 0}, {"mtime", 0}}},
                             {"isDirectory", false},
                             {"isFile", false},
                             {"isSymlink", false}}));
}

TEST(SftpService, ListingErrorsAndHome) {
    TempDir d;
    write_file(d / "file", "");
    Fixture f(d.path().string());
    // OpenSSH reports a file opened as a directory as missing.
    EXPECT_EQ(block_on(f.sftp->list_dir("s1", (d / "file").string())).error(), "List failed: No such file");
    EXPECT_EQ(block_on(f.sftp->list_dir("s1", (d / "none").string())).error(), "List failed: No such file");
    // The empty path goes to the server as it is; its answer is the result.
    EXPECT_EQ(block_on(f.sftp->list_dir("s1", "")).error(), "List failed: No such file");
    // The server answers with a resolved path, while the temporary directory may itself be reached
    // through a link; hence the canonical form on the expected side.
    EXPECT_EQ(block_on(f.sftp->home("s1")).value(), stdfs::canonical(d.path()).string());
    EXPECT_TRUE(block_on(f.sftp->probe("s1")));
}

TEST(SftpService, DrivesComeFromLetterProbesWhenTheRootNamesNone) {
    TempDir d;
    // On this file system a backslash and a colon are ordinary characters, so the folder really is
    // called "C:\". It lies in the server's start directory, where a probe for that relative name
    // finds it, while the listing of the root offers no drive names.
    stdfs::create_directory(d / "C:\\");
    stdfs::create_directory(d / "q:\\");  // only upper-case letters are probed
    orv::SftpTimings t;
    t.drive_probe_limit = 2s;
    Fixture f(d.path().string(), t);
    EXPECT_EQ(block_on(f.sftp->drives("s1")).value(), std::vector<std::string>{"C:\\"});
}

TEST(SftpService, MakeDeleteRenameAndTheirErrors) {
    TempDir d;
    Fixture f;
    auto p = d.path().string();
    ASSERT_TRUE(block_on(f.sftp->mkdir("s1", p + "/dir")));
    // Only the last path component is created; a missing parent is an error and is not made on the
    // way.
    EXPECT_EQ(block_on(f.sftp->mkdir("s1", p + "/no/parent")).error(), "mkdir failed: No such file");
    write_file(d / "dir/inner", "");
    // The folder still holds "inner", so removing it fails both as a file and as a directory, and
    // its content must survive. The same call succeeds below once the folder is empty.
    EXPECT_EQ(block_on(f.sftp->remove("s1", p + "/dir")).error(), "Delete failed: Failure");
    EXPECT_EQ(block_on(f.sftp->remove("s1", p + "/none")).error(), "Delete failed: No such file");
    ASSERT_TRUE(block_on(f.sftp->remove("s1", p + "/dir/inner")));
    ASSERT_TRUE(block_on(f.sftp->remove("s1", p + "/dir")));  // empty directory: REMOVE fails, RMDIR works
    EXPECT_FALSE(stdfs::exists(d / "dir"));
    write_file(d / "a", "a");
    ASSERT_TRUE(block_on(f.sftp->rename("s1", p + "/a", p + "/b")));
    EXPECT_EQ(read_file(d / "b"), "a");
    // "a" has already become "b", so the source of this second rename is missing.
    EXPECT_EQ(block_on(f.sftp->rename("s1", p + "/a", p + "/c")).error(), "Rename failed: No such file");
}

TEST(SftpService, UploadAndDownloadMoveTheBytesWithFirstAndFinalEvents) {
    TempDir d;
    // The size is 3,146,505 bytes, with an odd tail of 777 after the whole mebibytes, so a
    // transfer that mishandles a short last piece shows up in the content comparison.
    auto content = random_bytes(3 * 1024 * 1024 + 777, 42);
    write_file(d / "local.bin", content);
    Fixture f;
    auto remote = (d / "remote.bin").string();
    ASSERT_TRUE(block_on(f.sftp->upload(f.events, "s1", "up", (d / "local.bin").string(), remote)));
    EXPECT_EQ(read_file(remote), content);
    ASSERT_TRUE(block_on(f.sftp->download(f.events, "s1", "down", remote, (d / "back.bin").string())));
    EXPECT_EQ(read_file(d / "back.bin"), content);
    // Uploads and downloads share one record. The first entry overall belongs to the upload
    // because the download started only after it had finished; the download's own entries are
    // picked out by task id.
    auto events = f.progress();
    ASSERT_GE(events.size(), 4u);
    auto n = content.size();
    EXPECT_EQ(events.front(), ev("up", "upload", 0, n));
    std::vector<orv::json::Value> down;
    for (auto& e : events)
        if (e["taskId"] == "down") down.push_back(e);
    EXPECT_EQ(down.front(), ev("down", "download", 0, n));
    EXPECT_EQ(down.back(), ev("down", "download", n, n));
    // Progress may repeat a number but never fall within a task. Neighbours of different tasks are
    // skipped, since the count drops from n back to 0 where the download begins.
    for (std::size_t i = 1; i < events.size(); ++i)
        if (events[i]["taskId"] == events[i - 1]["taskId"]) {
            EXPECT_GE(events[i]["transferred"].get<std::uint64_t>(), events[i - 1]["transferred"].get<std::uint64_t>());
        }
}

TEST(SftpService, EdgeSizedTransfersEmitTheExactEvents) {
    TempDir d;
    write_file(d / "empty", "");
    write_file(d / "exact", std::string(262144, 'x'));
    Fixture f;
    auto p = d.path().string();
    ASSERT_TRUE(block_on(f.sftp->upload(f.events, "s1", "e", p + "/empty", p + "/r-empty")));
    // An empty upload emits its opening event and nothing more, so 0 of 0 appears once.
    EXPECT_EQ(f.progress(), (std::vector<orv::json::Value>{ev("e", "upload", 0, 0)}));
    EXPECT_EQ(stdfs::file_size(d / "r-empty"), 0u);
    ASSERT_TRUE(block_on(f.sftp->upload(f.events, "s1", "x", p + "/exact", p + "/r-exact")));
    auto ev2 = f.progress();
    // One event came from the empty upload, two come from this one: 0 and then 262144 of 262144.
    // When the last piece ends exactly at the file's size, no second closing event follows.
    ASSERT_EQ(ev2.size(), 3u);
    EXPECT_EQ(ev2[1], ev("x", "upload", 0, 262144));
    EXPECT_EQ(ev2[2], ev("x", "upload", 262144, 262144));
    ASSERT_TRUE(block_on(f.sftp->download(f.events, "s1", "de", p + "/empty", p + "/l-empty")));
    auto ev3 = f.progress();
    // Two more on top of the three. Unlike an upload, an empty download emits a closing event as
    // well, so 0 of 0 appears twice.
    ASSERT_EQ(ev3.size(), 5u);
    EXPECT_EQ(ev3[3], ev("de", "download", 0, 0));
    EXPECT_EQ(ev3[4], ev("de", "download", 0, 0));
    EXPECT_TRUE(stdfs::exists(d / "l-empty"));
}

TEST(SftpService, TransferErrorsCarryTheirStepTexts) {
    TempDir d;
    write_file(d / "f", "x");
    Fixture f;
    auto p = d.path().string();
    // Each case breaks a different step, and the prefix tells which one. Local failures carry the
    // system's text with its error number, remote ones the server's status text.
    EXPECT_EQ(block_on(f.sftp->upload(f.events, "s1", "t", p + "/none", p + "/r")).error(),
              "Failed to read local file: No such file or directory (os error 2)");
    EXPECT_EQ(block_on(f.sftp->upload(f.events, "s1", "t", p + "/f", p + "/no/dir/r")).error(),
              "Failed to create remote file: No such file");
    EXPECT_EQ(block_on(f.sftp->download(f.events, "s1", "t", p + "/f", p + "/no/dir/l")).error(),
              "Failed to create local file: No such file or directory (os error 2)");
    EXPECT_EQ(block_on(f.sftp->download(f.events, "s1", "t", p + "/none", p + "/l")).error(),
              "Failed to open remote file: No such file");
    // A failed download leaves nothing behind: neither the file nor its temporary sibling.
    EXPECT_EQ(entries(d.path()), std::vector<std::string>{"f"});
}

TEST(SftpService, CancelStopsADownloadAtTheNextChunkAndAnUnknownTaskIsLogged) {
    // Declared before the fixture, so it is destroyed after it and is still capturing while the
    // fixture disconnects.
    orv::testing::LogCapture logs;
    TempDir d;
    write_file(d / "big", std::string(16 << 20, 'b'));
    orv::SftpTimings t;
    t.window = 2;  // few requests in flight, so the transfer is still running when it is cancelled
    Fixture f("", t);
    auto p = d.path().string();
    block_on(f.sftp->cancel_transfer("later"));
    EXPECT_TRUE(logs.contains("[SFTP] cancel_transfer task:later no longer registered (finished?)"));
    // Spawned with use_future so the transfer runs on the runtime's executor while this thread
    // stays free to stop the server and cancel.
    auto running =
        boost::asio::co_spawn(orv::rt::executor(), f.sftp->download(f.events, "s1", "later", p + "/big", p + "/copy"),
                              boost::asio::use_future);
    // The first event shows that the transfer is under way, so the cancel below finds it
    // registered.
    ASSERT_TRUE(f.recorder->wait_for("sftp:transferProgress", 5s));
    ::kill(f.pid, SIGSTOP);
    // With the server stopped no more data arrives, so the download cannot finish between the
    // event and the cancel. The server is resumed before the result is awaited.
    block_on(f.sftp->cancel_transfer("later"));
    ::kill(f.pid, SIGCONT);
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_TRUE(logs.contains("[SFTP] cancel_transfer task:later signalled"));
    // Only the beginning of the line is compared, as the position reached differs from run to run.
    EXPECT_TRUE(logs.contains("[SFTP] [s1] download task:later cancelled at "));
    EXPECT_EQ(entries(d.path()), std::vector<std::string>{"big"}) << "nothing of the download stays";
    // The entry is gone once the transfer ended.
    block_on(f.sftp->cancel_transfer("later"));
    // One line from the call before the download started and one from the call after it ended; the
    // cancel in between found its task and logged "signalled" instead.
    EXPECT_EQ(logs.count("no longer registered"), 2u);
}

TEST(SftpService, DisconnectAllCancelsRunningUploadsAndEmptiesTheTable) {
    orv::testing::LogCapture logs;
    TempDir d;
    write_file(d / "big", std::string(16 << 20, 'u'));
    orv::SftpTimings t;
    t.window = 2;
    Fixture f("", t);
    auto p = d.path().string();
    auto running = boost::asio::co_spawn(orv::rt::executor(), f.sftp->upload(f.events, "s1", "u", p + "/big", p + "/r"),
                                         boost::asio::use_future);
    ASSERT_TRUE(f.recorder->wait_for("sftp:transferProgress", 5s));
    ::kill(f.pid, SIGSTOP);
    // The upload is still running against a stopped server. Disconnecting must end it as
    // "cancelled", the same result as an explicit cancel, and not leave its future waiting.
    block_on(f.sftp->disconnect_all());
    ::kill(f.pid, SIGCONT);
    EXPECT_EQ(running.get().error(), "cancelled");
    EXPECT_TRUE(logs.contains("[SFTP] [s1] disconnected by disconnect_all"));
    EXPECT_FALSE(block_on(f.sftp->has_session("s1")));
    block_on(f.sftp->disconnect("s1"));
    EXPECT_TRUE(logs.contains("INFO [SFTP] [s1] disconnected"));
}

TEST(SftpService, LocalPathExpansion) {
    const char* old_home = std::getenv("HOME");
    // Copied at once, because the pointer from getenv need not stay valid after the variable is
    // changed.
    std::string saved = old_home ? old_home : "";
    ::unsetenv("HOME");
    ::setenv("USERPROFILE", "/users/ann", 1);
    EXPECT_EQ(orv::sftp_service::expand_local_path("~/a.txt"), "/users/ann/a.txt");
    // Extra slashes after the tilde are swallowed; otherwise the rest would look like an absolute
    // path.
    EXPECT_EQ(orv::sftp_service::expand_local_path("~//a.txt"), "/users/ann/a.txt");
    EXPECT_EQ(orv::sftp_service::expand_local_path("~"), "/users/ann");
    // Only "~" alone or "~/" is expanded. A backslash does not count as a separator, and "~ann" is
    // not looked up as another user's home.
    EXPECT_EQ(orv::sftp_service::expand_local_path("~\\a.txt"), "~\\a.txt");
    EXPECT_EQ(orv::sftp_service::expand_local_path("~ann/a"), "~ann/a");
    ::unsetenv("USERPROFILE");
    // With neither variable set there is nothing to expand to, and the path comes back unchanged.
    EXPECT_EQ(orv::sftp_service::expand_local_path("~/a.txt"), "~/a.txt");
    // The environment belongs to the whole test process, so HOME is put back for the tests that
    // run later.
    if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

namespace {

// A session over a link of 2 MiB/s each way whose requests wait at most 1 s for the server.
struct SlowLink {
    static constexpr double kRate = 2.0 * 1024 * 1024;
    // Must be declared before f: the wrap callback fills it while f is being constructed, and a
    // member initialised after f would overwrite the pointer again.
    std::shared_ptr<orv::testing::ShapedStream> link;
    Fixture f;

    static orv::SftpTimings timings() {
        orv::SftpTimings t;
        t.request_timeout = 1s;
        return t;
    }
    SlowLink()
        : f("", timings(), [this](std::shared_ptr<orv::ByteStream> s) {
              link = orv::testing::ShapedStream::make(std::move(s), kRate);
              return link;
          }) {}
};

}  // namespace

TEST(SftpService, TransfersOnASlowLinkSucceedWithoutFloodingIt) {
    // 4 MiB take two seconds each way: twice the request limit, which only the wait behind the window's other
    // requests would exceed.
    TempDir d;
    auto content = random_bytes(4 * 1024 * 1024, 3);
    write_file(d / "local.bin", content);
    SlowLink s;
    ASSERT_GT(s.f.pid, 0);
    auto remote = (d / "remote.bin").string();
    auto up = block_on(s.f.sftp->upload(s.f.events, "s1", "up", (d / "local.bin").string(), remote));
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(read_file(remote), content);
    // What waited in the link at most: about what it moves in the window's time, not the file.
    EXPECT_LT(s.link->most_queued(), std::size_t(1.5 * SlowLink::kRate));
    auto down = block_on(s.f.sftp->download(s.f.events, "s1", "down", remote, (d / "back.bin").string()));
    ASSERT_TRUE(down) << down.error();
    EXPECT_EQ(read_file(d / "back.bin"), content);
}

TEST(SftpService, AFailedUploadTakesBackItsQueuedWritesBeforeItSaysSo) {
    // The server stops answering a quarter of the way in. The upload fails once the request limit passes in
    // silence; the server then wakes up and gets what was already on the link, but not the rest of the file.
    TempDir d;
    const std::size_t n = 4 * 1024 * 1024;
    write_file(d / "local.bin", random_bytes(n, 5));
    SlowLink s;
    ASSERT_GT(s.f.pid, 0);
    auto remote = d / "remote.bin";
    auto running = boost::asio::co_spawn(
        orv::rt::executor(), s.f.sftp->upload(s.f.events, "s1", "up", (d / "local.bin").string(), remote.string()),
        boost::asio::use_future);
    // Gives 0 while the file does not exist, so the loop below can start before the server has
    // created it.
    auto size_now = [&] {
        std::error_code ec;
        auto sz = stdfs::file_size(remote, ec);
        return ec ? 0 : sz;
    };
    // Waits until 1 MiB of the 4 MiB has reached the file. The short wait on the future paces the
    // polling and also ends the loop if the upload finishes or fails early, which would otherwise
    // spin for ever.
    while (size_now() < n / 4 && running.wait_for(10ms) == std::future_status::timeout) {}
    ::kill(s.f.pid, SIGSTOP);
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Failed to write remote chunk: Timeout; the remote file may hold part or all of what was sent");
    auto events = s.f.progress();
    ASSERT_FALSE(events.empty());
    // Read after the upload has failed, so this is the last count a user would have seen.
    auto reported = events.back()["transferred"].get<std::uint64_t>();
    ::kill(s.f.pid, SIGCONT);
    while (s.link->queued() > 0) std::this_thread::sleep_for(10ms);
    // The link's queue is empty by now, so what was sent has reached the server's pipe. Closing
    // the stream lets the server end by itself, and waiting for its exit makes the file size below
    // final.
    block_on(s.f.sftp->disconnect_all());
    ::waitpid(s.f.pid, nullptr, 0);
    // The process has been reaped, and the fixture must neither signal nor wait for that pid
    // again.
    s.f.pid = -1;
    // A size of n would mean the queued writes still went out after the failure was reported. The
    // lower bound is the other half: progress may not claim bytes that the file does not hold.
    EXPECT_LT(size_now(), n);
    EXPECT_GE(size_now(), reported);
}
