#include "services/proxy/socket_pump.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "platform/pty.hpp"
#include "platform/sigpipe.hpp"
#include "services/proxy/vpn_direct.hpp"

namespace orv::socket_pump {

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The buffer of a direction that has no pipe.
constexpr std::size_t kCopyBuffer = 8192;
// A pipe's default capacity: the most one direction takes from its source at once, until it is a bulk one.
constexpr std::size_t kSpliceChunk = 65536;
// A direction that has moved this much gets a pipe of `kBulkPipe` and takes that much at once: fewer, larger
// sends. Only `kMostBulkPipes` of the program's pipes are grown at a time, because every pipe of a user
// counts against the user's pipe allowance (/proc/sys/fs/pipe-user-pages-soft) and once that is used up
// each new pipe of that user, in any program, gets a single page or two.
constexpr std::uint64_t kBulkAfter = 1u << 20;
constexpr std::size_t kBulkPipe = 256u << 10;
constexpr int kMostBulkPipes = 16;
std::atomic<int> bulk_pipes_in_use{0};
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// A direction whose sockets never make it wait would hold its worker thread and never see the session's
// cancellation: after this many bytes it lets other work run and checks whether it was cancelled.
constexpr std::size_t kBytesBeforeYield = 4u << 20;

// The least time keep-alive waits on a silent peer before it gives up on a relay, and the kernel's bound on
// the probes.
constexpr int kKeepAliveLeastSeconds = 600;
constexpr int kMostKeepProbes = 127;

// Loss-based congestion controls that do not pace, the first one the system lets this program choose.
constexpr std::array<std::string_view, 2> kLoopbackCongestion = {"cubic", "reno"};

// A connection to this machine sends without pacing. With a pacing control such as BBR the kernel paces
// inside TCP itself, on a timer, and on loopback (no path to pace, no loss) that took the pump's thread
// about twice the CPU per GiB of a download and made it the slowest stage. Connections that leave the
// machine keep the system's choice.
void send_unpaced_on_loopback(tcp::socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec || !vpn_direct::is_loopback_target(peer.address())) return;
    for (auto name : kLoopbackCongestion) {
        if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, name.data(),
                         static_cast<socklen_t>(name.size())) == 0)
            return;
    }
}

// How one direction waits. A detached socket sits in the direction's own epoll, one-shot and disarmed except
// during a wait, so that nothing wakes while bytes keep flowing; a socket still in the reactor waits there.
class Waits {
public:
    explicit Waits(const rt::Executor& ex) : epoll_(ex) {
        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return;
        boost::system::error_code ec;
        epoll_.assign(ep, ec);
        if (ec) ::close(ep);
    }
    bool ok() const { return epoll_.is_open(); }

    void add(const End& end) { arm_for_failure(end, EPOLL_CTL_ADD); }

    // From now on a wait also ends when `end` fails or is hung up (until the next wait looks at it).
    void watch(const End& end) { arm_for_failure(end, EPOLL_CTL_MOD); }

    // False when the wait failed or was cancelled, or when `watched` (a socket the direction writes to but
    // does not wait on now) failed or was hung up meanwhile.
    rt::Task<bool> ready(End& end, bool to_write, const End* watched = nullptr) {
        if (!end.detached()) {
            auto what = to_write ? tcp::socket::wait_write : tcp::socket::wait_read;
            auto [ec] = co_await end.socket().async_wait(what, asio::as_tuple(asio::use_awaitable));
            co_return !ec;
        }
        if (watched != nullptr) watch(*watched);
        epoll_event ev{};
        ev.events = (to_write ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
        ev.data.fd = end.fd();
        if (::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_MOD, end.fd(), &ev) != 0) co_return false;
        auto [ec] =
            co_await epoll_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        // Takes the event, which disarms the socket again; one left from an earlier hang-up only makes the
        // caller try once more.
        std::array<epoll_event, 2> got{};
        int n = 0;
        while ((n = ::epoll_wait(epoll_.native_handle(), got.data(), static_cast<int>(got.size()), 0)) < 0 &&
               errno == EINTR) {}
        for (int i = 0; i < n; ++i)
            if (watched != nullptr && got[static_cast<std::size_t>(i)].data.fd == watched->fd()) co_return false;
        co_return true;
    }

private:
    // Armed for no event: epoll reports a socket's errors and hang-ups all the same.
    void arm_for_failure(const End& end, int op) {
        if (!end.detached()) return;
        epoll_event ev{};
        ev.events = EPOLLONESHOT;
        ev.data.fd = end.fd();
        ::epoll_ctl(epoll_.native_handle(), op, end.fd(), &ev);
    }

    asio::posix::stream_descriptor epoll_;
};

// Where a direction holds the bytes between its source and its destination: an 8 KiB buffer, and once a
// read has filled it (bulk data) a kernel pipe (splice, no copy through the program), when one can be had.
// Both answer like read(2) and write(2).
class Hold {
public:
    Hold() = default;
    ~Hold() {
        if (chunk_ > kSpliceChunk) --bulk_pipes_in_use;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    ssize_t take(int from) {
        if (want_pipe_) open_pipe();
        via_pipe_ = static_cast<bool>(pipe_in_);
        if (via_pipe_) return ::splice(from, nullptr, pipe_in_.get(), nullptr, chunk_, kSpliceFlags);
        auto n = ::recv(from, buffer_.data(), buffer_.size(), 0);
        filled_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (filled_ == buffer_.size()) want_pipe_ = true;
        return n;
    }
    // Writes the last `left` bytes taken.
    ssize_t put(int to, std::size_t left) {
        if (via_pipe_) return ::splice(pipe_out_.get(), nullptr, to, nullptr, left, kSpliceFlags);
        return ::send(to, buffer_.data() + (filled_ - left), left, MSG_NOSIGNAL);
    }
    // Grows the pipe to `kBulkPipe` once, if the program's share of grown pipes has room; a pipe that cannot
    // grow stays as it is.
    void grow() {
        if (!pipe_in_ || grow_tried_) return;
        grow_tried_ = true;
        if (++bulk_pipes_in_use > kMostBulkPipes) {
            --bulk_pipes_in_use;
            return;
        }
        const int size = ::fcntl(pipe_in_.get(), F_SETPIPE_SZ, static_cast<int>(kBulkPipe));
        if (size > static_cast<int>(kSpliceChunk))
            chunk_ = static_cast<std::size_t>(size);
        else
            --bulk_pipes_in_use;
    }

private:
    // Once: a direction without a pipe goes on with its buffer.
    void open_pipe() {
        want_pipe_ = false;
        int p[2];
        if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
            pipe_out_.reset(p[0]);
            pipe_in_.reset(p[1]);
        }
    }

    platform::UniqueFd pipe_out_;
    platform::UniqueFd pipe_in_;
    std::array<char, kCopyBuffer> buffer_{};
    std::size_t filled_ = 0;
    std::size_t chunk_ = kSpliceChunk;
    bool want_pipe_ = false;
    bool via_pipe_ = false;
    bool grow_tried_ = false;
};

// What a direction needs before it can go on.
enum class Need { Readable, Writable, Turn, Ended, Failed };

// One direction: moves bytes from `from` to `to` without waiting, as long as both sockets let it.
class Way {
public:
    Way(int from, int to, std::atomic<std::uint64_t>* counts_reads, std::atomic<std::uint64_t>* counts_writes)
        : from_(from), to_(to), reads_(counts_reads), writes_(counts_writes) {}

    std::uint64_t moved() const { return moved_; }

    Need run() {
        // A write into a socket that the other direction or a cancellation has just shut down must only fail.
        platform::SigpipeHold no_signal;
        for (;;) {
            while (held_ > 0) {
                auto m = hold_.put(to_, held_);
                if (m < 0 && errno == EINTR) continue;
                if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Need::Writable;
                if (m <= 0) return Need::Failed;
                held_ -= static_cast<std::size_t>(m);
                if (writes_ != nullptr) *writes_ += static_cast<std::uint64_t>(m);
            }
            if (since_turn_ >= kBytesBeforeYield) {
                since_turn_ = 0;
                return Need::Turn;
            }
            auto n = hold_.take(from_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Need::Readable;
            if (n < 0) return Need::Failed;
            if (n == 0) return Need::Ended;
            held_ = static_cast<std::size_t>(n);
            since_turn_ += held_;
            moved_ += held_;
            if (moved_ >= kBulkAfter) hold_.grow();
            if (reads_ != nullptr) *reads_ += static_cast<std::uint64_t>(n);
        }
    }

private:
    int from_;
    int to_;
    std::atomic<std::uint64_t>* reads_;
    std::atomic<std::uint64_t>* writes_;
    Hold hold_;
    std::size_t held_ = 0;
    std::size_t since_turn_ = 0;
    std::uint64_t moved_ = 0;
};

// Lets other work run; true when the pump was cancelled meanwhile.
rt::Task<bool> take_turns() {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

void shut_both(const End& a, const End& b) {
    ::shutdown(a.fd(), SHUT_RDWR);
    ::shutdown(b.fd(), SHUT_RDWR);
}

// One direction of a pump and how it waits; the pump's two directions run on one strand.
struct Direction {
    Way& way;
    Waits& waits;
    End& from;
    End& to;
    bool done = false;
    // In a wait for room in `to`, which ends on its failure too.
    bool writing = false;
};

// One direction to its end: end of stream shuts down the sending side of its destination; a failure, or a
// cancelled wait, shuts down both sockets, which ends the other direction too. Once a direction has met its
// end of stream, the other one is the only one left to see its own destination (this one's source) fail, a
// peer that half closed and then went away (found by keep-alive): from then on its waits watch it too.
rt::Task<void> run_way(Direction& me, Direction& other, proxy_server::LastMoved& moved) {
    for (;;) {
        const auto before = me.way.moved();
        const Need need = me.way.run();
        if (me.way.moved() != before) moved.now();
        if (need == Need::Ended) {
            ::shutdown(me.to.fd(), SHUT_WR);
            me.done = true;
            if (!other.writing) other.waits.watch(me.from);
            co_return;
        }
        bool go_on = false;
        if (need == Need::Readable)
            go_on = co_await me.waits.ready(me.from, false, other.done ? &me.to : nullptr);
        else if (need == Need::Writable) {
            me.writing = true;
            go_on = co_await me.waits.ready(me.to, true);
            me.writing = false;
        } else if (need == Need::Turn)
            go_on = !co_await take_turns();
        if (!go_on) {
            shut_both(me.from, me.to);
            co_return;
        }
    }
}

}  // namespace

End::End(tcp::socket& socket, bool detach) : socket_(socket), fd_(socket.native_handle()) {
    if (!detach) return;
    boost::system::error_code ec;
    auto local = socket.local_endpoint(ec);
    if (ec) return;
    protocol_ = local.protocol();
    int fd = socket.release(ec);
    if (ec) return;
    fd_ = fd;
    detached_ = true;
}

End::~End() {
    if (!detached_) return;
    boost::system::error_code ec;
    socket_.assign(protocol_, fd_, ec);
    if (ec) {
        ::close(fd_);
        return;
    }
    socket_.non_blocking(true, ec);
}

int bulk_pipes() { return bulk_pipes_in_use.load(); }

namespace {

rt::Task<bool> readable(tcp::socket& s) {
    auto [ec] = co_await s.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Waits in the reactor until either socket has something to read (or its peer left, or failed); false when
// a wait failed.
rt::Task<bool> first_bytes(tcp::socket& client, tcp::socket& upstream) {
    using namespace asio::experimental::awaitable_operators;
    auto which = co_await (readable(client) || readable(upstream));
    co_return std::visit([](bool ok) { return ok; }, which);
}

}  // namespace

KeepAlive lasting_keep_alive(KeepAlive system) {
    KeepAlive k{std::max(system.idle, 1), std::max(system.interval, 1), std::clamp(system.probes, 1, kMostKeepProbes)};
    if (k.idle + k.interval * k.probes >= kKeepAliveLeastSeconds) return k;
    const int rest = kKeepAliveLeastSeconds - k.idle;
    k.probes = std::min(kMostKeepProbes, (rest + k.interval - 1) / k.interval);
    if (k.interval * k.probes < rest) {
        k.interval = (rest + k.probes - 1) / k.probes;
        k.probes = (rest + k.interval - 1) / k.interval;
    }
    return k;
}

void keep_alive(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // A socket that sets none of its own reads the system's settings (those of its network namespace).
    KeepAlive system;
    socklen_t len = sizeof(int);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &system.idle, &len) != 0) return;
    len = sizeof(int);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &system.interval, &len) != 0) return;
    len = sizeof(int);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &system.probes, &len) != 0) return;
    const auto k = lasting_keep_alive(system);
    if (k.interval != system.interval) ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, sizeof k.interval);
    if (k.probes != system.probes) ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.probes, sizeof k.probes);
}

rt::Task<void> pump(tcp::socket& client, tcp::socket& upstream, std::atomic<std::uint64_t>& read_from_client,
                    std::atomic<std::uint64_t>& written_to_client, proxy_server::LastMoved& moved) {
    // The bytes move on the pool's threads, whichever executor the caller's steps run on (the proxy's clients
    // start on the runtime's one-thread loop, which must not carry their bulk).
    const auto ex = rt::executor();
    if (!co_await rt::on_strand(ex, first_bytes(client, upstream))) {
        boost::system::error_code ignored;
        client.shutdown(tcp::socket::shutdown_both, ignored);
        upstream.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
    }
    Waits up_waits(ex);
    Waits down_waits(ex);
    const bool detach = up_waits.ok() && down_waits.ok();
    send_unpaced_on_loopback(client);
    send_unpaced_on_loopback(upstream);
    End client_end(client, detach);
    End upstream_end(upstream, detach);
    up_waits.add(client_end);
    up_waits.add(upstream_end);
    down_waits.add(client_end);
    down_waits.add(upstream_end);
    Way up(client_end.fd(), upstream_end.fd(), &read_from_client, nullptr);
    Way down(upstream_end.fd(), client_end.fd(), nullptr, &written_to_client);
    Direction to_upstream{up, up_waits, client_end, upstream_end};
    Direction to_client{down, down_waits, upstream_end, client_end};
    using namespace asio::experimental::awaitable_operators;
    co_await rt::on_strand(ex, run_way(to_upstream, to_client, moved) && run_way(to_client, to_upstream, moved));
}

}  // namespace orv::socket_pump
