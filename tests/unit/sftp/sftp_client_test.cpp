#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <future>

#include "services/sftp/sftp_window.hpp"
#include "support/temp_dir.hpp"
#include "unit/sftp/local_server.hpp"
#include "unit/sftp/shaped_stream.hpp"

namespace stdfs = std::filesystem;
using orv::rt::block_on;
using orv::testing::LocalSftpServer;
using orv::testing::random_bytes;
using orv::testing::read_file;
using orv::testing::TempDir;
using orv::testing::write_file;
using namespace std::chrono_literals;

TEST(SftpClient, VersionExchangeAndRealpath) {
    LocalSftpServer srv;
    ASSERT_TRUE(srv.client);
    EXPECT_EQ(srv.client->server_version(), 3u);
    TempDir d;
    auto real = block_on(srv.client->realpath(d.path().string() + "/./."));
    ASSERT_TRUE(real) << real.error();
    EXPECT_EQ(*real, stdfs::canonical(d.path()).string());
}

TEST(SftpClient, ServerErrorsCarryTheStatusNameAndMessage) {
    LocalSftpServer srv;
    ASSERT_TRUE(srv.client);
    TempDir d;
    auto none = (d / "none").string();
    EXPECT_EQ(block_on(srv.client->stat(none)).error(), "No such file");
    EXPECT_EQ(block_on(srv.client->read_dir(none)).error(), "No such file");
    EXPECT_EQ(block_on(srv.client->remove(none)).error(), "No such file");
    EXPECT_EQ(block_on(srv.client->open(none, orv::sftp::kOpenRead)).error(), "No such file");
    stdfs::create_directory(d / "dir");
    EXPECT_EQ(block_on(srv.client->mkdir((d / "dir").string())).error(), "Failure");
}

// A status reply names its status once: the server's message follows only when it says more.
TEST(SftpClient, StatusTextsSayTheNameOnce) {
    auto status = [](std::uint32_t code, std::string_view message, bool with_message = true) {
        orv::sftp::Writer w(orv::sftp::kStatus);
        w.u32(code);
        if (with_message) w.str(message).str("en");
        auto packet = w.finish();
        return orv::SftpClient::Reply{orv::sftp::kStatus, std::string(packet.begin() + 5, packet.end())};
    };
    const std::pair<orv::SftpClient::Reply, std::string> cases[] = {
        {status(3, "Permission denied"), "Permission denied"},
        {status(3, "/srv/x is read-only"), "Permission denied: /srv/x is read-only"},
        {status(2, ""), "No such file"},
        {status(4, "", false), "Failure"},
    };
    for (const auto& [reply, text] : cases) EXPECT_EQ(orv::SftpClient::status_of(reply).error(), text);
}

TEST(SftpClient, DirectoryChangesAndListing) {
    LocalSftpServer srv;
    ASSERT_TRUE(srv.client);
    TempDir d;
    auto base = d.path().string();
    ASSERT_TRUE(block_on(srv.client->mkdir(base + "/sub")));
    write_file(d / "a.txt", "12345");
    ASSERT_TRUE(block_on(srv.client->rename(base + "/a.txt", base + "/b.txt")));
    auto entries = block_on(srv.client->read_dir(base));
    ASSERT_TRUE(entries) << entries.error();
    std::map<std::string, orv::sftp::Attrs> by;
    for (auto& e : *entries) by[e.filename] = e.attrs;
    EXPECT_TRUE(by.contains(".") && by.contains(".."));
    ASSERT_TRUE(by.contains("b.txt") && by.contains("sub"));
    EXPECT_EQ(by["b.txt"].size, 5u);
    EXPECT_EQ(*by["sub"].permissions & 0xF000, 0x4000u);
    EXPECT_EQ(*by["b.txt"].permissions & 0xF000, 0x8000u);
    ASSERT_TRUE(block_on(srv.client->rmdir(base + "/sub")));
    ASSERT_TRUE(block_on(srv.client->remove(base + "/b.txt")));
    EXPECT_TRUE(stdfs::is_empty(d.path()));
}

TEST(SftpClient, ManyEntriesArriveOverSeveralReaddirBatches) {
    LocalSftpServer srv;
    ASSERT_TRUE(srv.client);
    TempDir d;
    for (int i = 0; i < 700; ++i) write_file(d / ("f" + std::to_string(i)), "");
    auto entries = block_on(srv.client->read_dir(d.path().string()));
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(entries->size(), 702u);
}

TEST(SftpClient, TransferSizesFollowTheServersStatedLimits) {
    // OpenSSH states 255 KiB reads and writes; a server that refuses the limits request states nothing.
    struct Case {
        std::vector<std::string> args;
        bool stated;
        std::uint32_t read, write;
    };
    for (const auto& c : {Case{{}, true, 261120, 261120}, Case{{"-P", "limits"}, false, 131072, 32768}}) {
        LocalSftpServer srv(c.args);
        ASSERT_TRUE(srv.client);
        EXPECT_EQ(srv.client->limits().has_value(), c.stated);
        EXPECT_EQ(srv.client->read_size(1u << 20), c.read);
        EXPECT_EQ(srv.client->write_size(1u << 20), c.write);
        EXPECT_EQ(srv.client->read_size(4096), 4096u);
        EXPECT_EQ(srv.client->write_size(4096), 4096u);
    }
}

TEST(SftpClient, PipelinedReadsAndWritesMoveTheExactBytes) {
    // Small blocks go through the reply buffer, large ones are read straight into their replies; writes of an
    // odd size are gathered into whole blocks across calls.
    for (std::uint32_t block : {32768u, 261120u}) {
        SCOPED_TRACE(block);
        LocalSftpServer srv;
        ASSERT_TRUE(srv.client);
        TempDir d;
        // Not a multiple of the block size, so the last read is short and the one after it reports the end.
        auto content = random_bytes(5 * 1024 * 1024 + 12345, 7);
        auto task = [&]() -> orv::rt::Task<orv::Status> {
            auto c = srv.client;
            auto path = (d / "up.bin").string();
            auto h = co_await c->open(path, orv::sftp::kOpenWrite | orv::sftp::kOpenCreate | orv::sftp::kOpenTruncate);
            if (!h) co_return orv::fail(h.error());
            orv::SftpFileWriter w(c, *h, block, 16);
            for (std::size_t at = 0; at < content.size(); at += 100003) {
                auto wrote = co_await w.write(content.substr(at, 100003));
                if (!wrote) co_return wrote;
            }
            auto drained = co_await w.drain();
            if (!drained) co_return drained;
            if (w.confirmed() != content.size()) co_return orv::fail("confirmed " + std::to_string(w.confirmed()));
            auto closed = co_await c->close(*h);
            if (!closed) co_return closed;

            auto r = co_await c->open(path, orv::sftp::kOpenRead);
            if (!r) co_return orv::fail(r.error());
            orv::SftpFileReader reader(c, *r, block, 64);
            std::string back;
            for (;;) {
                auto chunk = co_await reader.next();
                if (!chunk) co_return orv::fail(chunk.error());
                if (chunk->empty()) break;
                back += *chunk;
            }
            co_await c->close(*r);
            if (back != content) co_return orv::fail("read back differs, size " + std::to_string(back.size()));
            co_return orv::Status{};
        };
        auto ok = block_on(task());
        ASSERT_TRUE(ok) << ok.error();
        EXPECT_EQ(read_file(d / "up.bin"), content);
    }
}

TEST(SftpClient, ConcurrentRequestsFromManyTasksAreMatchedToTheirReplies) {
    LocalSftpServer srv;
    ASSERT_TRUE(srv.client);
    TempDir d;
    for (int i = 0; i < 40; ++i)
        write_file(d / ("f" + std::to_string(i)), std::string(static_cast<std::size_t>(i), 'x'));
    std::vector<std::future<orv::Result<orv::sftp::Attrs>>> futures;
    for (int i = 0; i < 40; ++i)
        futures.push_back(boost::asio::co_spawn(
            orv::rt::executor(), srv.client->stat((d / ("f" + std::to_string(i))).string()), boost::asio::use_future));
    for (int i = 0; i < 40; ++i) {
        auto a = futures[static_cast<std::size_t>(i)].get();
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(a->size, static_cast<std::uint64_t>(i));
    }
}

TEST(SftpClient, ASilentServerTimesOutAndADeadOneGivesIoErrors) {
    orv::SftpClient::Options o;
    o.request_timeout = 200ms;
    LocalSftpServer srv({}, o);
    ASSERT_TRUE(srv.client);
    srv.freeze();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(block_on(srv.client->realpath(".")).error(), "Timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    srv.thaw();
    // The late answer to the abandoned request is dropped; the session goes on.
    EXPECT_TRUE(block_on(srv.client->realpath(".")));
    ::kill(srv.pid, SIGKILL);
    auto r = block_on(srv.client->realpath("."));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("I/O: ")) << r.error();
    EXPECT_FALSE(srv.client->alive());
    EXPECT_TRUE(block_on(srv.client->stat("/")).error().starts_with("I/O: "));
}

TEST(SftpClient, AReadOnlyServerRefusesChanges) {
    LocalSftpServer srv({"-R"});
    ASSERT_TRUE(srv.client);
    TempDir d;
    EXPECT_EQ(block_on(srv.client->mkdir((d / "x").string())).error(), "Permission denied");
}

// A server that answers every READ with more bytes than were asked for.
constexpr const char* kOverlongDataServer = R"(
import struct, sys
i, o = sys.stdin.buffer, sys.stdout.buffer
def send(body):
    o.write(struct.pack(">I", len(body)) + body); o.flush()
while True:
    head = i.read(4)
    if len(head) < 4: break
    pkt = i.read(struct.unpack(">I", head)[0])
    kind, rid = pkt[0], struct.unpack(">I", pkt[1:5])[0] if len(pkt) >= 5 else 0
    if kind == 1: send(bytes([2]) + struct.pack(">I", 3))
    elif kind == 5:
        hlen = struct.unpack(">I", pkt[5:9])[0]
        asked = struct.unpack(">I", pkt[9 + hlen + 8:9 + hlen + 12])[0]
        send(bytes([103]) + struct.pack(">II", rid, asked + 10) + b"x" * (asked + 10))
    else: send(bytes([101]) + struct.pack(">II", rid, 0) + struct.pack(">I", 0) * 2)
)";

TEST(SftpClient, ADataReplyLongerThanAskedIsRefusedNotWritten) {
    std::signal(SIGPIPE, SIG_IGN);
    auto peer = orv::spawn_child_stream("/usr/bin/python3", {"-c", kOverlongDataServer});
    ASSERT_TRUE(peer) << peer.error();
    auto client = block_on(orv::SftpClient::start(peer->stream, {}));
    ASSERT_TRUE(client) << client.error();
    const std::string kLonger = "Bad message: DATA reply longer than requested";
    EXPECT_EQ(block_on((*client)->read("h", 0, 100)).error(), kLonger);
    orv::SftpFileReader reader(*client, "h", 64, 2);
    EXPECT_EQ(block_on(reader.next()).error(), kLonger);
    client->reset();
    ::kill(peer->pid, SIGTERM);
    ::waitpid(peer->pid, nullptr, 0);
}

namespace {

using WindowClock = orv::TransferWindow::Clock;

// A simulated link that carries requests in order: each crosses at the rate after the latency, and its answer
// comes back after the latency again. Every `stalls` the answers stop coming for a second, then come at once.
struct SimulatedLink {
    const char* name;
    double rate;  // bytes a second
    WindowClock::duration latency;
    double seconds;                  // of the link's time to send
    WindowClock::duration stalls{};  // every this often the answers stop coming for a second, then come at once
};

// What one transfer over a simulated link did.
struct SimulatedRun {
    double rate = 0;                               // bytes a second
    WindowClock::duration worst{}, first_worst{};  // the longest wait, and the longest of the first requests
    std::uint64_t first_sent = 0;                  // bytes that left before the first answer
    std::optional<WindowClock::duration> filled;   // when the window first held a round trip's worth
    WindowClock::time_point end;
};

// Moves the link's `seconds` of bytes through `w`, starting at `start` on an idle link.
SimulatedRun simulate(const SimulatedLink& l, orv::TransferWindow& w, WindowClock::time_point start,
                      std::uint64_t most_bytes) {
    struct InFlight {
        WindowClock::time_point answer;
        std::uint32_t n;
        orv::TransferWindow::Mark mark;
        bool first;  // sent before the first answer
    };
    std::deque<InFlight> q;
    WindowClock::time_point now = start, link_free = start;
    const auto total = static_cast<std::uint64_t>(l.rate * l.seconds);
    const auto per_round_trip =
        static_cast<std::uint64_t>(l.rate * std::chrono::duration<double>(2 * l.latency).count());
    std::uint64_t done = 0;
    bool answered_once = false;
    SimulatedRun run;
    if (w.allowed() >= std::min(per_round_trip, most_bytes)) run.filled = WindowClock::duration{};
    while (done < total) {
        while (w.room(w.block())) {
            auto n = w.block();
            auto mark = w.sent(n, now);
            if (!answered_once) run.first_sent += n;
            auto crossing =
                std::chrono::duration_cast<WindowClock::duration>(std::chrono::duration<double>(n / l.rate));
            link_free = std::max(link_free, now + l.latency) + crossing;
            auto answer = link_free + l.latency;
            if (l.stalls > WindowClock::duration{} && (answer - start) % l.stalls < 1s)
                answer += 1s - (answer - start) % l.stalls + std::chrono::microseconds(q.size());
            q.push_back({answer, n, mark, !answered_once});
        }
        auto a = q.front();
        q.pop_front();
        now = std::max(now, a.answer);
        w.answered(a.n, a.mark, now);
        answered_once = true;
        done += a.n;
        run.worst = std::max(run.worst, now - a.mark.at);
        if (a.first) run.first_worst = std::max(run.first_worst, now - a.mark.at);
        if (!run.filled && w.allowed() >= std::min(per_round_trip, most_bytes)) run.filled = now - start;
    }
    run.rate = static_cast<double>(done) / std::chrono::duration<double>(now - start).count();
    run.end = now;
    return run;
}

constexpr std::uint32_t kLargestBlock = 255 * 1024;
constexpr std::size_t kMostRequests = 64;
constexpr std::uint64_t kMostBytes = std::uint64_t(kLargestBlock) * kMostRequests;

const SimulatedLink kLinks[] = {
    {"240 kbit/s", 30e3, 5ms, 40},
    {"1 Mbit/s", 125e3, 20ms, 40},
    {"1 Mbit/s, a second's stall every 4 s", 125e3, 20ms, 40, 4s},
    {"100 Mbit/s, 200 ms round trip", 12.5e6, 100ms, 20},
    {"20 Mbit/s, 600 ms round trip", 2.5e6, 300ms, 40},
    {"20 Mbit/s, 1 s round trip", 2.5e6, 500ms, 40},
    {"loopback", 2e9, 20us, 0.5},
};

}  // namespace

TEST(SftpClient, TheTransferWindowFollowsWhatTheLinkMoves) {
    // One transfer over a simulated link that carries its requests in order: the answers come as fast as the
    // link allows, none waits much longer than the window's second, and a fast link fills the largest window.
    // A link that stalls now and then (as TCP does while it recovers a loss, holding what came after the loss)
    // hands over what it held in a bunch whose answers come microseconds apart: their gaps do not make a slow
    // link look fast.
    for (const auto& l : kLinks) {
        SCOPED_TRACE(l.name);
        orv::TransferWindow w(kLargestBlock, kMostRequests);
        auto run = simulate(l, w, WindowClock::time_point{}, kMostBytes);
        EXPECT_GT(run.rate, 0.85 * l.rate);
        // A request held through a stall waits the stall's second on top.
        EXPECT_LT(run.worst, l.stalls > WindowClock::duration{} ? 4s : 3s);
        // Over a long round trip the window reaches a round trip's worth within a few of them.
        if (l.latency >= 100ms) {
            ASSERT_TRUE(run.filled);
            EXPECT_LE(*run.filled, 8 * l.latency);
        }
        if (l.rate > 1e9) {
            EXPECT_EQ(w.allowed(), kMostBytes);
            EXPECT_EQ(w.block(), kLargestBlock);
        }
    }
}

TEST(SftpClient, ATransferWindowStartsFromWhatAnEarlierOneMeasured) {
    // A second transfer on the same simulated link, its window started from what the first one's answers
    // measured. Over a long round trip it holds a round trip's worth from its first request on, where the first
    // transfer took rounds to get there. On every link the requests it sends before its first answer are all
    // answered within the request limit, also a limit shorter than the window's usual round trip and second
    // (what leaves at once is then what the link carries within the limit), and it then follows the link as
    // the first one did. A first answer that carried less than it asked for (the end of a small file) does not
    // make the link look faster than what it carried.
    for (auto limit : {WindowClock::duration(10s), WindowClock::duration(1500ms)}) {
        for (const auto& l : kLinks) {
            SCOPED_TRACE(std::string(l.name) + ", limit " + std::to_string(limit / 1ms) + " ms");
            orv::TransferWindow first(kLargestBlock, kMostRequests);
            auto warm = simulate(l, first, WindowClock::time_point{}, kMostBytes);
            const auto measured = first.measure();
            ASSERT_GT(measured.rate, 0);
            orv::TransferWindow w(kLargestBlock, kMostRequests, orv::TransferWindow::kQueue, measured, limit);
            const auto start = warm.end + 10s;
            auto run = simulate(l, w, start, kMostBytes);
            EXPECT_GT(run.rate, 0.85 * l.rate);
            // A stall holds them a second longer, as it holds any request.
            EXPECT_LE(run.first_worst, limit + (l.stalls > WindowClock::duration{} ? 1s : 0s));
            EXPECT_LT(run.worst, l.stalls > WindowClock::duration{} ? 4s : 3s);
            if (l.latency >= 100ms && limit > 2 * l.latency + 1s) {
                ASSERT_TRUE(run.filled);
                EXPECT_EQ(*run.filled, WindowClock::duration{});
                EXPECT_GT(run.first_sent, 2 * orv::TransferWindow::kLeastBlock);
            }
        }
    }
    {
        SCOPED_TRACE("nothing measured, or a round trip past the limit: two small requests");
        const orv::LinkMeasure unusable[] = {{}, {20s, 1e9}, {100ms, 0}};
        for (const auto& m : unusable)
            EXPECT_EQ(orv::TransferWindow(kLargestBlock, kMostRequests, orv::TransferWindow::kQueue, m, 10s).allowed(),
                      2 * orv::TransferWindow::kLeastBlock);
    }
    {
        SCOPED_TRACE("a small file's last answers");
        orv::TransferWindow w(kLargestBlock, kMostRequests);
        const WindowClock::time_point t0{};
        auto a = w.sent(16384, t0);
        auto b = w.sent(16384, t0);
        w.answered(16384, 1000, a, t0 + 100ms);
        w.answered(16384, 0, b, t0 + 100ms + 1us);
        EXPECT_LE(w.measure().rate, 1000 / 0.1 + 1);
    }
}

TEST(SftpClient, ATransferStartsFromWhatTheSessionsEarlierTransfersMeasured) {
    // A session's first upload starts with two small writes and waits for their answers before it sends more.
    // Once the session has moved a file, the next upload (and download) starts from what that one measured of
    // the link: on this fast one, a whole MiB leaves before the first answer.
    LocalSftpServer srv;
    ASSERT_TRUE(srv.client);
    TempDir d;
    const auto content = random_bytes(1u << 20, 17);
    // How many of the MiB's bytes the server had confirmed when the last of them had left.
    auto confirmed_once_sent = [&](const std::string& name) {
        auto task = [&]() -> orv::rt::Task<orv::Result<std::uint64_t>> {
            auto c = srv.client;
            auto h = co_await c->open((d / name).string(),
                                      orv::sftp::kOpenWrite | orv::sftp::kOpenCreate | orv::sftp::kOpenTruncate);
            if (!h) co_return orv::fail(h.error());
            orv::SftpFileWriter w(c, *h, 32768, 64);
            auto wrote = co_await w.write(content);
            if (!wrote) co_return orv::fail(wrote.error());
            const auto confirmed = w.confirmed();
            auto drained = co_await w.drain();
            if (!drained) co_return orv::fail(drained.error());
            co_await c->close(*h);
            co_return confirmed;
        };
        return block_on(task());
    };
    auto first = confirmed_once_sent("first.bin");
    ASSERT_TRUE(first) << first.error();
    EXPECT_GT(*first, 0u);
    auto second = confirmed_once_sent("second.bin");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, 0u);
    EXPECT_EQ(read_file(d / "second.bin"), content);
}

TEST(SftpClient, TheRequestLimitCountsFromTheRequestsOwnDepartureAndTheServersLastWord) {
    // A request queued behind others on a slow link (as a listing behind a transfer) waits far beyond the
    // limit, but the server keeps answering the ones before it: none times out. Requests a silent server leaves
    // unanswered, also those still waiting to be written to the full pipe, time out once the limit has passed without a
    // word from it.
    constexpr auto kLimit = 300ms;
    constexpr std::size_t kWrites = 24, kSize = 32 * 1024;
    orv::SftpClient::Options o;
    o.request_timeout = kLimit;
    TempDir d;
    // The writes' answers, sent all at once after `opened` ran.
    auto send_all = [&](std::shared_ptr<orv::SftpClient> c, const std::string& name, std::function<void()> opened) {
        auto task = [&]() -> orv::rt::Task<std::vector<orv::Status>> {
            std::vector<orv::Status> out;
            auto h = co_await c->open((d / name).string(), orv::sftp::kOpenWrite | orv::sftp::kOpenCreate);
            if (!h) co_return std::vector<orv::Status>{orv::fail(h.error())};
            opened();
            std::vector<orv::SftpClient::Ticket> tickets;
            std::string block(kSize, 'w');
            for (std::size_t i = 0; i < kWrites; ++i) tickets.push_back(c->send_write(*h, i * kSize, block));
            // The last first: its wait covers the whole time the link takes for those before it.
            for (auto it = tickets.rbegin(); it != tickets.rend(); ++it) {
                auto r = co_await c->wait(*it);
                out.push_back(r ? orv::SftpClient::status_of(*r) : orv::Status(orv::fail(r.error())));
            }
            co_return out;
        };
        return block_on(task());
    };

    {
        SCOPED_TRACE("a slow link: 24 writes take 1.5 s");
        auto child = orv::testing::start_sftp_server();
        ASSERT_TRUE(child);
        auto link = orv::testing::ShapedStream::make(child->stream, 512.0 * 1024);
        auto c = block_on(orv::SftpClient::start(link, o));
        ASSERT_TRUE(c) << c.error();
        auto started = std::chrono::steady_clock::now();
        auto results = send_all(*c, "slow", [] {});
        EXPECT_GT(std::chrono::steady_clock::now() - started, 4 * kLimit);
        ASSERT_EQ(results.size(), kWrites);
        for (auto& r : results) EXPECT_TRUE(r) << r.error();
        c->reset();
        ::kill(child->pid, SIGTERM);
        ::waitpid(child->pid, nullptr, 0);
    }
    {
        SCOPED_TRACE("a silent server behind a full pipe");
        LocalSftpServer srv({}, o);
        ASSERT_TRUE(srv.client);
        auto started = std::chrono::steady_clock::now();
        auto results = send_all(srv.client, "silent", [&] {
            srv.freeze();
            started = std::chrono::steady_clock::now();
        });
        // The last ones wait for the first to time out before theirs is looked at: a few limits at most.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5 * kLimit);
        ASSERT_EQ(results.size(), kWrites);
        for (auto& r : results) EXPECT_EQ(r ? std::string("ok") : r.error(), "Timeout");
        srv.thaw();
    }
}
