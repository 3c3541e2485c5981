// The requests of the SFTP client by name (realpath, stat, open, close, mkdir, remove, rmdir, rename, read,
// write, the directory listing), and the pipelined file reader and writer over them.
#include "services/sftp/sftp_client.hpp"

namespace orv {

namespace {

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

// DATA, or none for the end of the file. More bytes than were asked for would land on the file's next bytes.
Result<std::optional<std::string>> data_of(SftpClient::Reply& r, std::uint32_t asked) {
    if (SftpClient::is_eof(r)) return std::optional<std::string>{};
    if (auto ok = SftpClient::expect(r, sftp::kData); !ok) return fail(ok.error());
    if (r.malformed) return fail("Bad message: malformed DATA reply");
    if (r.body.size() > asked) return fail("Bad message: DATA reply longer than requested");
    return std::optional<std::string>(std::move(r.body));
}

rt::Task<Result<std::string>> realpath_impl(std::shared_ptr<SftpClient> self, std::string path);
rt::Task<Result<sftp::Attrs>> stat_impl(std::shared_ptr<SftpClient> self, std::string path);
rt::Task<Result<std::string>> open_impl(std::shared_ptr<SftpClient> self, std::string path, std::uint32_t flags);
rt::Task<Result<std::optional<std::string>>> read_impl(std::shared_ptr<SftpClient> self, std::string handle,
                                                       std::uint64_t offset, std::uint32_t len);
rt::Task<Status> write_impl(std::shared_ptr<SftpClient> self, std::string handle, std::uint64_t offset,
                            std::string data);
rt::Task<Result<std::vector<sftp::NameEntry>>> read_dir_impl(std::shared_ptr<SftpClient> self, std::string path);

}  // namespace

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

TransferWindow transfer_window(const SftpClient& client, std::uint32_t block, std::size_t window) {
    return TransferWindow(
        block, window, TransferWindow::kQueue, client.link(),
        std::chrono::duration_cast<TransferWindow::Clock::duration>(client.options().request_timeout));
}

SftpFileReader::Segment SftpFileReader::ask(std::uint64_t offset, std::uint32_t len) {
    auto ticket = client_->send_read(handle_, offset, len);
    return {offset, len, std::move(ticket), window_.sent(len)};
}

void SftpFileReader::fill() {
    while (!eof_) {
        auto len = window_.block();
        if (!window_.room(len)) break;
        in_flight_.push_back(ask(next_offset_, len));
        next_offset_ += len;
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
    const auto got = data && *data ? static_cast<std::uint32_t>((*data)->size()) : 0;
    window_.answered(seg.len, got, seg.mark);
    client_->measured(window_.measure());
    if (!data) co_return fail(data.error());
    if (!*data || (*data)->empty()) {
        // Every later request lies beyond the end too.
        eof_ = true;
        for (auto& later : in_flight_) window_.dropped(later.len);
        in_flight_.clear();
        co_return std::string();
    }
    auto n = static_cast<std::uint32_t>((*data)->size());
    if (n < seg.len) {
        // A short read before the end: ask again for the rest, ahead of everything else in flight.
        in_flight_.push_front(ask(seg.offset + n, seg.len - n));
    }
    co_return std::move(**data);
}

rt::Task<Status> SftpFileWriter::settle_oldest() {
    auto seg = std::move(in_flight_.front());
    in_flight_.pop_front();
    auto r = co_await client_->wait(seg.ticket);
    if (!r) co_return fail(r.error());
    window_.answered(seg.len, seg.mark);
    client_->measured(window_.measure());
    auto s = SftpClient::status_of(*r);
    if (!s) co_return s;
    confirmed_ += seg.len;
    co_return Status{};
}

rt::Task<Status> SftpFileWriter::write(std::string data) {
    std::string_view rest(data);
    while (!rest.empty()) {
        if (packet_.empty()) {
            capacity_ = window_.block();
            packet_ = SftpClient::write_packet(handle_, capacity_);
        }
        auto piece = rest.substr(0, capacity_ - gathered());
        packet_.insert(packet_.end(), piece.begin(), piece.end());
        rest.remove_prefix(piece.size());
        if (gathered() < capacity_) break;
        while (!window_.room(static_cast<std::uint32_t>(gathered()))) {
            auto settled = co_await settle_oldest();
            if (!settled) co_return settled;
        }
        send_rest();
    }
    co_return Status{};
}

void SftpFileWriter::send_rest() {
    auto len = static_cast<std::uint32_t>(gathered());
    if (len == 0) return;
    auto ticket = client_->send_write_packet(std::exchange(packet_, {}), next_offset_);
    in_flight_.push_back({len, std::move(ticket), window_.sent(len)});
    next_offset_ += len;
}

void SftpFileWriter::stop() {
    packet_.clear();
    for (auto& seg : in_flight_) {
        client_->withdraw(seg.ticket);
        window_.dropped(seg.len);
    }
    in_flight_.clear();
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
