// The connection and its channels against a real sshd: exec, data and end markers in order, direct-tcpip,
// back-pressure, write cancel and disconnect, keepalive against a frozen server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <unistd.h>

#include <chrono>

#include "core/sync.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/process_resources.hpp"
#include "support/socks_servers.hpp"
#include "support/ssh_env.hpp"
#include "support/terminal_recorder.hpp"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;

struct Collected {
    std::string out;
    std::string err;
    std::optional<std::uint32_t> exit;
    std::vector<std::string> kinds;  // end markers in arrival order
};

rt::Task<Collected> collect(std::shared_ptr<SshChannel> ch) {
    Collected c;
    for (;;) {
        auto msg = co_await ch->recv();
        if (!msg) break;
        if (auto* d = std::get_if<ChannelData>(&*msg))
            c.out.append(d->bytes.begin(), d->bytes.end());
        else if (auto* e = std::get_if<ChannelExtendedData>(&*msg))
            c.err.append(e->bytes.begin(), e->bytes.end());
        else if (std::holds_alternative<ChannelEof>(*msg))
            c.kinds.push_back("eof");
        else if (auto* x = std::get_if<ChannelExitStatus>(&*msg)) {
            c.exit = x->code;
            c.kinds.push_back("exit");
        } else if (auto* s = std::get_if<ChannelExitSignal>(&*msg))
            c.kinds.push_back("signal:" + s->signal);
        else if (std::holds_alternative<ChannelClose>(*msg))
            c.kinds.push_back("close");
    }
    co_return c;
}

rt::Task<Result<Collected>> exec(std::shared_ptr<SshConnection> conn, std::string command, std::string input = "") {
    auto ch = co_await conn->open_session();
    if (!ch) co_return fail(ch.error());
    auto st = co_await (*ch)->request_exec(command);
    if (!st) co_return fail(st.error());
    if (!input.empty()) {
        auto w = co_await (*ch)->write(std::vector<std::uint8_t>(input.begin(), input.end()));
        if (!w) co_return fail(w.error());
    }
    auto eof = co_await (*ch)->send_eof();
    if (!eof) co_return fail(eof.error());
    co_return co_await collect(*ch);
}

// What an echo service at `port` behind the server sends back for `sent`, through a direct-tcpip channel that is
// closed after.
rt::Task<Result<std::string>> echo_through(std::shared_ptr<SshConnection> c, std::uint16_t port, std::string sent) {
    auto ch = co_await c->open_direct_tcpip("127.0.0.1", port, "127.0.0.1", 50000);
    if (!ch) co_return fail(ch.error());
    auto w = co_await (*ch)->write(std::vector<std::uint8_t>(sent.begin(), sent.end()));
    if (!w) co_return fail(w.error());
    std::string back;
    while (back.size() < sent.size()) {
        auto m = co_await (*ch)->recv();
        if (!m) break;
        if (auto* d = std::get_if<ChannelData>(&*m)) back.append(d->bytes.begin(), d->bytes.end());
    }
    co_await (*ch)->close();
    co_return back;
}

using SshConnection_ = SshEnv;

void wait_for_session_child(pid_t session) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream children("/proc/" + std::to_string(session) + "/task/" + std::to_string(session) + "/children");
        std::string first;
        if (children >> first) return;
        std::this_thread::sleep_for(10ms);
    }
}

TEST_F(SshConnection_, ExecDeliversStdoutStderrThenEofExitAndClose) {
    auto conn = connect();
    ASSERT_TRUE(conn);
    auto r = rt::block_on(exec(conn, "cat; echo to-err >&2; exit 3", "hello through stdin\n"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "hello through stdin\n");
    EXPECT_EQ(r->err, "to-err\n");
    EXPECT_EQ(r->exit, 3u);
    EXPECT_EQ(r->kinds, (std::vector<std::string>{"eof", "exit", "close"}));

    // Several channels at once on one connection, each with its own stream.
    auto both = rt::block_on([](std::shared_ptr<SshConnection> c) -> rt::Task<std::pair<std::string, std::string>> {
        auto a = co_await c->open_session();
        auto b = co_await c->open_session();
        co_await (*a)->request_exec("sleep 0.2; echo A");
        co_await (*b)->request_exec("echo B");
        auto ra = co_await collect(*a);
        auto rb = co_await collect(*b);
        co_return std::pair{ra.out, rb.out};
    }(conn));
    EXPECT_EQ(both, (std::pair<std::string, std::string>{"A\n", "B\n"}));
}

// A command may exit and its channel close before our input is through: the EOF still succeeds, data fails.
TEST_F(SshConnection_, EofAfterThePeerClosedSucceedsAndDataFails) {
    auto conn = connect();
    ASSERT_TRUE(conn);
    auto ch = rt::block_on(conn->open_session());
    ASSERT_TRUE(ch);
    ASSERT_TRUE(rt::block_on((*ch)->request_exec("exit 0")));
    auto r = rt::block_on(collect(*ch));
    ASSERT_FALSE(r.kinds.empty());
    EXPECT_EQ(r.kinds.back(), "close");
    EXPECT_TRUE(rt::block_on((*ch)->send_eof()));
    auto w = rt::block_on((*ch)->write(std::vector<std::uint8_t>{'x'}));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "channel closed");
}

TEST_F(SshConnection_, LargeOutputArrivesWholeAndSignalsAreReported) {
    auto conn = connect();
    ASSERT_TRUE(conn);
    auto r =
        rt::block_on(exec(conn, "head -c 5000000 /dev/urandom | sha256sum | cut -c1-64; head -c 3000000 /dev/zero"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out.size(), 65u + 3000000u);
    auto killed = rt::block_on(exec(conn, "kill -TERM $$"));
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_NE(std::find(killed->kinds.begin(), killed->kinds.end(), "signal:TERM"), killed->kinds.end());
}

TEST_F(SshConnection_, DirectTcpipReachesAServiceBehindTheServer) {
    TcpEchoServer echo;
    auto conn = connect();
    ASSERT_TRUE(conn);
    std::string sent(200000, 'x');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    auto got = rt::block_on(echo_through(conn, echo.port(), sent));
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == sent) << "echo differs";

    // A refused target fails the open with the library's text.
    auto refused = rt::block_on(conn->open_direct_tcpip("127.0.0.1", free_loopback_port(), "127.0.0.1", 1));
    EXPECT_FALSE(refused);
}

// An open under a time limit gives up at the limit while the owner thread is held up; the channel the server
// opens after that is closed again, and the connection goes on opening channels.
TEST_F(SshConnection_, ATimedDirectTcpipOpenGivesUpAtItsLimitAndClosesTheLateChannel) {
    TcpEchoServer echo;
    auto conn = connect();
    ASSERT_TRUE(conn);
    std::atomic<bool> holding{false};
    rt::spawn(conn->run_on_owner([&holding](ssh_session) {
        holding = true;
        std::this_thread::sleep_for(2s);
    }));
    ASSERT_TRUE(wait_for([&] { return holding.load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    auto late = rt::block_on(conn->open_direct_tcpip_within(50ms, "127.0.0.1", echo.port(), "127.0.0.1", 1));
    EXPECT_FALSE(late.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_TRUE(wait_for([&] { return echo.connections() == 1 && echo.open_connections() == 0; }, 20s));

    auto in_time = rt::block_on(conn->open_direct_tcpip_within(20s, "127.0.0.1", echo.port(), "127.0.0.1", 1));
    ASSERT_TRUE(in_time.has_value());
    ASSERT_TRUE(*in_time) << in_time->error();
    EXPECT_TRUE(wait_for([&] { return echo.connections() == 2 && echo.open_connections() == 1; }));
    auto refused = rt::block_on(conn->open_direct_tcpip_within(20s, "127.0.0.1", free_loopback_port(), "127.0.0.1", 1));
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(*refused);
}

TEST_F(SshConnection_, AFullQueueStopsReadingUntilTheConsumerCatchesUp) {
    SshClientConfig cfg;
    cfg.channel_buffer = 4;
    cfg.read_chunk = 64 * 1024;
    auto conn = connect(cfg);
    ASSERT_TRUE(conn);
    const std::string pid_file = server->user().home.string() + "/.bp-" + std::to_string(::getpid());
    auto ch = rt::block_on(conn->open_session());
    ASSERT_TRUE(ch);
    constexpr std::size_t total = 64u << 20;
    ASSERT_TRUE(rt::block_on(
        (*ch)->request_exec("echo $$ > " + pid_file + "; exec head -c " + std::to_string(total) + " /dev/zero")));
    std::this_thread::sleep_for(700ms);
    // Nobody reads here: at most the queue's few messages are taken from libssh, so the window stays shut and
    // the writer on the server is held back (unthrottled it would be done with 64 MiB long before now).
    auto io = rt::block_on(exec(conn, "grep wchar /proc/$(cat " + pid_file + ")/io; rm -f " + pid_file));
    ASSERT_TRUE(io) << io.error();
    ASSERT_EQ(io->out.rfind("wchar: ", 0), 0u) << io->out;
    auto written = std::stoull(io->out.substr(7));
    EXPECT_LT(written, total / 2);
    // Reading on drains the whole stream, nothing lost or doubled.
    ChannelMessage m;
    ASSERT_EQ((*ch)->try_recv(m), SshChannel::Poll::Message);
    auto first = std::get<ChannelData>(m).bytes.size();
    EXPECT_LE(first, cfg.read_chunk);
    auto rest = rt::block_on(collect(*ch));
    EXPECT_EQ(rest.exit, 0u);
    EXPECT_EQ(first + rest.out.size(), total);
}

// A download opens the server's window again about once per half read chunk. One adjust per packet (a
// ~40-byte packet per 32 KiB, which both ends encrypt, send and handle) cost both ends a good part of their
// time on a fast stream.
TEST_F(SshConnection_, AStreamOpensTheWindowNowAndThenNotAfterEveryPacket) {
    // Through a relay that counts what the client sends.
    ScriptedSocksServer relay(SocksScript{.relay = true});
    auto p = params();
    p.socks5_proxy = "127.0.0.1:" + std::to_string(relay.port());
    auto conn = rt::block_on(dial_and_authenticate("t", p, context(p), SshClientConfig{}));
    ASSERT_TRUE(conn) << conn.error();
    constexpr std::size_t total = 32u << 20;
    const auto before = relay.relayed_from_clients();
    auto got = rt::block_on(exec(*conn, "head -c " + std::to_string(total) + " /dev/zero"));
    const auto sent = relay.relayed_from_clients() - before;
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->out.size(), total);
    // At the default 2 MiB chunk one adjust per 128 KiB, about 256 of some 36 bytes, plus the channel open,
    // exec, EOF and close: about 9 KiB. One adjust per 32 KiB packet would be some 40 KiB.
    EXPECT_LT(sent, 16u * 1024) << "bytes the client sent while downloading " << total;
}

// A bulk transfer makes the owner wait for larger amounts at a time: a few bytes that follow one after a pause
// must still come at once, not wait for more that never comes.
TEST_F(SshConnection_, AFewBytesAfterABulkTransferAreNotHeldBack) {
    auto conn = connect();
    ASSERT_TRUE(conn);
    constexpr std::size_t bulk = 8u << 20;
    for (int round = 0; round < 3; ++round) {
        auto ch = rt::block_on(conn->open_session());
        ASSERT_TRUE(ch) << ch.error();
        ASSERT_TRUE(rt::block_on((*ch)->request_exec("head -c " + std::to_string(bulk) +
                                                     " /dev/zero; sleep 0.2; printf tail; " + hang_while_test_runs())));
        std::string got;
        std::optional<std::chrono::steady_clock::time_point> bulk_done;
        while (got.size() < bulk + 4) {
            auto msg = rt::block_on(rt::with_timeout(10s, (*ch)->recv()));
            ASSERT_TRUE(msg && *msg) << "round " << round << ": " << got.size() << " bytes, then nothing";
            if (auto* d = std::get_if<ChannelData>(&**msg)) got.append(d->bytes.begin(), d->bytes.end());
            if (!bulk_done && got.size() >= bulk) bulk_done = std::chrono::steady_clock::now();
        }
        const auto gap = std::chrono::steady_clock::now() - *bulk_done;
        EXPECT_EQ(got.substr(bulk), "tail");
        EXPECT_LT(gap, 2s) << "round " << round << ": the last bytes came "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                           << " ms after the bulk (the server paused 200 ms)";
        rt::block_on((*ch)->close());
    }
}

// libssh polls the whole owner event, the wake-up fd included, inside its own calls: a request posted while
// the owner reads its channels must still be taken up, not left waiting for some later traffic.
TEST_F(SshConnection_, RequestsPostedWhileTheOwnerReadsAreNeverLeftWaiting) {
    auto conn = connect();
    ASSERT_TRUE(conn);
    // Idle channels give every pass of the owner some reading to do, where the wake-ups land.
    std::vector<std::shared_ptr<SshChannel>> idle;
    for (int i = 0; i < 6; ++i) {
        auto ch = rt::block_on(conn->open_session());
        ASSERT_TRUE(ch) << ch.error();
        ASSERT_TRUE(rt::block_on((*ch)->request_exec("cat")));
        idle.push_back(*ch);
    }
    constexpr int kRounds = 2000;
    std::atomic<int> answered{0};
    std::thread caller([&] {
        for (int i = 0; i < kRounds; ++i) {
            rt::block_on(conn->run_on_owner([](ssh_session) {}));
            answered.fetch_add(1);
        }
    });
    bool stalled = false;
    int seen = 0;
    auto last_change = std::chrono::steady_clock::now();
    while (answered.load() < kRounds) {
        std::this_thread::sleep_for(20ms);
        int now = answered.load();
        if (now != seen) {
            seen = now;
            last_change = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_change > 1s) {
            stalled = true;
            // Another request wakes the owner, so the caller can finish.
            while (answered.load() < kRounds) rt::block_on(conn->run_on_owner([](ssh_session) {}));
        }
    }
    caller.join();
    EXPECT_FALSE(stalled) << "a request waited for unrelated traffic";
    for (auto& ch : idle) rt::block_on(ch->close());
}

// Openings asked for from many threads at once, each taken on its caller's thread when the owner sleeps and by
// the owner when it is busy, while another channel streams: every channel carries its own bytes, and the
// stream arrives whole.
TEST_F(SshConnection_, OpeningsFromManyThreadsWhileAnotherChannelStreamsAllCarryTheirOwnBytes) {
    TcpEchoServer echo;
    auto conn = connect();
    ASSERT_TRUE(conn);
    auto streamed =
        std::async(std::launch::async, [&] { return rt::block_on(exec(conn, "cat", std::string(1 << 20, 's'))); });
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::atomic<int> carried{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> openers;
    for (int t = 0; t < kThreads; ++t)
        openers.emplace_back([&, t] {
            for (int i = 0; i < kEach && failures[t].empty(); ++i) {
                const std::string text = fmt::format("thread {} channel {}", t, i);
                auto got = rt::block_on(echo_through(conn, echo.port(), text));
                if (!got)
                    failures[t] = got.error();
                else if (*got != text)
                    failures[t] = "got \"" + *got + "\" for \"" + text + "\"";
                else
                    carried.fetch_add(1);
            }
        });
    for (auto& t : openers) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
    EXPECT_EQ(carried.load(), kThreads * kEach);
    auto stream = streamed.get();
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->out.size(), std::size_t{1} << 20);
    EXPECT_EQ(stream->exit, 0u);
}

TEST_F(SshConnection_, PendingWriteFailsOnCancelAndOnDisconnect) {
    auto conn = connect();
    ASSERT_TRUE(conn);
    // A remote reader that never reads: our writes fill its window and then wait.
    auto ch = rt::block_on(conn->open_session());
    ASSERT_TRUE(ch);
    ASSERT_TRUE(rt::block_on((*ch)->request_exec(hang_while_test_runs())));
    rt::CancelToken token;
    auto pending = rt::block_on([](std::shared_ptr<SshChannel> c, rt::CancelToken t) -> rt::Task<Status> {
        auto cancel_later = [](rt::CancelToken t) -> rt::Task<void> {
            co_await rt::sleep(300ms);
            t.cancel();
        };
        rt::spawn(cancel_later(t));
        co_return co_await c->write(std::vector<std::uint8_t>(64u << 20, 'x'), t);
    }(*ch, token));
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error(), "cancelled");

    // A write stuck on the window fails at once when the connection goes.
    auto started = std::chrono::steady_clock::now();
    auto on_disconnect =
        rt::block_on([](std::shared_ptr<SshConnection> c, std::shared_ptr<SshChannel> ch) -> rt::Task<Status> {
            auto drop_later = [](std::shared_ptr<SshConnection> c) -> rt::Task<void> {
                co_await rt::sleep(300ms);
                co_await c->disconnect();
            };
            rt::spawn(drop_later(c));
            co_return co_await ch->write(std::vector<std::uint8_t>(64u << 20, 'y'));
        }(conn, *ch));
    ASSERT_FALSE(on_disconnect);
    EXPECT_EQ(on_disconnect.error(), "channel closed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(conn->is_closed());
    EXPECT_EQ(conn->close_reason(), "disconnected");
    EXPECT_FALSE(rt::block_on((*ch)->recv()));
    EXPECT_FALSE(rt::block_on(conn->open_session()));
    rt::block_on(conn->disconnect());  // a second call does nothing
}

TEST_F(SshConnection_, KeepaliveDropsAFrozenServerAndSparesALiveOne) {
    SshClientConfig cfg;
    // Long enough that a busy machine never starves the live connection for three periods.
    cfg.keepalive_period = 500ms;
    auto live = connect(cfg);
    ASSERT_TRUE(live);
    auto before = server->session_pids();
    auto frozen = connect(cfg);
    ASSERT_TRUE(frozen);
    // The frozen connection's server process is the one that was not there before it.
    auto sessions = server->session_pids();
    ASSERT_EQ(sessions.size(), 2u);
    pid_t frozen_pid = std::find(before.begin(), before.end(), sessions[0]) == before.end() ? sessions[0] : sessions[1];
    // sshd forks the session's unprivileged process after the login: freeze the whole tree only once it is
    // there, or the child would go on answering.
    wait_for_session_child(frozen_pid);
    // From the first stop on nothing answers: the earliest close is one period short of three after it (the
    // last packet heard can be up to a period before the stop).
    auto started = std::chrono::steady_clock::now();
    SshdServer::signal_tree(frozen_pid, SIGSTOP);
    // The child seen may have been the one of the login, with the session's own forked just before the stop:
    // a second pass catches it.
    std::this_thread::sleep_for(100ms);
    SshdServer::signal_tree(frozen_pid, SIGSTOP);
    auto closed = rt::block_on(rt::with_timeout(10s, frozen->wait_closed()));
    SshdServer::signal_tree(frozen_pid, SIGCONT);
    ASSERT_TRUE(closed);
    auto took = std::chrono::steady_clock::now() - started;
    // Three unanswered keepalives, one period apart, then the close.
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(frozen->close_reason(), "keepalive timeout");
    EXPECT_FALSE(live->is_closed());
    auto r = rt::block_on(exec(live, "echo still"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "still\n");
}

TEST_F(SshConnection_, PeerGoingAwayEndsTheConnectionAndItsChannels) {
    auto conn = connect();
    ASSERT_TRUE(conn);
    auto ch = rt::block_on(conn->open_session());
    ASSERT_TRUE(ch);
    ASSERT_TRUE(rt::block_on((*ch)->request_exec("sleep 30")));
    for (pid_t p : server->session_pids()) SshdServer::signal_tree(p, SIGKILL);
    ASSERT_TRUE(rt::block_on(rt::with_timeout(5s, conn->wait_closed())));
    EXPECT_TRUE(conn->close_reason().has_value());
    EXPECT_NE(conn->close_reason(), "disconnected");
    auto rest = rt::block_on(collect(*ch));
    EXPECT_TRUE(rest.out.empty());
}

// The local end of a relayed channel: the relay gets `theirs`, the test talks through `ours`.
struct RelayEnds {
    int ours = -1;
    int theirs = -1;
    RelayEnds() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            theirs = fds[1];
        }
    }
    ~RelayEnds() {
        if (ours >= 0) ::close(ours);
        if (theirs >= 0) ::close(theirs);
    }
    RelayEnds(const RelayEnds&) = delete;
    RelayEnds& operator=(const RelayEnds&) = delete;
};

// What arrives on `fd` until its end of stream; none when nothing came for `quiet`.
std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds quiet = 10s) {
    std::string got;
    std::vector<char> buf(1 << 16);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return got;
        got.append(buf.data(), static_cast<std::size_t>(n));
    }
}

// A relay of `ch` to `fd` running as a task of its own; `ended` is set when it returns.
struct RunningRelay {
    std::atomic<bool> ended{false};
    std::atomic<bool> relayed{false};
    std::atomic<std::uint64_t> to_channel{0};
    std::atomic<std::uint64_t> to_socket{0};
};
rt::Task<void> run_relay(std::shared_ptr<SshChannel> ch, int fd, std::shared_ptr<RunningRelay> r,
                         std::optional<rt::CancelToken> token = {}) {
    auto moved = [r](std::uint64_t up, std::uint64_t down) {
        r->to_channel += up;
        r->to_socket += down;
    };
    if (token)
        r->relayed = (co_await rt::until_cancelled(*token, ch->relay_socket(fd, moved))).value_or(true);
    else
        r->relayed = co_await ch->relay_socket(fd, moved);
    r->ended = true;
}

// The connection's own thread relays a direct-tcpip channel to a local socket: both ways, whole and in
// order, the socket's end of stream reaching the target and the target's close ending the relay, counted,
// and every descriptor given back. What the target sent before the relay began goes out first.
TEST_F(SshConnection_, ARelayedChannelCarriesBothWaysAndEndsWithTheTarget) {
    TcpEchoServer echo;
    auto conn = connect();
    ASSERT_TRUE(conn);
    std::string sent(3u << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 7) % 26);
    std::size_t fds_after_first = 0;
    for (int round = 0; round < 3; ++round) {
        auto ch = rt::block_on(conn->open_direct_tcpip("127.0.0.1", echo.port(), "127.0.0.1", 50000));
        ASSERT_TRUE(ch) << ch.error();
        RelayEnds ends;
        auto relay = std::make_shared<RunningRelay>();
        rt::spawn(run_relay(*ch, ends.theirs, relay));
        std::thread writer([&] {
            for (std::size_t at = 0; at < sent.size();) {
                const ssize_t n =
                    ::send(ends.ours, sent.data() + at, std::min<std::size_t>(sent.size() - at, 100000), MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::shutdown(ends.ours, SHUT_WR);
        });
        auto back = read_to_end(ends.ours);
        writer.join();
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == sent) << back->size() << " of " << sent.size() << " bytes, or not the same";
        ASSERT_TRUE(wait_for([&] { return relay->ended.load(); }));
        EXPECT_TRUE(relay->relayed.load());
        EXPECT_EQ(relay->to_channel.load(), sent.size());
        EXPECT_EQ(relay->to_socket.load(), sent.size());
        rt::block_on((*ch)->close());
        if (round == 0) fds_after_first = open_fd_count(::getpid());
    }
    EXPECT_TRUE(wait_for([&] { return echo.open_connections() == 0; }));
    EXPECT_TRUE(wait_for([&] { return open_fd_count(::getpid()) <= fds_after_first; }))
        << open_fd_count(::getpid()) << " descriptors, " << fds_after_first << " after the first round";

    // A target that answers at once and closes: its answer may be queued before the relay begins.
    std::atomic<bool> answered{false};
    LoopbackServer greeter([&answered](int fd) {
        (void)::send(fd, "hello\n", 6, MSG_NOSIGNAL);
        answered = true;
    });
    auto ch = rt::block_on(conn->open_direct_tcpip("127.0.0.1", greeter.port(), "127.0.0.1", 50001));
    ASSERT_TRUE(ch) << ch.error();
    ASSERT_TRUE(wait_for([&] { return answered.load(); }));
    ASSERT_TRUE(rt::block_on(exec(conn, "true")));  // the answer and the close have reached us meanwhile
    RelayEnds ends;
    auto relay = std::make_shared<RunningRelay>();
    rt::spawn(run_relay(*ch, ends.theirs, relay));
    // The server closes the channel once both sides have ended.
    ::shutdown(ends.ours, SHUT_WR);
    EXPECT_EQ(read_to_end(ends.ours), "hello\n");
    EXPECT_TRUE(wait_for([&] { return relay->ended.load(); }));
}

// A relayed socket that takes nothing holds the target back through the window, not in memory, while the
// connection's other channels go on; reading on then brings everything. A cancelled relay ends at once: the
// socket is shut down and the target sees the channel close.
TEST_F(SshConnection_, ARelayedChannelWaitsForASlowSocketAndEndsWhenCancelled) {
    constexpr std::size_t total = 64u << 20;
    std::atomic<std::uint64_t> written{0};
    LoopbackServer source([&written](int fd) {
        std::vector<char> block(1 << 16);
        for (std::size_t at = 0; at < total; at += block.size()) {
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((at + i) % 251);
            if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size())) return;
            written += block.size();
        }
    });
    auto conn = connect();
    ASSERT_TRUE(conn);
    auto ch = rt::block_on(conn->open_direct_tcpip("127.0.0.1", source.port(), "127.0.0.1", 50002));
    ASSERT_TRUE(ch) << ch.error();
    RelayEnds ends;
    auto relay = std::make_shared<RunningRelay>();
    rt::spawn(run_relay(*ch, ends.theirs, relay));
    // Until the source stops gaining: the socket, the window and the buffers on the way are full.
    ASSERT_TRUE(wait_for([&] { return written.load() > 0; }));
    std::uint64_t seen = 0;
    for (int i = 0; i < 100 && written.load() != seen; ++i) {
        seen = written.load();
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_LT(written.load(), total / 2);
    const auto t0 = std::chrono::steady_clock::now();
    auto other = rt::block_on(exec(conn, "echo other"));
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->out, "other\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ::shutdown(ends.ours, SHUT_WR);
    auto all = read_to_end(ends.ours);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), total);
    bool same = true;
    for (std::size_t i = 0; i < total && same; ++i) same = (*all)[i] == static_cast<char>(i % 251);
    EXPECT_TRUE(same);
    EXPECT_TRUE(wait_for([&] { return relay->ended.load(); }));
    EXPECT_EQ(relay->to_socket.load(), total);

    // Cancelled while both sides are idle.
    TcpEchoServer echo;
    auto idle = rt::block_on(conn->open_direct_tcpip("127.0.0.1", echo.port(), "127.0.0.1", 50003));
    ASSERT_TRUE(idle) << idle.error();
    RelayEnds idle_ends;
    rt::CancelToken token;
    auto cancelled = std::make_shared<RunningRelay>();
    rt::spawn(run_relay(*idle, idle_ends.theirs, cancelled, token));
    ASSERT_EQ(::send(idle_ends.ours, "ping", 4, MSG_NOSIGNAL), 4);
    char pong[4];
    ASSERT_EQ(::recv(idle_ends.ours, pong, sizeof pong, MSG_WAITALL), 4);
    token.cancel();
    EXPECT_TRUE(wait_for([&] { return cancelled->ended.load(); }));
    EXPECT_EQ(read_to_end(idle_ends.ours, 5s), "");
    EXPECT_TRUE(wait_for([&] { return echo.open_connections() == 0; }));
    rt::block_on((*idle)->close());

    // Ended by the connection going away.
    auto last = rt::block_on(conn->open_direct_tcpip("127.0.0.1", echo.port(), "127.0.0.1", 50004));
    ASSERT_TRUE(last) << last.error();
    RelayEnds last_ends;
    auto dropped = std::make_shared<RunningRelay>();
    rt::spawn(run_relay(*last, last_ends.theirs, dropped));
    rt::block_on(conn->disconnect());
    EXPECT_TRUE(wait_for([&] { return dropped->ended.load(); }));
    EXPECT_EQ(read_to_end(last_ends.ours, 5s), "");
}

// A channel relayed from its opening on: the first bytes reach the socket before the target's and are not
// counted, and the relay's end is what `relay_socket` then waits for. An opening that gives up at its limit
// leaves the socket untouched, even when the server opens the channel after all.
TEST_F(SshConnection_, AChannelRelayedFromItsOpeningAnswersFirstOrNotAtAll) {
    TcpEchoServer echo;
    auto conn = connect();
    ASSERT_TRUE(conn);
    RelayEnds ends;
    auto relay = std::make_shared<RunningRelay>();
    auto moved = [relay](std::uint64_t up, std::uint64_t down) {
        relay->to_channel += up;
        relay->to_socket += down;
    };
    ASSERT_EQ(::send(ends.ours, "ping", 4, MSG_NOSIGNAL), 4);  // the client may send before it is answered
    auto opened = rt::block_on(conn->open_direct_tcpip_relayed(20s, "127.0.0.1", echo.port(), "127.0.0.1", 1,
                                                               SocketRelayPlan{ends.theirs, {'o', 'k', ' '}, moved}));
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(*opened) << opened->error();
    EXPECT_TRUE((**opened)->relaying());
    rt::spawn(run_relay(**opened, -1, relay));
    ::shutdown(ends.ours, SHUT_WR);
    EXPECT_EQ(read_to_end(ends.ours), "ok ping");
    ASSERT_TRUE(wait_for([&] { return relay->ended.load(); }));
    EXPECT_TRUE(relay->relayed.load());
    EXPECT_EQ(relay->to_channel.load(), 4u);
    EXPECT_EQ(relay->to_socket.load(), 4u);

    std::atomic<bool> holding{false};
    rt::spawn(conn->run_on_owner([&holding](ssh_session) {
        holding = true;
        std::this_thread::sleep_for(1500ms);
    }));
    ASSERT_TRUE(wait_for([&] { return holding.load(); }));
    RelayEnds late_ends;
    auto late = rt::block_on(conn->open_direct_tcpip_relayed(50ms, "127.0.0.1", echo.port(), "127.0.0.1", 1,
                                                             SocketRelayPlan{late_ends.theirs, {'o', 'k'}, {}}));
    EXPECT_FALSE(late.has_value());
    EXPECT_TRUE(wait_for([&] { return echo.connections() == 2 && echo.open_connections() == 0; }, 20s));
    pollfd p{late_ends.ours, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "the socket of an opening that gave up was written to or shut down";
}

// A caller's time limit around the dial ends it: a server that never sends its banner holds the handshake
// until the limit, then the socket is shut down and nothing is left behind.
TEST_F(SshConnection_, ATimeLimitAbandonsAHangingHandshake) {
    TcpEchoServer silent(false);  // accepts, never answers
    auto p = params();
    p.port = silent.port();
    auto ctx = context(p);
    auto started = std::chrono::steady_clock::now();
    auto r = rt::block_on(rt::with_timeout(300ms, dial_and_authenticate("t", p, ctx, SshClientConfig{})));
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    for (int i = 0; i < 300 && silent.open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(silent.open_connections(), 0u);
    EXPECT_EQ(silent.connections(), 1u);
}

// A stop given before the dial opens nothing. A stop that lands while the owner's steps finish (they then
// succeed) ends with "cancelled": the owner closes the connection it established instead of handing it out,
// and its thread ends.
TEST_F(SshConnection_, AStopAsTheHandshakeCompletesClosesWhatItEstablished) {
    {
        TcpEchoServer silent(false);
        auto p = params();
        p.port = silent.port();
        p.private_key_pem.reset();
        p.password = "unused";
        rt::CancelToken stop;
        stop.cancel();
        auto r = rt::block_on(dial_and_authenticate("t", p, context(p), SshClientConfig{}, nullptr, stop));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "cancelled");
        EXPECT_EQ(silent.connections(), 0u);
    }
    auto p = params();
    auto ctx = context(p);
    const int fd = tcp_connect(p.port);
    ASSERT_GE(fd, 0);
    rt::CancelToken stop;
    std::promise<void> handshaken, stopped;
    auto given = stopped.get_future().share();
    SshEstablish establish = [&p, &ctx, &handshaken, given](ssh_session s) -> Status {
        auto st = ssh_handshake(s, p, &ctx);
        handshaken.set_value();
        given.wait();
        return st;
    };
    auto dial = std::async(std::launch::async,
                           [&] { return rt::block_on(start_ssh_connection(fd, SshClientConfig{}, establish, stop)); });
    ASSERT_EQ(handshaken.get_future().wait_for(20s), std::future_status::ready);
    ASSERT_EQ(server->session_pids().size(), 1u);
    stop.cancel();
    stopped.set_value();
    ASSERT_EQ(dial.wait_for(5s), std::future_status::ready);
    auto r = dial.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_TRUE(wait_ssh_owner_threads_ended(5s));
    for (int i = 0; i < 500 && !server->session_pids().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server->session_pids().empty());
    EXPECT_TRUE(tcp_sockets_to(::getpid(), p.port).empty()) << describe(tcp_sockets_to(::getpid(), p.port));
}

}  // namespace
}  // namespace orv::testing
