#include "services/sftp/sftp_client.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <fmt/format.h>

#include <array>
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

}  // namespace

struct SftpClient::Pending {
    explicit Pending(rt::Executor ex) : channel(ex, 1) {}
    std::uint32_t id = 0;
    ReplyChannel channel;
};

struct SftpClient::State {
    explicit State(std::shared_ptr<ByteStream> s) : stream(std::move(s)), wake(stream->executor(), 1) {}

    std::shared_ptr<ByteStream> stream;
    std::mutex m;
    std::map<std::uint32_t, Ticket> pending;
    std::vector<std::vector<std::uint8_t>> outgoing;
    std::optional<std::string> dead;  // why the stream ended
    WakeChannel wake;
    std::atomic<std::uint32_t> next_id{1};

    // Ends the session: every waiting request fails with the cause.
    void end(const std::string& cause) {
        std::map<std::uint32_t, Ticket> waiting;
        {
            std::lock_guard l(m);
            if (!dead) dead = cause;
            waiting.swap(pending);
            outgoing.clear();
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
            {
                std::lock_guard l(st->m);
                batch.swap(st->outgoing);
            }
            if (batch.empty()) break;
            // Packets queued together leave in one write, without being joined.
            auto written = co_await st->stream->write_all(std::move(batch));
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
        end += *n;
    }
}

Result<std::string> name_of_first(const SftpClient::Reply& r) {
    if (auto ok = SftpClient::expect(r, sftp::kName); !ok) return fail(ok.error());
    sftp::Reader rd(r.body);
    std::uint32_t count = 0;
    if (!rd.u32(count)) return fail("Bad message: malformed NAME reply");
    if (count == 0) return fail("no file");
    std::string name;
    if (!rd.str(name)) return fail("Bad message: malformed NAME reply");
    return name;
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
rt::Task<Result<std::string>> realpath_impl(std::shared_ptr<SftpClient> self, std::string path);
rt::Task<Result<sftp::Attrs>> stat_impl(std::shared_ptr<SftpClient> self, std::string path);
rt::Task<Result<std::string>> open_impl(std::shared_ptr<SftpClient> self, std::string path, std::uint32_t flags);
rt::Task<Result<std::optional<std::string>>> read_impl(std::shared_ptr<SftpClient> self, std::string handle,
                                                       std::uint64_t offset, std::uint32_t len);
rt::Task<Status> write_impl(std::shared_ptr<SftpClient> self, std::string handle, std::uint64_t offset,
                            std::string data);
rt::Task<Result<std::vector<sftp::NameEntry>>> read_dir_impl(std::shared_ptr<SftpClient> self, std::string path);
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
    return fail(fmt::format("{}: {}", sftp::status_name(code), message));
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

rt::Task<Result<std::string>> SftpClient::realpath(std::string path) {
    return realpath_impl(shared_from_this(), std::move(path));
}

rt::Task<Result<sftp::Attrs>> SftpClient::stat(std::string path) {
    return stat_impl(shared_from_this(), std::move(path));
}

rt::Task<Result<std::string>> SftpClient::open(std::string path, std::uint32_t flags) {
    return open_impl(shared_from_this(), std::move(path), std::move(flags));
}

namespace {

rt::Task<Status> simple(std::shared_ptr<SftpClient> c, std::uint8_t type, std::string a, std::optional<std::string> b,
                        bool empty_attrs) {
    auto id = c->next_id();
    sftp::Writer w(type);
    w.u32(id).str(a);
    if (b) w.str(*b);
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

// DATA, or none for the end of the file. More bytes than were asked for would land on the file's next bytes.
Result<std::optional<std::string>> data_of(SftpClient::Reply& r, std::uint32_t asked) {
    if (SftpClient::is_eof(r)) return std::optional<std::string>{};
    if (auto ok = SftpClient::expect(r, sftp::kData); !ok) return fail(ok.error());
    if (r.malformed) return fail("Bad message: malformed DATA reply");
    if (r.body.size() > asked) return fail("Bad message: DATA reply longer than requested");
    return std::optional<std::string>(std::move(r.body));
}

}  // namespace

rt::Task<Result<std::optional<std::string>>> SftpClient::read(std::string handle, std::uint64_t offset,
                                                              std::uint32_t len) {
    return read_impl(shared_from_this(), std::move(handle), std::move(offset), std::move(len));
}

rt::Task<Status> SftpClient::write(std::string handle, std::uint64_t offset, std::string data) {
    return write_impl(shared_from_this(), std::move(handle), std::move(offset), std::move(data));
}

rt::Task<Result<std::vector<sftp::NameEntry>>> SftpClient::read_dir(std::string path) {
    return read_dir_impl(shared_from_this(), std::move(path));
}

namespace {

rt::Task<Result<SftpClient::Reply>> wait_impl(std::shared_ptr<SftpClient> self, SftpClient::Ticket t) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, self->options().request_timeout);
    auto which = co_await rt::on_strand(t->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 0) {
        auto [ec, reply] = std::get<0>(std::move(which));
        if (ec) co_return io_error(ec.message());
        co_return std::move(reply);
    }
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
    if (auto ok = SftpClient::expect(*r, sftp::kAttrs); !ok) co_return fail(ok.error());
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
    if (auto ok = SftpClient::expect(*r, sftp::kHandle); !ok) co_return fail(ok.error());
    std::string handle;
    sftp::Reader rd(r->body);
    if (!rd.str(handle)) co_return fail("Bad message: malformed HANDLE reply");
    co_return handle;
}

rt::Task<Result<std::optional<std::string>>> read_impl(std::shared_ptr<SftpClient> self, std::string handle,
                                                       std::uint64_t offset, std::uint32_t len) {
    auto t = self->send_read(handle, offset, len);
    auto r = co_await self->wait(t);
    if (!r) co_return fail(r.error());
    co_return data_of(*r, len);
}

rt::Task<Status> write_impl(std::shared_ptr<SftpClient> self, std::string handle, std::uint64_t offset,
                            std::string data) {
    auto t = self->send_write(handle, offset, data);
    auto r = co_await self->wait(t);
    if (!r) co_return fail(r.error());
    co_return SftpClient::status_of(*r);
}

rt::Task<Result<std::vector<sftp::NameEntry>>> read_dir_impl(std::shared_ptr<SftpClient> self, std::string path) {
    auto id = self->next_id();
    auto t = self->submit(id, sftp::Writer(sftp::kOpendir).u32(id).str(path).finish());
    auto r = co_await self->wait(t);
    if (!r) co_return fail(r.error());
    if (auto ok = SftpClient::expect(*r, sftp::kHandle); !ok) co_return fail(ok.error());
    std::string handle;
    sftp::Reader hr(r->body);
    if (!hr.str(handle)) co_return fail("Bad message: malformed HANDLE reply");
    std::vector<sftp::NameEntry> out;
    std::optional<std::string> error;
    for (;;) {
        auto rid = self->next_id();
        auto rt = self->submit(rid, sftp::Writer(sftp::kReaddir).u32(rid).str(handle).finish());
        auto batch = co_await self->wait(rt);
        if (!batch) {
            error = batch.error();
            break;
        }
        if (SftpClient::is_eof(*batch)) break;
        if (auto ok = SftpClient::expect(*batch, sftp::kName); !ok) {
            error = ok.error();
            break;
        }
        sftp::Reader rd(batch->body);
        std::uint32_t count = 0;
        bool ok = rd.u32(count);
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

void SftpFileReader::fill() {
    while (!eof_ && in_flight_.size() < window_) {
        in_flight_.push_back({next_offset_, block_, client_->send_read(handle_, next_offset_, block_)});
        next_offset_ += block_;
    }
}

rt::Task<Result<std::string>> SftpFileReader::next() {
    fill();
    if (in_flight_.empty()) co_return std::string();
    auto seg = std::move(in_flight_.front());
    in_flight_.pop_front();
    auto r = co_await client_->wait(seg.ticket);
    if (!r) co_return fail(r.error());
    auto data = data_of(*r, seg.len);
    if (!data) co_return fail(data.error());
    if (!*data || (*data)->empty()) {
        // Every later request lies beyond the end too.
        eof_ = true;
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

rt::Task<Status> SftpFileWriter::write(std::string data) {
    std::string_view rest(data);
    while (!rest.empty()) {
        if (packet_.empty()) packet_ = SftpClient::write_packet(handle_, block_);
        auto piece = rest.substr(0, block_ - gathered());
        packet_.insert(packet_.end(), piece.begin(), piece.end());
        rest.remove_prefix(piece.size());
        if (gathered() < block_) break;
        if (in_flight_.size() >= window_) {
            auto settled = co_await settle_oldest();
            if (!settled) co_return settled;
        }
        send_rest();
    }
    co_return Status{};
}

void SftpFileWriter::send_rest() {
    auto len = gathered();
    if (len == 0) return;
    in_flight_.push_back(
        {static_cast<std::uint32_t>(len), client_->send_write_packet(std::exchange(packet_, {}), next_offset_)});
    next_offset_ += len;
}

rt::Task<Status> SftpFileWriter::drain() {
    send_rest();
    while (!in_flight_.empty()) {
        auto settled = co_await settle_oldest();
        if (!settled) co_return settled;
    }
    co_return Status{};
}

}  // namespace orv
