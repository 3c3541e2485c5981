#include "services/sftp/sftp_client.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <span>

#include "core/page_buffer.hpp"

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
// OpenSSH's statement of the largest reads and writes it accepts.
constexpr std::string_view kLimitsExtension = "limits@openssh.com";

Result<SftpClient::Reply> io_error(const std::string& cause) { return fail("I/O: " + cause); }

using Clock = std::chrono::steady_clock;
// A time kept in an atomic: the clock's count since its epoch, 0 for none.
using Stamp = std::atomic<Clock::rep>;
Clock::rep stamp_now() { return Clock::now().time_since_epoch().count(); }
Clock::time_point time_of(Clock::rep r) { return Clock::time_point(Clock::duration(r)); }

}  // namespace

struct SftpClient::Pending {
    explicit Pending(rt::Executor ex) : channel(ex, 1) {}
    std::uint32_t id = 0;
    ReplyChannel channel;
    Clock::rep submitted = stamp_now();
    Stamp left{0};  // when its bytes were written to the stream
};

struct SftpClient::State {
    explicit State(std::shared_ptr<ByteStream> s) : stream(std::move(s)), wake(stream->executor(), 1) {}

    std::shared_ptr<ByteStream> stream;
    std::mutex m;
    std::map<std::uint32_t, Ticket> pending;
    std::vector<std::vector<std::uint8_t>> outgoing;
    std::vector<Ticket> outgoing_tickets;  // the request of each outgoing packet
    std::optional<std::string> dead;       // why the stream ended
    WakeChannel wake;
    std::atomic<std::uint32_t> next_id{1};
    Stamp heard{stamp_now()};    // the last bytes read from the server
    Stamp written{stamp_now()};  // the last packets written to the stream
    mutable std::mutex link_m;
    LinkMeasure link;  // what the latest answer to a transfer measured

    // When a request stops waiting: the limit after it was written, or, while it waits to be written, after
    // the last write; later while the server is still sending.
    Clock::time_point deadline(const Pending& p, rt::Duration limit) const {
        auto left = p.left.load();
        auto from = left ? left : std::max(p.submitted, written.load());
        return time_of(std::max(from, heard.load())) + std::chrono::duration_cast<Clock::duration>(limit);
    }

    // Ends the session: every waiting request fails with the cause.
    void end(const std::string& cause) {
        std::map<std::uint32_t, Ticket> waiting;
        {
            std::lock_guard l(m);
            if (!dead) dead = cause;
            waiting.swap(pending);
            outgoing.clear();
            outgoing_tickets.clear();
        }
        for (auto& [id, p] : waiting) p->channel.try_send(boost::system::error_code{}, io_error(cause));
        wake.close();
        stream->close();
    }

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

rt::Task<void> writer_loop(std::shared_ptr<SftpClient::State> st) {
    for (;;) {
        auto [ec] = co_await st->wake.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        for (;;) {
            std::vector<std::vector<std::uint8_t>> batch;
            std::vector<SftpClient::Ticket> tickets;
            {
                std::lock_guard l(st->m);
                batch.swap(st->outgoing);
                tickets.swap(st->outgoing_tickets);
            }
            if (batch.empty()) break;
            // Packets queued together leave in one write, without being joined.
            auto written = co_await st->stream->write_all(std::move(batch));
            if (!written) {
                st->end(written.error());
                co_return;
            }
            auto now = stamp_now();
            st->written.store(now);
            for (auto& t : tickets) t->left.store(now);
        }
    }
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

constexpr std::string_view kMalformed = "malformed packet from the server";
// Packets at least this long (file data) are read straight into their reply instead of through the buffer.
constexpr std::size_t kDirectRead = 64 * 1024;

// Where a reply lies in its packet: after the length field, `len` bytes from `at` are its body.
struct Head {
    SftpClient::Reply reply;  // type and flags; the body is still empty
    std::uint32_t id = kVersionSlot;
    std::size_t at = 0, len = 0;
};

enum class HeadRead { Ready, Short, Bad };

// Reads the header of a `len`-byte packet from the `avail` bytes of it at `p`.
HeadRead parse_head(const std::uint8_t* p, std::size_t avail, std::size_t len, Head& h) {
    if (avail < 1) return HeadRead::Short;
    h.reply.type = p[0];
    if (h.reply.type == sftp::kVersion) {
        h.at = 1;
        h.len = len - 1;
        return HeadRead::Ready;
    }
    if (len < 5) return HeadRead::Bad;
    if (avail < 5) return HeadRead::Short;
    h.id = be32(p + 1);
    h.at = 5;
    h.len = len - 5;
    if (h.reply.type != sftp::kData) return HeadRead::Ready;
    if (len >= 9 && avail < 9) return HeadRead::Short;
    const std::size_t n = len >= 9 ? be32(p + 5) : 0;
    h.reply.malformed = len < 9 || n > len - 9;
    h.at = len >= 9 ? 9 : 5;
    h.len = h.reply.malformed ? 0 : n;
    return HeadRead::Ready;
}

// Fills the body of a large packet: the `avail` buffered bytes of it at `p` first, the rest straight from the
// stream; bytes after the body (none from a sound server) are read and dropped. False when the stream ended.
rt::Task<bool> read_direct(std::shared_ptr<SftpClient::State> st, Head& h, const std::uint8_t* p, std::size_t avail,
                           std::size_t len) {
    auto& body = h.reply.body;
    body.resize_and_overwrite(h.len, [](char*, std::size_t n) { return n; });  // filled below, no zeroing
    std::size_t have = std::min(avail - h.at, h.len);
    std::memcpy(body.data(), p + h.at, have);
    std::size_t skip = (len - h.at - h.len) - (avail - h.at - have);
    std::array<std::uint8_t, 4096> sink{};
    while (have < h.len || skip > 0) {
        auto to = have < h.len
                      ? std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()) + have, h.len - have)
                      : std::span<std::uint8_t>(sink.data(), std::min(skip, sink.size()));
        auto n = co_await st->stream->read_some(to);
        if (!n || *n == 0) {
            st->end(n ? std::string("the server closed the channel") : n.error());
            co_return false;
        }
        st->heard.store(stamp_now());
        if (have < h.len)
            have += *n;
        else
            skip -= *n;
    }
    co_return true;
}

rt::Task<void> reader_loop(std::shared_ptr<SftpClient::State> st) {
    PageBuffer buf(1u << 20);
    std::size_t begin = 0, end = 0;
    for (;;) {
        // Whole packets first.
        while (end - begin >= 4) {
            const std::size_t len = be32(buf.data() + begin);
            if (len < 1 || len > kMaxPacket) {
                st->end(std::string(kMalformed));
                co_return;
            }
            const std::uint8_t* p = buf.data() + begin + 4;
            const std::size_t avail = end - begin - 4;
            Head h;
            auto head = parse_head(p, avail, len, h);
            if (head == HeadRead::Bad) {
                st->end(std::string(kMalformed));
                co_return;
            }
            if (head == HeadRead::Short) break;
            if (avail >= len) {
                h.reply.body.assign(reinterpret_cast<const char*>(p + h.at), h.len);
                begin += 4 + len;
                st->deliver(h.id, std::move(h.reply));
                continue;
            }
            if (len < kDirectRead) break;
            auto filled = co_await read_direct(st, h, p, avail, len);
            if (!filled) co_return;
            begin = end = 0;
            st->deliver(h.id, std::move(h.reply));
        }
        // A packet that is not whole yet is smaller than kDirectRead: keep that much room after it.
        if (begin == end) {
            begin = end = 0;
        } else if (buf.size() - end < kDirectRead) {
            std::memmove(buf.data(), buf.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        auto n = co_await st->stream->read_some(std::span<std::uint8_t>(buf.data() + end, buf.size() - end));
        if (!n) {
            st->end(n.error());
            co_return;
        }
        if (*n == 0) {
            st->end("the server closed the channel");
            co_return;
        }
        st->heard.store(stamp_now());
        end += *n;
    }
}

// Whether the extensions after the version number include limits@openssh.com, version "1".
bool offers_limits(sftp::Reader& rd) {
    std::string name, data;
    while (rd.str(name) && rd.str(data))
        if (name == kLimitsExtension && data == "1") return true;
    return false;
}

// The server's stated limits; none when it answers with anything else.
rt::Task<std::optional<SftpClient::Limits>> query_limits(std::shared_ptr<SftpClient> c) {
    auto id = c->next_id();
    auto t = c->submit(id, sftp::Writer(sftp::kExtended).u32(id).str(kLimitsExtension).finish());
    auto r = co_await c->wait(t);
    if (!r || r->type != sftp::kExtendedReply) co_return std::nullopt;
    SftpClient::Limits l;
    sftp::Reader rd(r->body);
    if (!rd.u64(l.max_packet) || !rd.u64(l.max_read) || !rd.u64(l.max_write) || !rd.u64(l.max_open_handles))
        co_return std::nullopt;
    co_return l;
}

}  // namespace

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
    if (offers_limits(rd)) client->limits_ = co_await query_limits(client);
    co_return client;
}

SftpClient::~SftpClient() { st_->end("the session was closed"); }

void SftpClient::forget(std::uint32_t id) {
    std::lock_guard l(st_->m);
    st_->pending.erase(id);
}

std::chrono::steady_clock::time_point SftpClient::deadline(const Pending& p) const {
    return st_->deadline(p, options_.request_timeout);
}

bool SftpClient::withdraw(const Ticket& t) {
    std::lock_guard l(st_->m);
    st_->pending.erase(t->id);
    auto& tickets = st_->outgoing_tickets;
    auto it = std::find(tickets.begin(), tickets.end(), t);
    if (it == tickets.end()) return false;
    st_->outgoing.erase(st_->outgoing.begin() + (it - tickets.begin()));
    tickets.erase(it);
    return true;
}

namespace {
constexpr std::uint32_t kUnstatedRead = 128 * 1024, kUnstatedWrite = 32 * 1024;

std::uint32_t capped(std::uint32_t largest, std::uint64_t stated) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(largest, stated ? stated : largest));
}
}  // namespace

std::uint32_t SftpClient::read_size(std::uint32_t largest) const {
    return capped(largest, limits_ ? limits_->max_read : kUnstatedRead);
}

std::uint32_t SftpClient::write_size(std::uint32_t largest) const {
    return capped(largest, limits_ ? limits_->max_write : kUnstatedWrite);
}

bool SftpClient::alive() const {
    std::lock_guard l(st_->m);
    return !st_->dead;
}

LinkMeasure SftpClient::link() const {
    std::lock_guard l(st_->link_m);
    return st_->link;
}

void SftpClient::measured(const LinkMeasure& m) {
    if (m.rate <= 0) return;
    std::lock_guard l(st_->link_m);
    st_->link = m;
}

std::uint32_t SftpClient::next_id() {
    auto id = st_->next_id.fetch_add(1);
    if (id == kVersionSlot) id = st_->next_id.fetch_add(1);
    return id;
}

SftpClient::Ticket SftpClient::submit(std::uint32_t id, std::vector<std::uint8_t> packet) {
    auto t = std::make_shared<Pending>(rt::executor());
    t->id = id;
    std::optional<std::string> dead;
    {
        std::lock_guard l(st_->m);
        dead = st_->dead;
        if (!dead) {
            st_->pending[id] = t;
            st_->outgoing.push_back(std::move(packet));
            st_->outgoing_tickets.push_back(t);
        }
    }
    if (dead)
        t->channel.try_send(boost::system::error_code{}, io_error(*dead));
    else
        st_->wake.try_send(boost::system::error_code{});
    return t;
}

namespace {
rt::Task<Result<SftpClient::Reply>> wait_impl(std::shared_ptr<SftpClient> self, SftpClient::Ticket t);
}  // namespace

rt::Task<Result<SftpClient::Reply>> SftpClient::wait(Ticket t) { return wait_impl(shared_from_this(), std::move(t)); }

Status SftpClient::status_of(const Reply& r) {
    if (r.type != sftp::kStatus) return fail("Unexpected packet");
    sftp::Reader rd(r.body);
    std::uint32_t code = 0;
    if (!rd.u32(code)) return fail("Bad message: malformed STATUS reply");
    if (code == sftp::kOk) return {};
    std::string message;
    rd.str(message);  // version 3 servers may leave it out
    // OpenSSH's message is the status name again ("Permission denied"): the text says it once.
    auto name = sftp::status_name(code);
    if (message.empty() || message == name) return fail(std::string(name));
    return fail(fmt::format("{}: {}", name, message));
}

Status SftpClient::expect(const Reply& r, std::uint8_t type) {
    if (r.type == type) return {};
    if (r.type == sftp::kStatus) {
        auto s = status_of(r);
        if (!s) return s;
    }
    return fail("Unexpected packet");
}

bool SftpClient::is_eof(const Reply& r) {
    if (r.type != sftp::kStatus) return false;
    sftp::Reader rd(r.body);
    std::uint32_t code = 0;
    return rd.u32(code) && code == sftp::kEof;
}

SftpClient::Ticket SftpClient::send_read(const std::string& handle, std::uint64_t offset, std::uint32_t len) {
    auto id = next_id();
    return submit(id, sftp::Writer(sftp::kRead).u32(id).str(handle).u64(offset).u32(len).finish());
}

SftpClient::Ticket SftpClient::send_write(const std::string& handle, std::uint64_t offset, std::string_view data) {
    auto packet = write_packet(handle, data.size());
    packet.insert(packet.end(), data.begin(), data.end());
    return send_write_packet(std::move(packet), offset);
}

namespace {
void put_be(std::uint8_t* at, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) at[i] = static_cast<std::uint8_t>(v);
}
}  // namespace

std::vector<std::uint8_t> SftpClient::write_packet(const std::string& handle, std::size_t capacity) {
    // length, type, id, handle, offset, data length: all but the type and handle filled in when sent
    std::vector<std::uint8_t> p;
    p.reserve(write_header_size(handle) + capacity);
    p.resize(write_header_size(handle));
    p[4] = sftp::kWrite;
    put_be(p.data() + 9, handle.size(), 4);
    std::memcpy(p.data() + 13, handle.data(), handle.size());
    return p;
}

SftpClient::Ticket SftpClient::send_write_packet(std::vector<std::uint8_t> packet, std::uint64_t offset) {
    const std::size_t handle_len = be32(packet.data() + 9), at = 13 + handle_len;
    auto id = next_id();
    put_be(packet.data(), packet.size() - 4, 4);
    put_be(packet.data() + 5, id, 4);
    put_be(packet.data() + at, offset, 8);
    put_be(packet.data() + at + 8, packet.size() - at - 12, 4);
    return submit(id, std::move(packet));
}

namespace {

rt::Task<Result<SftpClient::Reply>> wait_impl(std::shared_ptr<SftpClient> self, SftpClient::Ticket t) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto deadline = self->deadline(*t);
        if (Clock::now() >= deadline) break;
        asio::steady_timer timer(ex, deadline);
        auto which = co_await rt::on_strand(t->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (which.index() == 0) {
            auto [ec, reply] = std::get<0>(std::move(which));
            if (ec) co_return io_error(ec.message());
            co_return std::move(reply);
        }
    }
    self->forget(t->id);
    co_return fail("Timeout");
}

}  // namespace

}  // namespace orv
