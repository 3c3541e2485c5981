// The runtime side of a connection: handles that turn each call into an op for the owner thread and wait for
// its answer on the runtime.
#include <fcntl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "services/ssh/ssh_connection_core.hpp"

namespace orv::sshc {
namespace {

// Failure text for channel operations, given both when the channel alone has ended and when the
// whole connection went while a write or request was still waiting.
constexpr std::string_view kChannelClosed = "channel closed";
constexpr std::string_view kConnectionClosed = "connection closed";

// Must run where the session may be used, so ops call it from `step`. The text belongs to the
// session and is copied into the returned string; a null or empty text is replaced, so a failure
// still carries a message.
std::string session_error(Core& core) {
    const char* e = ssh_get_error(core.session());
    return e && *e ? e : "SSH error";
}

// The opening of a direct-tcpip channel to `host`:`port`, as from `originator`:`originator_port`.
std::function<int(ssh_channel)> forward_opener(std::string host, std::uint16_t port, std::string originator,
                                               std::uint16_t originator_port) {
    // The lambda owns both strings because a pending open is called again on later passes, long
    // after the caller's arguments are gone; the pointers from `c_str()` have to hold for each of
    // those calls.
    return [host = std::move(host), port, originator = std::move(originator), originator_port](ssh_channel c) {
        return ssh_channel_open_forward(c, host.c_str(), port, originator.c_str(), originator_port);
    };
}

// A relay of a channel to the socket `fd`, on the owner's own descriptor of it: the caller's may be closed (and
// its number reused) as soon as a cancellation has ended the caller's wait, before the owner has let go. None
// when the descriptor cannot be copied.
std::unique_ptr<SocketRelay> own_relay(int fd, SshChannel::RelayMoved moved, const rt::Executor& ex) {
    // The duplicate refers to the same socket under its own number, and close-on-exec keeps it out
    // of child processes. From here the `SocketRelay` owns it, so a relay that is dropped unused
    // closes this copy and leaves the caller's descriptor open.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    // The answer channel is made here, before the relay goes to the owner, so that a waiter can
    // copy `done.ch` first and still receive an end that comes very early.
    return std::make_unique<SocketRelay>(own, std::move(moved), Reply<bool>{make_reply_channel<bool>(ex)});
}

// Runs `fn` once on the owner and answers with what it returns.
template <typename T>
struct FnOp final : Op {
    std::function<T(Core&)> fn;
    Reply<T> reply;
    // Answered in place of a result when the connection is gone, since `fn` is then not run and
    // has no value to give.
    T on_fail;
    FnOp(std::function<T(Core&)> f, Reply<T> r, T failed)
        : fn(std::move(f)), reply(std::move(r)), on_fail(std::move(failed)) {}
    Progress step(Core& core) override {
        // `fn` finishes within this one step, so the op never stays pending and nothing else on
        // the connection moves until it returns.
        reply(fn(core));
        return Progress::Done;
    }
    void fail() override { reply(on_fail); }
};

// Opens a channel over as many passes as the server's answer takes. `ch` is the progress kept
// between passes: null before the first step, set while the open is pending, and null again once
// the channel is handed to a `ChannelState` or freed.
struct OpenChannelOp final : Op {
    std::function<int(ssh_channel)> open;  // returns SSH_OK, SSH_AGAIN or SSH_ERROR
    // Handed on to the new channel's handle, which shares ownership of the core and so can outlive
    // the connection handle that asked for the channel.
    std::shared_ptr<Core> core_ref;
    Reply<Result<std::shared_ptr<SshChannel>>> reply;
    ssh_channel ch = nullptr;
    // A relay to start once the channel is open, if the waiter has not given up by then (`claim`).
    std::unique_ptr<SocketRelay> relay;
    // Set together with `relay` and null without one. Whoever turns it from false to true first
    // decides: the owner starts the relay, or the waiter has given up and no relay starts.
    std::shared_ptr<std::atomic<bool>> claim;

    Progress step(Core& core) override {
        // Created on the first step only; a later pass must continue with the same libssh channel,
        // because the open request already sent belongs to it.
        if (!ch) ch = ssh_channel_new(core.session());
        if (!ch) {
            reply(orv::fail(session_error(core)));
            return Progress::Done;
        }
        int rc = open(ch);
        if (rc == SSH_AGAIN) return Progress::Pending;
        if (rc != SSH_OK) {
            // The error text is read before the channel is freed, so that the cleanup cannot
            // change what is reported.
            reply(orv::fail(session_error(core)));
            ssh_channel_free(ch);
            ch = nullptr;
            return Progress::Done;
        }
        auto st = std::make_shared<ChannelState>();
        st->ch = std::exchange(ch, nullptr);
        // The channel is registered before a relay or a handle can use it, so the owner already
        // knows it when the first data or the first request for it arrives.
        core.attach(st);
        std::shared_ptr<ReplyChannel<bool>> relayed;
        // `exchange` returns the old value. False means the waiter is still there and the limit
        // can no longer expire the wait; true means it gave up first, and the unused relay is then
        // destroyed with this op, closing its descriptor.
        if (relay && !claim->exchange(true)) {
            // The answer channel is copied out before the relay is moved away; the handle needs it
            // so that `relay_socket` can later wait for the end of this relay.
            relayed = relay->done.ch;
            core.start_relay(st, std::move(relay));
        }
        // When the waiter has left, nobody receives this handle. It is destroyed with the answer
        // channel, and its destructor posts the release that closes the late channel again.
        reply(make_channel_handle(core_ref, st, std::move(relayed)));
        return Progress::Done;
    }
    void fail() override {
        // A channel made before the connection went is freed with the session.
        ch = nullptr;
        reply(orv::fail(std::string(kConnectionClosed)));
    }
};

// A channel request with a reply; libssh runs one per channel at a time, so later ones wait their turn.
struct RequestOp final : Op {
    std::shared_ptr<ChannelState> st;
    std::function<int(ssh_channel)> call;
    Reply<Status> reply;
    // An EOF has nothing left to end once the peer closed the channel: a command that exits before its input
    // is sent closes the channel while our EOF is still on its way.
    bool ok_after_peer_close = false;

    Progress step(Core& core) override {
        // `ch` is null once the channel was released or freed, which can happen while this request
        // is queued, so it is checked on every pass. `peer_closed` tells a close by the peer from
        // our own, and only the former turns an EOF into a success.
        if (!st->ch) {
            if (ok_after_peer_close && st->peer_closed)
                reply(Status{});
            else
                reply(orv::fail(std::string(kChannelClosed)));
            return Progress::Done;
        }
        // Another request is still unanswered on this channel. This one stays pending without
        // calling libssh, which would otherwise take the call for a continuation of the request in
        // progress.
        if (st->request_owner && st->request_owner != this) return Progress::Pending;
        st->request_owner = this;
        // In non-blocking mode the first call sends the request and returns SSH_AGAIN; the same
        // call with the same arguments on later passes collects the reply. The op therefore keeps
        // `call` whole until it is done.
        int rc = call(st->ch);
        if (rc == SSH_AGAIN) return Progress::Pending;
        // The turn is given up on success and on failure alike, so a refused request does not hold
        // back those queued behind it.
        st->request_owner = nullptr;
        if (rc == SSH_OK)
            reply(Status{});
        else
            reply(orv::fail(session_error(core)));
        return Progress::Done;
    }
    void fail() override { reply(orv::fail(std::string(kChannelClosed))); }
    // An op can be destroyed while its request is pending. Its address must not stay in
    // `request_owner`, or later requests on the channel would wait for an op that no longer
    // exists.
    ~RequestOp() override {
        if (st && st->request_owner == this) st->request_owner = nullptr;
    }
};

// Sends as much as the peer's window takes on each pass and remembers the position in `part` and
// `offset`. With parts of 10 and 20 bytes and 15 bytes sent, it stands at part 1, offset 5, and
// the next pass goes on from there.
struct WriteOp final : Op {
    std::shared_ptr<ChannelState> st;
    std::vector<std::vector<std::uint8_t>> parts;
    std::size_t part = 0, offset = 0;  // what is sent: whole parts, then bytes of the next
    std::shared_ptr<std::atomic<bool>> cancelled;
    Reply<Status> reply;

    Progress step(Core& core) override {
        // Checked at the start of each pass, before anything more is sent. A cancel that arrives
        // during a pass takes effect on the next one, unless the write finishes first.
        if (cancelled->load()) {
            reply(orv::fail("cancelled"));
            return Progress::Done;
        }
        if (!st->ch || ssh_channel_is_closed(st->ch)) {
            reply(orv::fail(std::string(kChannelClosed)));
            return Progress::Done;
        }
        // Empty parts are stepped over by the inner loop's condition. `offset` returns to 0 only
        // together with the step to the next part, so leaving in the middle of a part loses no
        // position.
        for (; part < parts.size(); ++part, offset = 0) {
            const auto& bytes = parts[part];
            while (offset < bytes.size()) {
                std::uint32_t window = ssh_channel_window_size(st->ch);
                if (window == 0) return Progress::Pending;
                // The smallest of what is left in the part, the window and 1 MiB. With 3 MiB left
                // and a window of 2.5 MiB, and libssh taking each piece whole, the pieces are 1, 1
                // and 0.5 MiB; then the window is 0 and the op waits for the peer to open it.
                auto n = static_cast<std::uint32_t>(std::min<std::size_t>({bytes.size() - offset, window, 1u << 20}));
                int rc = ssh_channel_write(st->ch, bytes.data() + offset, n);
                if (rc == SSH_ERROR) {
                    reply(orv::fail(session_error(core)));
                    return Progress::Done;
                }
                // Nothing was accepted, so looping on would spin without progress; the next pass
                // tries the same bytes again.
                if (rc == 0) return Progress::Pending;
                offset += static_cast<std::size_t>(rc);
            }
        }
        reply(Status{});
        return Progress::Done;
    }
    void fail() override { reply(orv::fail(std::string(kChannelClosed))); }
};

// Serves `close`, which waits for the answer, and the handle's destructor, which sets no reply
// channel. That is why the channel is tested before each answer.
struct ReleaseOp final : Op {
    std::shared_ptr<ChannelState> st;
    Reply<bool> reply;
    Progress step(Core& core) override {
        core.release(*st);
        if (reply.ch) reply(true);
        return Progress::Done;
    }
    void fail() override {
        if (reply.ch) reply(false);
    }
};

// Hands a relay to the owner. `step` answers nobody: the waiter is told through the relay's own
// `done` when the relay ends. `fail` still holds the relay, as it runs in place of `step`, and
// `finish` both shuts the socket and releases the waiter.
struct RelayOp final : Op {
    std::shared_ptr<ChannelState> st;
    std::unique_ptr<SocketRelay> relay;
    Progress step(Core& core) override {
        core.start_relay(st, std::move(relay));
        return Progress::Done;
    }
    void fail() override { relay->finish(); }
};

// The relay's waiter was cancelled: the relay ends as a failure would end it.
struct StopRelayOp final : Op {
    std::shared_ptr<ChannelState> st;
    Progress step(Core& core) override {
        // The relay may have ended by itself between the cancellation and this pass; there is then
        // nothing left to stop, and the channel is not touched.
        if (st->relay) core.fail_relay(*st);
        return Progress::Done;
    }
    void fail() override {}
};

// Stays pending on purpose: the connection's teardown fails the ops that are left, and that `fail`
// is the success answer here. A caller of `disconnect` thus resumes when the connection is down,
// not merely when closing was asked for.
struct DisconnectOp final : Op {
    Reply<bool> reply;
    Progress step(Core& core) override {
        core.begin_close("disconnected", true);
        // Answered by `fail` once the connection is down.
        return Progress::Pending;
    }
    void fail() override {
        if (reply.ch) reply(true);
    }
};

class LibsshChannel final : public SshChannel {
public:
    LibsshChannel(std::shared_ptr<Core> core, std::shared_ptr<ChannelState> st,
                  std::shared_ptr<ReplyChannel<bool>> relayed)
        : core_(std::move(core)), st_(std::move(st)), relayed_(std::move(relayed)) {}
    // A destructor cannot wait, so the release is posted without a reply. The op holds its own
    // reference to the state, which therefore outlives this handle until the owner has let the
    // channel go.
    ~LibsshChannel() override {
        auto op = std::make_unique<ReleaseOp>();
        op->st = st_;
        core_->post(std::move(op));
    }

    rt::Task<std::optional<ChannelMessage>> recv() override {
        // Local copies keep the state and the core alive across the suspension below, even if the
        // handle is dropped while this task waits.
        auto st = st_;
        auto core = core_;
        for (;;) {
            std::unique_lock l(st->m);
            if (!st->queue.empty()) {
                auto msg = take_locked(*st);
                // Set when the owner stopped reading for lack of room. Clearing it under the lock
                // makes one take wake the owner once per pause, and the wake itself comes after
                // unlocking so that the owner does not run straight into the held mutex.
                bool wake = st->owner_waiting;
                st->owner_waiting = false;
                l.unlock();
                if (wake) core->wake();
                co_return std::optional<ChannelMessage>(std::move(msg));
            }
            // Tested after the queue, so messages queued before the end are still delivered; the
            // end shows only once the queue is empty.
            if (st->ended) co_return std::nullopt;
            // Being woken is no proof that a message is there, hence the loop, which looks at the
            // queue and the end again. A wait that ends with an error, such as a cancellation,
            // gives none just as the end of the stream does.
            auto ec = co_await st->waiters.wait(l);
            if (ec) co_return std::nullopt;
        }
    }

    Poll try_recv(ChannelMessage& out) override {
        std::unique_lock l(st_->m);
        if (!st_->queue.empty()) {
            out = take_locked(*st_);
            bool wake = st_->owner_waiting;
            st_->owner_waiting = false;
            l.unlock();
            if (wake) core_->wake();
            return Poll::Message;
        }
        // `out` is left as it was in both cases.
        return st_->ended ? Poll::Ended : Poll::Pending;
    }

    void notify_when_ready(std::function<void()> ready) override {
        {
            std::lock_guard l(st_->m);
            // The test and the storing happen under one lock. A message that arrives between them
            // would otherwise find no listener, and the reader would sleep with a message queued.
            if (st_->queue.empty() && !st_->ended) {
                st_->ready = std::move(ready);
                return;
            }
            st_->ready = nullptr;
        }
        // Called after the lock is released, because the listener may turn straight to `try_recv`,
        // which takes the same mutex. The older listener was dropped above, as this one replaces
        // it.
        ready();
    }

    rt::Task<Status> write(std::vector<std::uint8_t> bytes, std::optional<rt::CancelToken> cancel) override {
        std::vector<std::vector<std::uint8_t>> parts;
        // An empty buffer becomes no parts at all, which `send` reports as success without asking
        // the owner.
        if (!bytes.empty()) parts.push_back(std::move(bytes));
        co_return co_await send(std::move(parts), std::move(cancel));
    }

    rt::Task<Status> write_parts(std::vector<std::vector<std::uint8_t>> parts) override {
        co_return co_await send(std::move(parts), std::nullopt);
    }

    rt::Task<Status> request_pty(std::string term, std::uint16_t cols, std::uint16_t rows) override {
        auto call = [term = std::move(term), cols, rows](ssh_channel c) {
            return ssh_channel_request_pty_size(c, term.c_str(), cols, rows);
        };
        co_return co_await request(std::move(call));
    }
    rt::Task<Status> request_env(std::string name, std::string value) override {
        auto call = [name = std::move(name), value = std::move(value)](ssh_channel c) {
            return ssh_channel_request_env(c, name.c_str(), value.c_str());
        };
        co_return co_await request(std::move(call));
    }
    rt::Task<Status> request_shell() override {
        auto call = [](ssh_channel c) { return ssh_channel_request_shell(c); };
        co_return co_await request(std::move(call));
    }
    rt::Task<Status> request_exec(std::string command) override {
        auto call = [command = std::move(command)](ssh_channel c) {
            return ssh_channel_request_exec(c, command.c_str());
        };
        co_return co_await request(std::move(call));
    }
    rt::Task<Status> request_subsystem(std::string name) override {
        auto call = [name = std::move(name)](ssh_channel c) { return ssh_channel_request_subsystem(c, name.c_str()); };
        co_return co_await request(std::move(call));
    }
    rt::Task<Status> window_change(std::uint16_t cols, std::uint16_t rows) override {
        // Goes through `request` although the peer sends no reply, so it keeps its turn behind a
        // request still waiting on this channel.
        auto call = [cols, rows](ssh_channel c) { return ssh_channel_change_pty_size(c, cols, rows); };
        co_return co_await request(std::move(call));
    }
    rt::Task<Status> send_eof() override {
        auto call = [](ssh_channel c) { return ssh_channel_send_eof(c); };
        co_return co_await request(std::move(call), true);
    }

    rt::Task<void> close() override {
        auto ex = co_await asio::this_coro::executor;
        auto ch = make_reply_channel<bool>(ex);
        auto op = std::make_unique<ReleaseOp>();
        op->st = st_;
        op->reply = Reply<bool>{ch};
        core_->post(std::move(op));
        // The answer is only a signal: it comes whether the owner released the channel or the
        // connection was already gone, and its value is not used.
        co_await await_reply(ch);
    }

    // The answer channel doubles as the mark: it is set just when the owner started a relay at the
    // opening.
    bool relaying() const override { return relayed_ != nullptr; }

    rt::Task<bool> relay_socket(int fd, RelayMoved moved) override {
        // With a relay running from the opening on, `fd` and `moved` are not used; the relay
        // already has its own from the plan, and this call just waits for its end.
        auto ch = relayed_;
        if (!ch) {
            auto ex = co_await asio::this_coro::executor;
            auto relay = own_relay(fd, std::move(moved), ex);
            if (!relay) co_return false;
            // Copied before the relay moves into the op, after which the owner may finish and
            // destroy it at any time.
            ch = relay->done.ch;
            auto op = std::make_unique<RelayOp>();
            op->st = st_;
            op->relay = std::move(relay);
            core_->post(std::move(op));
        }
        // An empty result means that this wait was cancelled, not that the relay ended. The owner
        // is then told to stop it, and the result is still true because the socket has been in a
        // relay's hands.
        const auto ended = co_await await_reply(ch);
        if (!ended.has_value()) {
            auto stop = std::make_unique<StopRelayOp>();
            stop->st = st_;
            core_->post(std::move(stop));
        }
        co_return true;
    }

private:
    rt::Task<Status> send(std::vector<std::vector<std::uint8_t>> parts, std::optional<rt::CancelToken> cancel) {
        if (parts.empty()) co_return Status{};
        auto ex = co_await asio::this_coro::executor;
        auto ch = make_reply_channel<Status>(ex);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto op = std::make_unique<WriteOp>();
        op->st = st_;
        op->parts = std::move(parts);
        op->cancelled = flag;
        op->reply = Reply<Status>{ch};
        // A cancel only flags the operation and wakes the owner, which answers "cancelled"; the answer is then
        // awaited once (racing receives against each other can lose a message).
        std::optional<rt::CancelToken::Registration> on_cancel;
        if (cancel) {
            auto core = core_;
            // Registered before the op is posted, so a cancel in between is not lost: the op finds
            // the flag set on its first step. The callback holds the flag and the core by shared
            // ownership and does not depend on this coroutine's frame.
            on_cancel.emplace(cancel->on_cancel([flag, core] {
                flag->store(true);
                core->wake();
            }));
        }
        core_->post(std::move(op));
        auto answer = co_await await_reply(ch);
        // Reached when the waiting task itself is cancelled; a cancel through the token comes back
        // as the op's own answer instead.
        if (!answer) co_return orv::fail("cancelled");
        co_return std::move(*answer);
    }

    // The caller holds `m` and has checked that the queue is not empty. Only messages with a
    // payload change the byte count: with 5000 bytes queued, taking 3000 bytes of data leaves
    // 2000, while taking an exit status leaves 5000.
    static ChannelMessage take_locked(ChannelState& st) {
        auto msg = std::move(st.queue.front());
        st.queue.pop_front();
        if (auto* d = std::get_if<ChannelData>(&msg))
            st.queued_bytes -= d->bytes.size();
        else if (auto* e = std::get_if<ChannelExtendedData>(&msg))
            st.queued_bytes -= e->bytes.size();
        return msg;
    }

    // Common path of the channel requests. The answer channel has room for one value, so an answer
    // given before this task starts to wait is kept for it.
    rt::Task<Status> request(std::function<int(ssh_channel)> call, bool ok_after_peer_close = false) {
        auto ex = co_await asio::this_coro::executor;
        auto ch = make_reply_channel<Status>(ex);
        auto op = std::make_unique<RequestOp>();
        op->st = st_;
        op->call = std::move(call);
        op->ok_after_peer_close = ok_after_peer_close;
        op->reply = Reply<Status>{ch};
        core_->post(std::move(op));
        auto answer = co_await await_reply(ch);
        if (!answer) co_return orv::fail("cancelled");
        co_return std::move(*answer);
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<ChannelState> st_;
    std::shared_ptr<ReplyChannel<bool>> relayed_;
};

class LibsshConnection final : public SshConnection {
public:
    explicit LibsshConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // Dropping this handle ends the connection even while channel handles are left: they share the
    // core and keep its memory, but do not keep the connection open. No reply is set, so nothing
    // is waited for.
    ~LibsshConnection() override { core_->post(std::make_unique<DisconnectOp>()); }

    rt::Task<Result<std::shared_ptr<SshChannel>>> open_session() override {
        auto open = [](ssh_channel c) { return ssh_channel_open_session(c); };
        co_return co_await open_channel(std::move(open));
    }

    rt::Task<Result<std::shared_ptr<SshChannel>>> open_direct_tcpip(std::string host, std::uint16_t port,
                                                                    std::string originator,
                                                                    std::uint16_t originator_port) override {
        co_return co_await open_channel(forward_opener(std::move(host), port, std::move(originator), originator_port));
    }

    rt::Task<rt::Timed<Result<std::shared_ptr<SshChannel>>>> open_direct_tcpip_within(
        rt::Duration limit, std::string host, std::uint16_t port, std::string originator,
        std::uint16_t originator_port) override {
        co_return co_await open_within(limit,
                                       forward_opener(std::move(host), port, std::move(originator), originator_port));
    }

    rt::Task<rt::Timed<Result<std::shared_ptr<SshChannel>>>> open_direct_tcpip_relayed(
        rt::Duration limit, std::string host, std::uint16_t port, std::string originator, std::uint16_t originator_port,
        SocketRelayPlan plan) override {
        auto ex = co_await asio::this_coro::executor;
        auto relay = own_relay(plan.fd, std::move(plan.moved), ex);
        // If the descriptor could not be copied, the channel is still opened, without a relay, and
        // its `relaying` gives false.
        if (relay) {
            relay->to_socket = std::move(plan.first);
            // The first bytes did not come from the channel, so they are marked to be left out of
            // what `moved` reports. With 39 bytes in `plan.first`, the first 39 bytes written to
            // the socket are not counted.
            relay->uncounted = relay->to_socket.size();
        }
        co_return co_await open_within(
            limit, forward_opener(std::move(host), port, std::move(originator), originator_port), std::move(relay));
    }

    rt::Task<void> disconnect() override {
        // A second call, or one after the peer has closed, returns here without posting anything.
        if (core_->is_closed()) co_return;
        auto ex = co_await asio::this_coro::executor;
        auto ch = make_reply_channel<bool>(ex);
        auto op = std::make_unique<DisconnectOp>();
        op->reply = Reply<bool>{ch};
        core_->post(std::move(op));
        co_await await_reply(ch);
    }

    bool is_closed() const override { return core_->is_closed(); }

    rt::Task<void> wait_closed() override {
        auto core = core_;
        auto& watch = core->closed_watch();
        // The version is read before the value. A close that comes between the check and the wait
        // then counts as a change since `seen`, where the opposite order could miss it and wait
        // for good.
        auto seen = watch.version();
        if (watch.get()) co_return;
        co_await watch.changed(seen);
    }

    std::optional<std::string> close_reason() const override {
        // Gives no reason while the connection still counts as open, so a caller never sees a
        // reason together with `is_closed` being false.
        if (!core_->is_closed()) return std::nullopt;
        return core_->close_reason();
    }

    rt::Task<void> run_on_owner(std::function<void(ssh_session)> fn) override {
        auto ex = co_await asio::this_coro::executor;
        auto ch = make_reply_channel<bool>(ex);
        std::function<bool(Core&)> body = [fn = std::move(fn)](Core& core) {
            fn(core.session());
            return true;
        };
        core_->post(std::make_unique<FnOp<bool>>(std::move(body), Reply<bool>{ch}, false));
        // Cancelling this wait does not withdraw the op: `fn` may still run afterwards, so what it
        // captures must not depend on the waiting task.
        co_await await_reply(ch);
    }

private:
    rt::Task<Result<std::shared_ptr<SshChannel>>> open_channel(std::function<int(ssh_channel)> open) {
        bool timed_out = false;
        co_return co_await open_channel(std::move(open), std::nullopt, timed_out);
    }

    // `open_channel` under `limit`: none when the limit passed first.
    rt::Task<rt::Timed<Result<std::shared_ptr<SshChannel>>>> open_within(rt::Duration limit,
                                                                         std::function<int(ssh_channel)> open,
                                                                         std::unique_ptr<SocketRelay> relay = nullptr) {
        bool timed_out = false;
        auto answer = co_await open_channel(std::move(open), limit, timed_out, std::move(relay));
        // `timed_out` sets the limit apart from a cancellation, which comes back as a "cancelled"
        // failure inside a filled result.
        if (timed_out) co_return std::nullopt;
        co_return std::move(answer);
    }

    // Without a limit, waits for the answer as long as it takes.
    // A relay to start at the opening is started only while this still waits: the limit and a cancellation
    // take the claim first, the owner takes it when it starts the relay.
    rt::Task<Result<std::shared_ptr<SshChannel>>> open_channel(std::function<int(ssh_channel)> open,
                                                               std::optional<rt::Duration> limit, bool& timed_out,
                                                               std::unique_ptr<SocketRelay> relay = nullptr) {
        auto ex = co_await asio::this_coro::executor;
        auto ch = make_reply_channel<Result<std::shared_ptr<SshChannel>>>(ex);
        auto op = std::make_unique<OpenChannelOp>();
        op->open = std::move(open);
        op->core_ref = core_;
        op->reply = Reply<Result<std::shared_ptr<SshChannel>>>{ch};
        std::shared_ptr<std::atomic<bool>> claim;
        if (relay) {
            claim = std::make_shared<std::atomic<bool>>(false);
            op->relay = std::move(relay);
            op->claim = claim;
        }
        // The op must be complete by now, since its first step may run on this very thread before
        // the call returns. `ch` and `claim` were kept as copies because the op, with its own
        // references, is gone from here on.
        core_->post_now(std::move(op));
        // Not one conditional expression: GCC 12 mishandles a co_await inside one.
        std::optional<Result<std::shared_ptr<SshChannel>>> answer;
        if (limit)
            answer = co_await await_reply_within(ch, *limit, timed_out, claim);
        else
            answer = co_await await_reply(ch);
        // A channel answered after this gave up is dropped with the answer channel, which ends its relay.
        if (!answer && claim) claim->store(true);
        if (!answer) co_return orv::fail("cancelled");
        co_return std::move(*answer);
    }

    std::shared_ptr<Core> core_;
};

}  // namespace

// The two makers keep the handle classes private to this file; callers see the abstract interfaces
// alone. The connection's one is made once per connection, as dropping any such handle disconnects
// the core it refers to.
std::shared_ptr<SshConnection> make_connection_handle(std::shared_ptr<Core> core) {
    return std::make_shared<LibsshConnection>(std::move(core));
}

std::shared_ptr<SshChannel> make_channel_handle(std::shared_ptr<Core> core, std::shared_ptr<ChannelState> st,
                                                std::shared_ptr<ReplyChannel<bool>> relayed) {
    return std::make_shared<LibsshChannel>(std::move(core), std::move(st), std::move(relayed));
}

}  // namespace orv::sshc
