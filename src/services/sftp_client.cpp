/*
 * Runs an SFTP session over one byte stream with many requests in flight, matching replies to
 * requests by id. submit() files a ticket in the shared State and queues the packet; writer_loop
 * sends the queue, reader_loop cuts incoming bytes into packets and passes them to the waiting
 * tickets, and wait() collects a reply or gives up after the timeout. The first stream failure
 * ends the session for every waiting request. SftpFileReader and SftpFileWriter build on this by
 * sending several reads or writes ahead and settling the oldest first, which keeps the data in
 * file order.
 */
#include "services/sftp_client.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <mutex>

namespace orv {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<SftpClient::Reply>)>;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The largest packet accepted from a server (OpenSSH sends at most 256 KiB).
constexpr std::size_t kMaxPacket = 4u << 20;
// The id the version reply is filed under; requests count from 1.
constexpr std::uint32_t kVersionSlot = 0;

Result<SftpClient::Reply> io_error(const std::string& cause) { return fail("I/O: " + cause); }

}  // namespace

// One request awaiting its reply. The channel holds one message, so a reply that arrives before
// anyone waits is kept rather than lost.
struct SftpClient::Pending {
    explicit Pending(rt::Executor ex) : channel(ex, 1) {}
    // Lets a wait that times out remove its own entry from the pending map.
    std::uint32_t id = 0;
    ReplyChannel channel;
};

// What the client and its two loops share. The loops hold this and not the client, so they do not
// keep the client alive, and its destructor can end the session.
struct SftpClient::State {
    explicit State(std::shared_ptr<ByteStream> s) : stream(std::move(s)), wake(stream->executor(), 1) {}

    // Must stay declared before wake, whose initializer takes the executor from this member.
    std::shared_ptr<ByteStream> stream;
    // Guards pending, outgoing and dead; next_id is atomic and is taken without it.
    std::mutex m;
    std::map<std::uint32_t, Ticket> pending;
    // Finished packets in the order they were submitted, which is the order they go out.
    std::vector<std::vector<std::uint8_t>> outgoing;
    std::optional<std::string> dead;  // why the stream ended
    // Holds at most one token. A try_send that finds it full loses nothing, because the token
    // already there makes the writer look at the whole queue.
    WakeChannel wake;
    std::atomic<std::uint32_t> next_id{1};

    // Ends the session: every waiting request fails with the cause.
    void end(const std::string& cause) {
        // The tickets are moved out under the lock and answered after it is released, so no
        // channel is touched while m is held.
        std::map<std::uint32_t, Ticket> waiting;
        {
            std::lock_guard l(m);
            // Only the first cause is kept: closing the stream below may make the other loop fail
            // too, and that later error must not hide the real one.
            if (!dead) dead = cause;
            waiting.swap(pending);
            outgoing.clear();
        }
        for (auto& [id, p] : waiting) p->channel.try_send(boost::system::error_code{}, io_error(cause));
        // Closing wake makes the writer's receive return an error, which is how writer_loop learns
        // to stop.
        wake.close();
        stream->close();
    }

    // Hands a reply to the request filed under its id and removes the entry, so a second reply
    // with the same id finds nothing and is dropped.
    void deliver(std::uint32_t id, Reply r) {
        Ticket t;
        {
            std::lock_guard l(m);
            auto it = pending.find(id);
            if (it == pending.end()) return;  // a request that timed out or was abandoned
            t = std::move(it->second);
            pending.erase(it);
        }
        t->channel.try_send(boost::system::error_code{}, Result<Reply>(std::move(r)));
    }
};

namespace {

// Sleeps until woken, then sends until the queue is empty. Packets queued during a write are
// picked up by the next turn of the inner loop, so one token can stand for many submits.
rt::Task<void> writer_loop(std::shared_ptr<SftpClient::State> st) {
    for (;;) {
        auto [ec] = co_await st->wake.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        for (;;) {
            std::vector<std::vector<std::uint8_t>> batch;
            {
                std::lock_guard l(st->m);
                // Takes the whole queue at once, so the lock is not held across the write and
                // submit() never waits for the network.
                batch.swap(st->outgoing);
            }
            // Also reached when a token is left over from packets that an earlier turn already
            // sent; the loop just goes back to sleep.
            if (batch.empty()) break;
            // Packets queued together leave in one write.
            std::vector<std::uint8_t> out;
            if (batch.size() == 1) {
                out = std::move(batch.front());
            } else {
                std::size_t total = 0;
                for (const auto& p : batch) total += p.size();
                out.reserve(total);
                for (const auto& p : batch) out.insert(out.end(), p.begin(), p.end());
            }
            auto written = co_await st->stream->write_all(std::move(out));
            if (!written) {
                st->end(written.error());
                co_return;
            }
        }
    }
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Collects bytes in buf, where [begin, end) is what has been read but not yet consumed, and
// delivers each complete packet. A packet is a 4-byte big-endian length, then that many bytes: the
// type, the id (except in VERSION), and the body.
rt::Task<void> reader_loop(std::shared_ptr<SftpClient::State> st) {
    std::vector<std::uint8_t> buf(1u << 20);
    std::size_t begin = 0, end = 0;
    for (;;) {
        // Whole packets first.
        while (end - begin >= 4) {
            std::size_t len = be32(buf.data() + begin);
            // The length comes from the server and is checked before it sizes anything; zero would
            // leave no room even for the type byte.
            if (len < 1 || len > kMaxPacket) {
                st->end("malformed packet from the server");
                co_return;
            }
            if (end - begin < 4 + len) {
                // A packet larger than the buffer needs room for its prefix too: a length of
                // 2,000,000 grows the 1 MiB buffer to 2,000,004 bytes. Pointers into buf are taken
                // only after this point, since resize may move it.
                if (buf.size() < 4 + len) buf.resize(4 + len);
                break;
            }
            const std::uint8_t* p = buf.data() + begin + 4;
            SftpClient::Reply r;
            r.type = p[0];
            std::uint32_t id = kVersionSlot;
            std::size_t skip = 1;
            // VERSION carries no id, so its body starts right after the type and it is filed under
            // kVersionSlot, where start() waits for it.
            if (r.type != sftp::kVersion) {
                if (len < 5) {
                    st->end("malformed packet from the server");
                    co_return;
                }
                id = be32(p + 1);
                skip = 5;
            }
            // The body is copied out, so the reply stays valid when the buffer is moved or
            // overwritten.
            r.body.assign(reinterpret_cast<const char*>(p + skip), len - skip);
            begin += 4 + len;
            st->deliver(id, std::move(r));
        }
        if (begin == end) {
            begin = end = 0;
        } else if (buf.size() - end < 65536 || end + (buf.size() - end) < begin + 4) {
            // Moves the unfinished packet to the front when fewer than 65536 bytes are free behind
            // it. With a 1,048,576-byte buffer, begin 1,000,000 and end 1,010,000, only 38,576 are
            // free, so 10,000 bytes move and end becomes 10,000. The ranges may overlap, hence
            // memmove.
            std::memmove(buf.data(), buf.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        // The span passed to read_some must not be empty, because a count of 0 is taken below as
        // the server closing the channel.
        if (buf.size() == end) buf.resize(buf.size() * 2);
        auto n = co_await st->stream->read_some(std::span<std::uint8_t>(buf.data() + end, buf.size() - end));
        if (!n) {
            st->end(n.error());
            co_return;
        }
        if (*n == 0) {
            st->end("the server closed the channel");
            co_return;
        }
        end += *n;
    }
}

// Takes the filename of the first entry in a NAME reply and leaves the rest unread. A STATUS reply
// is a failure here even when its code is Ok, since a name was due.
Result<std::string> name_of_first(const SftpClient::Reply& r) {
    if (r.type == sftp::kStatus) {
        auto s = SftpClient::status_of(r);
        if (!s) return fail(s.error());
        return fail("Unexpected packet");
    }
    if (r.type != sftp::kName) return fail("Unexpected packet");
    sftp::Reader rd(r.body);
    std::uint32_t count = 0;
    if (!rd.u32(count)) return fail("Bad message: malformed NAME reply");
    if (count == 0) return fail("no file");
    std::string name;
    if (!rd.str(name)) return fail("Bad message: malformed NAME reply");
    return name;
}

}  // namespace

// Starts both loops before sending INIT, then waits for the VERSION reply. INIT has the protocol
// version, 3, where other requests have their id. On failure the last reference to the client goes
// away and its destructor ends the session.
rt::Task<Result<std::shared_ptr<SftpClient>>> SftpClient::start(std::shared_ptr<ByteStream> stream, Options options) {
    auto st = std::make_shared<State>(stream);
    std::shared_ptr<SftpClient> client(new SftpClient(st, options));
    rt::spawn(reader_loop(st), stream->executor());
    rt::spawn(writer_loop(st), stream->executor());
    auto t = client->submit(kVersionSlot, sftp::Writer(sftp::kInit).u32(3).finish());
    auto reply = co_await client->wait(t);
    if (!reply) co_return fail(reply.error());
    if (reply->type != sftp::kVersion) co_return fail("Unexpected packet");
    sftp::Reader rd(reply->body);
    if (!rd.u32(client->version_)) co_return fail("Bad message: malformed VERSION reply");
    co_return client;
}

SftpClient::~SftpClient() { st_->end("the session was closed"); }

// Drops a request nobody waits for any longer; a late reply then finds no entry in deliver() and
// is ignored.
void SftpClient::forget(std::uint32_t id) {
    std::lock_guard l(st_->m);
    st_->pending.erase(id);
}

bool SftpClient::alive() const {
    std::lock_guard l(st_->m);
    return !st_->dead;
}

std::uint32_t SftpClient::next_id() {
    auto id = st_->next_id.fetch_add(1);
    // After 4294967295 the counter wraps to 0, which belongs to the VERSION reply, so that value
    // is skipped.
    if (id == kVersionSlot) id = st_->next_id.fetch_add(1);
    return id;
}

// Queues a packet and returns its ticket without waiting. A dead session is not reported here: the
// ticket already holds the error, and wait() returns it.
SftpClient::Ticket SftpClient::submit(std::uint32_t id, std::vector<std::uint8_t> packet) {
    auto t = std::make_shared<Pending>(rt::executor());
    t->id = id;
    std::optional<std::string> dead;
    {
        // end() sets dead and empties pending under this same lock, so a request either is filed
        // in time to be failed by end() or sees dead here. Checking outside the lock could leave a
        // ticket that is never answered.
        std::lock_guard l(st_->m);
        dead = st_->dead;
        if (!dead) {
            st_->pending[id] = t;
            st_->outgoing.push_back(std::move(packet));
        }
    }
    if (dead) t->channel.try_send(boost::system::error_code{}, io_error(*dead));
    else st_->wake.try_send(boost::system::error_code{});
    return t;
}

namespace {
rt::Task<Result<SftpClient::Reply>> wait_impl(std::shared_ptr<SftpClient> self, SftpClient::Ticket t);
rt::Task<Result<std::string>> realpath_impl(std::shared_ptr<SftpClient> self, std::string path);
rt::Task<Result<sftp::Attrs>> stat_impl(std::shared_ptr<SftpClient> self, std::string path);
rt::Task<Result<std::string>> open_impl(std::shared_ptr<SftpClient> self, std::string path, std::uint32_t flags);
rt::Task<Result<std::optional<std::string>>> read_impl(std::shared_ptr<SftpClient> self, std::string handle, std::uint64_t offset,
                                                               std::uint32_t len);
rt::Task<Status> write_impl(std::shared_ptr<SftpClient> self, std::string handle, std::uint64_t offset, std::string data);
rt::Task<Result<std::vector<sftp::NameEntry>>> read_dir_impl(std::shared_ptr<SftpClient> self, std::string path);
}  // namespace

// The coroutine holds a shared_ptr to the client, so the session cannot be closed by the
// destructor while a wait is running. The client must therefore be owned by a shared_ptr, as
// start() arranges.
rt::Task<Result<SftpClient::Reply>> SftpClient::wait(Ticket t) { return wait_impl(shared_from_this(), std::move(t)); }

// Turns a STATUS reply into success or an error such as "No such file: text" for code 2. Callers
// that expected data treat a success from here as an unexpected packet.
Status SftpClient::status_of(const Reply& r) {
    if (r.type != sftp::kStatus) return fail("Unexpected packet");
    sftp::Reader rd(r.body);
    std::uint32_t code = 0;
    if (!rd.u32(code)) return fail("Bad message: malformed STATUS reply");
    if (code == sftp::kOk) return {};
    std::string message;
    // A failed read leaves message empty, so the error then ends after the colon.
    rd.str(message);  // version 3 servers may leave it out
    return fail(fmt::format("{}: {}", sftp::status_name(code), message));
}

rt::Task<Result<std::string>> SftpClient::realpath(std::string path) { return realpath_impl(shared_from_this(), std::move(path)); }

rt::Task<Result<sftp::Attrs>> SftpClient::stat(std::string path) { return stat_impl(shared_from_this(), std::move(path)); }

rt::Task<Result<std::string>> SftpClient::open(std::string path, std::uint32_t flags) { return open_impl(shared_from_this(), std::move(path), std::move(flags)); }

namespace {

// Sends a request made of one or two strings and expects a plain STATUS back. The fields must go
// out in this order: id, a, b if present, then the attributes.
rt::Task<Status> simple(std::shared_ptr<SftpClient> c, std::uint8_t type, std::string a, std::optional<std::string> b,
                        bool empty_attrs) {
    auto id = c->next_id();
    sftp::Writer w(type);
    w.u32(id).str(a);
    if (b) w.str(*b);
    // A flags word of 0 means that no attribute fields follow; of the callers here only mkdir
    // needs it.
    if (empty_attrs) w.u32(0);
    auto t = c->submit(id, w.finish());
    auto r = co_await c->wait(t);
    if (!r) co_return fail(r.error());
    co_return SftpClient::status_of(*r);
}

}  // namespace

rt::Task<Status> SftpClient::close(std::string handle) {
    return simple(shared_from_this(), sftp::kClose, std::move(handle), std::nullopt, false);
}
rt::Task<Status> SftpClient::mkdir(std::string path) {
    return simple(shared_from_this(), sftp::kMkdir, std::move(path), std::nullopt, true);
}
rt::Task<Status> SftpClient::remove(std::string path) {
    return simple(shared_from_this(), sftp::kRemove, std::move(path), std::nullopt, false);
}
rt::Task<Status> SftpClient::rmdir(std::string path) {
    return simple(shared_from_this(), sftp::kRmdir, std::move(path), std::nullopt, false);
}
rt::Task<Status> SftpClient::rename(std::string from, std::string to) {
    return simple(shared_from_this(), sftp::kRename, std::move(from), std::move(to), false);
}

// Sends without waiting, so a caller can have several reads in flight and wait for the tickets
// later.
SftpClient::Ticket SftpClient::send_read(const std::string& handle, std::uint64_t offset, std::uint32_t len) {
    auto id = next_id();
    return submit(id, sftp::Writer(sftp::kRead).u32(id).str(handle).u64(offset).u32(len).finish());
}

// The data is copied into the packet before this returns, so the view need not outlive the call.
SftpClient::Ticket SftpClient::send_write(const std::string& handle, std::uint64_t offset, std::string_view data) {
    auto id = next_id();
    return submit(id, sftp::Writer(sftp::kWrite).u32(id).str(handle).u64(offset).str(data).finish());
}

namespace {

// DATA, or none for the end of the file.
Result<std::optional<std::string>> data_of(SftpClient::Reply& r) {
    if (r.type == sftp::kStatus) {
        sftp::Reader rd(r.body);
        std::uint32_t code = 0;
        // The end of the file comes as a STATUS but is not an error: it becomes a success holding
        // no string.
        if (rd.u32(code) && code == sftp::kEof) return std::optional<std::string>{};
        auto s = SftpClient::status_of(r);
        return fail(s ? std::string("Unexpected packet") : s.error());
    }
    if (r.type != sftp::kData) return fail("Unexpected packet");
    // Guards both the four length bytes read next and the subtraction after them, which would wrap
    // on a shorter body.
    if (r.body.size() < 4) return fail("Bad message: malformed DATA reply");
    std::size_t n = (std::uint32_t(static_cast<std::uint8_t>(r.body[0])) << 24) |
                    (std::uint32_t(static_cast<std::uint8_t>(r.body[1])) << 16) |
                    (std::uint32_t(static_cast<std::uint8_t>(r.body[2])) << 8) | static_cast<std::uint8_t>(r.body[3]);
    if (r.body.size() - 4 < n) return fail("Bad message: malformed DATA reply");
    // Cuts the length prefix off in place and moves the body out, which avoids a second copy of
    // the data. The resize drops bytes beyond the declared length.
    r.body.erase(0, 4);
    r.body.resize(n);
    return std::optional<std::string>(std::move(r.body));
}

}  // namespace

rt::Task<Result<std::optional<std::string>>> SftpClient::read(std::string handle, std::uint64_t offset,
                                                               std::uint32_t len) { return read_impl(shared_from_this(), std::move(handle), std::move(offset), std::move(len)); }

rt::Task<Status> SftpClient::write(std::string handle, std::uint64_t offset, std::string data) { return write_impl(shared_from_this(), std::move(handle), std::move(offset), std::move(data)); }

rt::Task<Result<std::vector<sftp::NameEntry>>> SftpClient::read_dir(std::string path) { return read_dir_impl(shared_from_this(), std::move(path)); }

namespace {

// Races the ticket's channel against a timer. The timer starts when the wait begins, not when the
// request was sent, so a request sent ahead is not charged for the time before someone waits on
// it.
rt::Task<Result<SftpClient::Reply>> wait_impl(std::shared_ptr<SftpClient> self, SftpClient::Ticket t) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, self->options().request_timeout);
    // as_tuple turns errors into ordinary results, so whichever side finishes first wins, even
    // with an error, and the other is cancelled.
    auto which = co_await (t->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 0) {
        auto [ec, reply] = std::get<0>(std::move(which));
        if (ec) co_return io_error(ec.message());
        co_return std::move(reply);
    }
    // Without this the entry would stay in pending until a reply came or the session ended.
    self->forget(t->id);
    co_return fail("Timeout");
}

rt::Task<Result<std::string>> realpath_impl(std::shared_ptr<SftpClient> self, std::string path) {
    auto id = self->next_id();
    auto t = self->submit(id, sftp::Writer(sftp::kRealpath).u32(id).str(path).finish());
    auto r = co_await self->wait(t);
    if (!r) co_return fail(r.error());
    co_return name_of_first(*r);
}

rt::Task<Result<sftp::Attrs>> stat_impl(std::shared_ptr<SftpClient> self, std::string path) {
    auto id = self->next_id();
    auto t = self->submit(id, sftp::Writer(sftp::kStat).u32(id).str(path).finish());
    auto r = co_await self->wait(t);
    if (!r) co_return fail(r.error());
    if (r->type == sftp::kStatus) {
        auto s = SftpClient::status_of(*r);
        co_return fail(s ? std::string("Unexpected packet") : s.error());
    }
    if (r->type != sftp::kAttrs) co_return fail("Unexpected packet");
    sftp::Attrs a;
    sftp::Reader rd(r->body);
    if (!rd.attrs(a)) co_return fail("Bad message: malformed ATTRS reply");
    co_return a;
}

rt::Task<Result<std::string>> open_impl(std::shared_ptr<SftpClient> self, std::string path, std::uint32_t flags) {
    auto id = self->next_id();
    auto t = self->submit(id, sftp::Writer(sftp::kOpen).u32(id).str(path).u32(flags).u32(0).finish());
    auto r = co_await self->wait(t);
    if (!r) co_return fail(r.error());
    if (r->type == sftp::kStatus) {
        auto s = SftpClient::status_of(*r);
        co_return fail(s ? std::string("Unexpected packet") : s.error());
    }
    if (r->type != sftp::kHandle) co_return fail("Unexpected packet");
    std::string handle;
    sftp::Reader rd(r->body);
    if (!rd.str(handle)) co_return fail("Bad message: malformed HANDLE reply");
    co_return handle;
}

rt::Task<Result<std::optional<std::string>>> read_impl(std::shared_ptr<SftpClient> self, std::string handle, std::uint64_t offset,
                                                               std::uint32_t len) {
    auto t = self->send_read(handle, offset, len);
    auto r = co_await self->wait(t);
    if (!r) co_return fail(r.error());
    co_return data_of(*r);
}

rt::Task<Status> write_impl(std::shared_ptr<SftpClient> self, std::string handle, std::uint64_t offset, std::string data) {
    auto t = self->send_write(handle, offset, data);
    auto r = co_await self->wait(t);
    if (!r) co_return fail(r.error());
    co_return SftpClient::status_of(*r);
}

// Opens the directory, asks for batches of names one request at a time until the server reports
// Eof, then closes the handle. An error on the way discards the entries gathered so far.
rt::Task<Result<std::vector<sftp::NameEntry>>> read_dir_impl(std::shared_ptr<SftpClient> self, std::string path) {
    auto id = self->next_id();
    auto t = self->submit(id, sftp::Writer(sftp::kOpendir).u32(id).str(path).finish());
    auto r = co_await self->wait(t);
    if (!r) co_return fail(r.error());
    if (r->type == sftp::kStatus) {
        auto s = SftpClient::status_of(*r);
        co_return fail(s ? std::string("Unexpected packet") : s.error());
    }
    std::string handle;
    sftp::Reader hr(r->body);
    if (r->type != sftp::kHandle) co_return fail("Unexpected packet");
    if (!hr.str(handle)) co_return fail("Bad message: malformed HANDLE reply");
    std::vector<sftp::NameEntry> out;
    // Once the handle is open, errors are kept here and the loop is left by break, so that the
    // close below runs on every path.
    std::optional<std::string> error;
    for (;;) {
        auto rid = self->next_id();
        auto rt = self->submit(rid, sftp::Writer(sftp::kReaddir).u32(rid).str(handle).finish());
        auto batch = co_await self->wait(rt);
        if (!batch) {
            error = batch.error();
            break;
        }
        if (batch->type == sftp::kStatus) {
            sftp::Reader rd(batch->body);
            std::uint32_t code = 0;
            // Eof is the normal end of a listing, so it leaves error unset.
            if (rd.u32(code) && code == sftp::kEof) break;
            auto s = SftpClient::status_of(*batch);
            error = s ? std::string("Unexpected packet") : s.error();
            break;
        }
        if (batch->type != sftp::kName) {
            error = "Unexpected packet";
            break;
        }
        sftp::Reader rd(batch->body);
        std::uint32_t count = 0;
        bool ok = rd.u32(count);
        // The count is the server's claim; the loop stops at the first entry the body cannot fill,
        // so a huge count costs no more than the body holds.
        for (std::uint32_t i = 0; ok && i < count; ++i) {
            sftp::NameEntry e;
            ok = rd.str(e.filename) && rd.str(e.longname) && rd.attrs(e.attrs);
            if (ok) out.push_back(std::move(e));
        }
        if (!ok) {
            error = "Bad message: malformed NAME reply";
            break;
        }
    }
    auto closed = co_await self->close(handle);
    (void)closed;  // the listing is complete (or failed) either way
    if (error) co_return fail(*error);
    co_return out;
}

}  // namespace

// Tops up the reads in flight to window_ requests. With window_ 4 and block_ 32768 the first call
// asks for offsets 0, 32768, 65536 and 98304.
void SftpFileReader::fill() {
    while (!eof_ && in_flight_.size() < window_) {
        in_flight_.push_back({next_offset_, block_, client_->send_read(handle_, next_offset_, block_)});
        next_offset_ += block_;
    }
}

// Returns the next piece of the file in order by waiting for the oldest request, whatever order
// the replies come in. An empty string means the end of the file.
rt::Task<Result<std::string>> SftpFileReader::next() {
    fill();
    // Once eof_ is set fill() adds nothing, so further calls keep returning the empty string.
    if (in_flight_.empty()) co_return std::string();
    auto seg = std::move(in_flight_.front());
    in_flight_.pop_front();
    auto r = co_await client_->wait(seg.ticket);
    if (!r) co_return fail(r.error());
    auto data = data_of(*r);
    if (!data) co_return fail(data.error());
    if (!*data || (*data)->empty()) {
        // Every later request lies beyond the end too.
        eof_ = true;
        // Dropping the tickets does not cancel the requests; their replies are still taken out of
        // pending by deliver() and then go unread.
        in_flight_.clear();
        co_return std::string();
    }
    auto n = static_cast<std::uint32_t>((*data)->size());
    if (n < seg.len) {
        // A short read before the end: ask again for the rest, ahead of everything else in flight.
        in_flight_.push_front({seg.offset + n, seg.len - n, client_->send_read(handle_, seg.offset + n, seg.len - n)});
    }
    co_return std::move(**data);
}

// Waits for the oldest write and counts its bytes as confirmed only on an Ok status. The queue
// must not be empty; both callers check that first.
rt::Task<Status> SftpFileWriter::settle_oldest() {
    auto seg = std::move(in_flight_.front());
    in_flight_.pop_front();
    auto r = co_await client_->wait(seg.ticket);
    if (!r) co_return fail(r.error());
    auto s = SftpClient::status_of(*r);
    if (!s) co_return s;
    confirmed_ += seg.len;
    co_return Status{};
}

// Cuts the data into pieces of at most block_ bytes and sends them, waiting only when the window
// is full. Success means sent, not stored: a rejected write shows up in a later write() or in
// drain(), so drain() must run before the file counts as written.
rt::Task<Status> SftpFileWriter::write(std::string data) {
    std::string_view rest(data);
    while (!rest.empty()) {
        if (in_flight_.size() >= window_) {
            auto settled = co_await settle_oldest();
            if (!settled) co_return settled;
        }
        // substr stops at the end of the data, so with block_ 32768 a call with 100000 bytes sends
        // three full pieces and one of 1696.
        auto piece = rest.substr(0, block_);
        in_flight_.push_back({static_cast<std::uint32_t>(piece.size()), client_->send_write(handle_, next_offset_, piece)});
        next_offset_ += piece.size();
        rest.remove_prefix(piece.size());
    }
    co_return Status{};
}

// Waits for all writes still in flight, oldest first, and stops at the first failure, leaving the
// later ones unsettled.
rt::Task<Status> SftpFileWriter::drain() {
    while (!in_flight_.empty()) {
        auto settled = co_await settle_oldest();
        if (!settled) co_return settled;
    }
    co_return Status{};
}

}  // namespace orv
