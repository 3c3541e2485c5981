#include "services/sftp/sftp_service.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "filelog/log.hpp"
#include "services/files/local_files.hpp"
#include "services/ssh/ssh_connect.hpp"
#include "services/ssh/ssh_connection.hpp"

namespace orv {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::sftp_service";
// The connect of an own connection whose dial a disconnect of its id stopped.
constexpr const char* kConnectCancelled = "SFTP connection cancelled";

// Replaces `prefix` at the start of `text` by `replacement`; false when the text does not start with it.
bool swap_prefix(std::string& text, std::string_view prefix, std::string_view replacement) {
    if (!text.starts_with(prefix)) return false;
    text = std::string(replacement) + text.substr(prefix.size());
    return true;
}

class ChannelStream : public ByteStream {
public:
    ChannelStream(std::shared_ptr<SshChannel> ch, std::shared_ptr<SshConnection> keep)
        : channel_(std::move(ch)), keep_(std::move(keep)), strand_(boost::asio::make_strand(rt::executor())) {}
    ~ChannelStream() override { close(); }

    rt::Executor executor() override { return strand_; }

    rt::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        while (pending_.size() == taken_) {
            pending_.clear();
            taken_ = 0;
            if (ended_) co_return std::size_t{0};
            auto msg = co_await channel_->recv();
            if (!msg) {
                ended_ = true;
                co_return std::size_t{0};
            }
            if (auto* d = std::get_if<ChannelData>(&*msg))
                pending_ = std::move(d->bytes);
            else if (std::holds_alternative<ChannelEof>(*msg) || std::holds_alternative<ChannelClose>(*msg))
                ended_ = true;
        }
        auto n = std::min(buf.size(), pending_.size() - taken_);
        std::memcpy(buf.data(), pending_.data() + taken_, n);
        taken_ += n;
        co_return n;
    }

    rt::Task<Status> write_all(std::vector<std::vector<std::uint8_t>> parts) override {
        auto written = co_await channel_->write_parts(std::move(parts));
        co_return written;
    }

    void close() override {
        if (closed_.exchange(true)) return;
        rt::spawn(close_channel(channel_));
    }

private:
    static rt::Task<void> close_channel(std::shared_ptr<SshChannel> ch) { co_await ch->close(); }

    std::shared_ptr<SshChannel> channel_;
    std::shared_ptr<SshConnection> keep_;
    rt::Executor strand_;
    std::vector<std::uint8_t> pending_;
    std::size_t taken_ = 0;
    bool ended_ = false;
    std::atomic<bool> closed_{false};
};

}  // namespace

namespace sftp_service {

Result<std::string> home_dir() { return fs::home_dir(); }

std::string connect_error_text(const std::string& ssh_text, const SshConnectParams& p) {
    std::string t = ssh_text;
    const std::string where = p.host + ":" + std::to_string(p.port);
    if (swap_prefix(t, "SSH connect to " + where + " failed: ", "SFTP TCP/SSH connect failed: ")) return t;
    if (p.socks5_proxy && swap_prefix(t, "SSH handshake (via " + *p.socks5_proxy + ") to " + where + " failed: ",
                                      "SFTP SSH handshake (via " + *p.socks5_proxy + ") to " + where + " failed: "))
        return t;
    if (swap_prefix(t, "SOCKS5 dial via ", "SFTP SOCKS5 dial via ")) return t;
    if (swap_prefix(t, "Key auth failed: ", "SFTP key auth failed: ")) return t;
    if (swap_prefix(t, "Key auth error: ", "SFTP key auth error: ")) return t;
    if (swap_prefix(t, "Password auth failed: ", "SFTP password auth failed: ")) return t;
    if (swap_prefix(t, "Password auth error: ", "SFTP password auth error: ")) return t;
    if (swap_prefix(t, "Failed to parse private key: ", "SFTP failed to parse private key: ")) return t;
    if (swap_prefix(t, "Failed to read key file ", "SFTP failed to read key file ")) return t;
    if (t == "No authentication method provided") return "SFTP: no auth credentials available";
    return t;
}

rt::Task<void> disable_nagle(std::shared_ptr<SshConnection> connection) {
    auto set = [](ssh_session s) {
        int fd = ssh_get_fd(s);
        int one = 1;
        if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    };
    co_await connection->run_on_owner(std::move(set));
}

std::shared_ptr<ByteStream> channel_stream(std::shared_ptr<SshChannel> channel, std::shared_ptr<SshConnection> keep) {
    return std::make_shared<ChannelStream>(std::move(channel), std::move(keep));
}

}  // namespace sftp_service

rt::Task<Status> SftpService::connect_stream(std::string sftp_id, std::shared_ptr<ByteStream> stream,
                                             std::shared_ptr<SshConnection> own_connection,
                                             std::optional<rt::CancelToken> stop) {
    return connect_stream_impl(shared_from_this(), std::move(sftp_id), std::move(stream), std::move(own_connection),
                               std::move(stop));
}

rt::Task<Status> SftpService::connect_stream_impl(std::shared_ptr<SftpService> self, std::string sftp_id,
                                                  std::shared_ptr<ByteStream> stream,
                                                  std::shared_ptr<SshConnection> own_connection,
                                                  std::optional<rt::CancelToken> stop) {
    SftpClient::Options o;
    o.request_timeout = self->timings_.request_timeout;
    auto client = co_await SftpClient::start(stream, o);
    if (!client) {
        stream->close();
        co_return fail("SFTP session start failed: " + client.error());
    }
    // Named first: GCC 12 destroys a temporary built inside a co_await statement twice.
    SftpSessionEntry entry{*client, std::move(own_connection)};
    const bool filed = co_await insert_unless_stopped(self, sftp_id, std::move(entry), std::move(stop));
    if (!filed) co_return fail(kConnectCancelled);
    co_return Status{};
}

rt::Task<Status> SftpService::connect_multiplexed(std::string sftp_id, std::shared_ptr<SshChannel> channel) {
    return connect_multiplexed_impl(shared_from_this(), std::move(sftp_id), std::move(channel));
}

rt::Task<Status> SftpService::connect_multiplexed_impl(std::shared_ptr<SftpService> self, std::string sftp_id,
                                                       std::shared_ptr<SshChannel> channel) {
    auto steps = [](SftpService* self, std::string id, std::shared_ptr<SshChannel> ch) -> rt::Task<Status> {
        auto sub = co_await ch->request_subsystem("sftp");
        if (!sub) {
            co_await ch->close();
            co_return fail("SFTP subsystem request failed: " + sub.error());
        }
        auto stream = sftp_service::channel_stream(ch);
        auto started = co_await self->connect_stream(id, stream);
        if (!started) co_return started;
        log::at(log::Level::Info, kTarget, "[SFTP] [{}] connected (multiplexed over terminal connection)", id);
        co_return Status{};
    };
    auto done = co_await rt::with_timeout(self->timings_.connect_limit, steps(self.get(), sftp_id, channel));
    if (!done) {
        rt::spawn(channel->close());
        co_return fail("SFTP subsystem timed out");
    }
    co_return std::move(*done);
}

rt::Task<Status> SftpService::connect_with_host(std::string sftp_id, SshConnectParams params) {
    return connect_with_host_impl(shared_from_this(), std::move(sftp_id), std::move(params));
}

rt::Task<Status> SftpService::connect_with_host_impl(std::shared_ptr<SftpService> self, std::string sftp_id,
                                                     SshConnectParams params) {
    const auto& p = params;
    log::at(log::Level::Info, kTarget, "[SFTP] [{}] connecting host:{}:{} user:{} via:{}", sftp_id, p.host, p.port,
            p.username, p.socks5_proxy.value_or("direct"));
    if (!self->known_hosts_) co_return fail("Known-hosts service unavailable");
    auto ctx = ssh_service_v2::check_connect_preconditions(self->known_hosts_, p.host, p.port,
                                                           p.socks5_proxy.has_value(), p.host_key_identity);
    if (!ctx) co_return fail(ctx.error());
    // A disconnect of the id stops the attempt wherever it waits, the key's unlock included.
    rt::CancelToken stop;
    const auto dial = co_await track_dial(self, sftp_id, stop);
    auto done = co_await own_connection_steps(self, sftp_id, std::move(params), std::move(*ctx), stop);
    co_await untrack_dial(self, dial);
    co_return done;
}

rt::Task<Status> SftpService::own_connection_steps(std::shared_ptr<SftpService> self, std::string sftp_id,
                                                   SshConnectParams params, HostKeyCheckContext ctx,
                                                   rt::CancelToken stop) {
    const auto& p = params;
    // Before the time limit: a passphrase's derivation may take longer than the connection is given.
    SharedSshKey key;
    if (p.private_key_pem) {
        auto unlocked = co_await unlock_connect_key("", p, stop);
        if (stop.is_cancelled()) co_return fail(kConnectCancelled);
        if (!unlocked) co_return fail(sftp_service::connect_error_text(unlocked.error(), p));
        key = std::move(*unlocked);
    }
    auto steps = [](SftpService* self, std::string id, SshConnectParams p, HostKeyCheckContext ctx, SharedSshKey key,
                    rt::CancelToken stop) -> rt::Task<Status> {
        auto conn = co_await dial_and_authenticate("", p, std::move(ctx), ssh_client_config(std::nullopt),
                                                   std::move(key), stop);
        if (stop.is_cancelled()) co_return fail(kConnectCancelled);
        if (!conn) co_return fail(sftp_service::connect_error_text(conn.error(), p));
        co_await sftp_service::disable_nagle(*conn);
        auto channel = co_await (*conn)->open_session();
        if (!channel) co_return fail("SFTP session channel open failed: " + channel.error());
        auto sub = co_await (*channel)->request_subsystem("sftp");
        if (!sub) co_return fail("SFTP subsystem request failed: " + sub.error());
        auto stream = sftp_service::channel_stream(*channel, *conn);
        auto started = co_await self->connect_stream(id, stream, *conn, stop);
        if (!started) co_return started;
        log::at(log::Level::Info, kTarget, "[SFTP] [{}] connected", id);
        co_return Status{};
    };
    // The stop also ends the steps after the dial where they wait (the channel, the subsystem, the client's
    // start); what they opened closes with them.
    auto stopped = [](rt::CancelToken stop, rt::Task<Status> steps) -> rt::Task<Status> {
        auto done = co_await rt::until_cancelled(stop, std::move(steps));
        if (!done || stop.is_cancelled()) co_return fail(kConnectCancelled);
        co_return std::move(*done);
    };
    auto done = co_await rt::with_timeout(
        self->timings_.connect_limit,
        stopped(stop, steps(self.get(), sftp_id, params, std::move(ctx), std::move(key), stop)));
    if (stop.is_cancelled()) co_return fail(kConnectCancelled);
    if (!done) co_return fail("SFTP connection timed out");
    co_return std::move(*done);
}

rt::Task<std::uint64_t> SftpService::track_dial(std::shared_ptr<SftpService> self, std::string sftp_id,
                                                rt::CancelToken stop) {
    auto g = co_await self->table_m_.lock();
    const auto dial = ++self->next_dial_;
    self->dials_.emplace(dial, RunningDial{std::move(sftp_id), std::move(stop)});
    co_return dial;
}

rt::Task<void> SftpService::untrack_dial(std::shared_ptr<SftpService> self, std::uint64_t dial) {
    auto g = co_await self->table_m_.lock();
    self->dials_.erase(dial);
}

rt::Task<bool> SftpService::insert_unless_stopped(std::shared_ptr<SftpService> self, std::string sftp_id,
                                                  SftpSessionEntry entry, std::optional<rt::CancelToken> stop) {
    SftpSessionEntry old;
    {
        auto g = co_await self->table_m_.lock();
        if (stop && stop->is_cancelled()) co_return false;
        auto& slot = self->session_table_[sftp_id];
        old = std::exchange(slot, std::move(entry));
    }
    // The replaced entry is released outside the lock.
    co_return true;
}

rt::Task<Result<std::shared_ptr<SftpClient>>> SftpService::get_session(std::string sftp_id) {
    return get_session_impl(shared_from_this(), std::move(sftp_id));
}

rt::Task<Result<std::shared_ptr<SftpClient>>> SftpService::get_session_impl(std::shared_ptr<SftpService> self,
                                                                            std::string sftp_id) {
    auto g = co_await self->table_m_.lock();
    auto it = self->session_table_.find(sftp_id);
    if (it == self->session_table_.end()) co_return fail(fmt::format("SFTP session {} not found", sftp_id));
    co_return it->second.sftp_session;
}

rt::Task<bool> SftpService::has_session(std::string sftp_id) {
    return has_session_impl(shared_from_this(), std::move(sftp_id));
}

rt::Task<bool> SftpService::has_session_impl(std::shared_ptr<SftpService> self, std::string sftp_id) {
    auto g = co_await self->table_m_.lock();
    co_return self->session_table_.contains(sftp_id);
}

rt::Task<void> SftpService::insert(std::string sftp_id, SftpSessionEntry entry) {
    return insert_impl(shared_from_this(), std::move(sftp_id), std::move(entry));
}

rt::Task<void> SftpService::insert_impl(std::shared_ptr<SftpService> self, std::string sftp_id,
                                        SftpSessionEntry entry) {
    co_await insert_unless_stopped(std::move(self), std::move(sftp_id), std::move(entry), std::nullopt);
}

rt::Task<void> SftpService::disconnect(std::string sftp_id) {
    return disconnect_impl(shared_from_this(), std::move(sftp_id));
}

rt::Task<void> SftpService::disconnect_impl(std::shared_ptr<SftpService> self, std::string sftp_id) {
    std::optional<SftpSessionEntry> removed;
    {
        auto g = co_await self->table_m_.lock();
        auto it = self->session_table_.find(sftp_id);
        if (it != self->session_table_.end()) {
            removed = std::move(it->second);
            self->session_table_.erase(it);
        }
        for (const auto& [dial, running] : self->dials_)
            if (running.sftp_id == sftp_id) running.stop.cancel();
    }
    log::at(log::Level::Info, kTarget, "[SFTP] [{}] disconnected", sftp_id);
}

rt::Task<std::size_t> SftpService::disconnect_all() { return disconnect_all_impl(shared_from_this()); }

rt::Task<std::size_t> SftpService::disconnect_all_impl(std::shared_ptr<SftpService> self) {
    {
        auto g = co_await self->transfers_m_.lock();
        // A wait cut short by a time limit: neither table is ours to touch.
        if (!g) co_return 0;
        for (auto& [id, flag] : self->transfers_) flag->store(true);
    }
    std::map<std::string, SftpSessionEntry> removed;
    {
        auto g = co_await self->table_m_.lock();
        if (!g) co_return 0;
        for (const auto& [id, e] : self->session_table_)
            log::at(log::Level::Info, kTarget, "[SFTP] [{}] disconnected by disconnect_all", id);
        removed.swap(self->session_table_);
        for (const auto& [dial, running] : self->dials_) running.stop.cancel();
    }
    co_return removed.size();
}

}  // namespace orv
