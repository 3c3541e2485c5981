#include "services/proxy/name_lookup.hpp"

#include <ares.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "core/env_number.hpp"
#include "core/io_error.hpp"
#include "filelog/log.hpp"
#include "services/proxy/startup_gate.hpp"

namespace orv {

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "orvantix_terminal::services::proxy_server";
// Reads at most of one socket that is still readable after the resolver has taken its data.
constexpr int kDrainRounds = 64;

void init_resolver_library() {
    static std::once_flag once;
    std::call_once(once, [] { (void)ares_library_init(ARES_LIB_INIT_ALL); });
}

void add_endpoint(Endpoints& out, const sockaddr* addr, std::size_t len, std::uint16_t port) {
    if (addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) return;
    tcp::endpoint ep;
    if (len > ep.capacity()) return;
    std::memcpy(ep.data(), addr, len);
    ep.resize(len);
    ep.port(port);
    out.push_back(ep);
}

// The address `host` spells in any form the system's resolver reads without asking anyone (inet_aton's
// numbers, IPv6 with a zone); none for a name. Never blocks.
std::optional<Endpoints> literal(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    Endpoints out;
    for (auto* ai = found; ai != nullptr; ai = ai->ai_next) add_endpoint(out, ai->ai_addr, ai->ai_addrlen, port);
    ::freeaddrinfo(found);
    return out;
}

bool still_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// One socket of a resolver channel, watched by the reactor while the channel wants it.
struct WatchedSocket {
    explicit WatchedSocket(const rt::Executor& ex) : descriptor(ex) {}
    asio::posix::stream_descriptor descriptor;
    int fd = -1;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
    // The channel has let go of it (and closes it): nothing may touch it any more.
    bool gone = false;
};

// One name's lookup on a resolver channel of its own. Everything here runs on one strand: the channel is
// called from nowhere else.
class ChannelLookup : public std::enable_shared_from_this<ChannelLookup> {
public:
    explicit ChannelLookup(rt::Executor strand) : ex_(std::move(strand)), wake_(ex_) {}
    ~ChannelLookup() {
        // Tells of every socket still open (they are let go of) and ends what is pending.
        if (channel_ != nullptr) ares_destroy(channel_);
    }
    ChannelLookup(const ChannelLookup&) = delete;
    ChannelLookup& operator=(const ChannelLookup&) = delete;

    Status open(const std::string& servers) {
        init_resolver_library();
        ares_options options{};
        options.sock_state_cb = &ChannelLookup::on_socket;
        options.sock_state_cb_data = this;
        int rc = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB);
        if (rc != ARES_SUCCESS) {
            channel_ = nullptr;
            return fail(fmt::format("resolver: {}", ares_strerror(rc)));
        }
        if (servers.empty()) return {};
        if (rc = ares_set_servers_ports_csv(channel_, servers.c_str()); rc != ARES_SUCCESS)
            return fail(fmt::format("resolver servers '{}': {}", servers, ares_strerror(rc)));
        return {};
    }

    // Waits for the answer, the channel's retries and the deadline in turn; what is still pending at the end
    // (the deadline, or the caller's cancellation) is cancelled.
    rt::Task<Result<Endpoints>> run(std::string host, std::uint16_t port, Clock::time_point due,
                                    std::chrono::milliseconds deadline) {
        port_ = port;
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = ARES_AI_ADDRCONFIG;
        // An answer from /etc/hosts comes before this returns.
        ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &ChannelLookup::on_answer, this);
        while (!answer_) {
            const auto now = Clock::now();
            if (now >= due) {
                answer_ = fail(fmt::format("name lookup timed out after {:g}s", deadline.count() / 1000.0));
                break;
            }
            wake_.expires_at(std::min(due, next_timeout(now)));
            auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
            const auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) {
                answer_ = fail(std::string("name lookup cancelled"));
                break;
            }
            // The timer ran out (the channel's next retry); a socket's readiness cancels it after being handled.
            if (!ec) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        }
        ares_cancel(channel_);
        co_return std::move(*answer_);
    }

private:
    static void on_socket(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<ChannelLookup*>(data)->watch(fd, readable != 0, writable != 0);
    }

    static void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
        auto* self = static_cast<ChannelLookup*>(arg);
        Endpoints found;
        for (auto* n = result != nullptr ? result->nodes : nullptr; n != nullptr; n = n->ai_next)
            add_endpoint(found, n->ai_addr, static_cast<std::size_t>(n->ai_addrlen), self->port_);
        if (result != nullptr) ares_freeaddrinfo(result);
        if (self->answer_) return;
        if (status != ARES_SUCCESS)
            self->answer_ = fail(std::string(ares_strerror(status)));
        else if (found.empty())
            self->answer_ = fail(std::string(ares_strerror(ARES_ENODATA)));
        else
            self->answer_ = std::move(found);
    }

    void watch(int fd, bool readable, bool writable) {
        auto it = sockets_.find(fd);
        if (!readable && !writable) {
            if (it == sockets_.end()) return;
            auto w = it->second;
            sockets_.erase(it);
            w->gone = true;
            // The channel closes the socket next: the reactor lets go of it first, without closing it.
            (void)w->descriptor.release();
            return;
        }
        if (it == sockets_.end()) {
            auto w = std::make_shared<WatchedSocket>(ex_);
            boost::system::error_code ec;
            w->descriptor.assign(fd, ec);
            if (ec) {
                if (!answer_) answer_ = fail("name lookup: " + io_error_text(ec));
                return;
            }
            w->fd = fd;
            it = sockets_.emplace(fd, std::move(w)).first;
        }
        auto w = it->second;
        w->want_read = readable;
        w->want_write = writable;
        arm(w);
    }

    void arm(const std::shared_ptr<WatchedSocket>& w) {
        std::weak_ptr<ChannelLookup> weak = weak_from_this();
        using Wait = asio::posix::descriptor_base::wait_type;
        auto wait = [&](Wait type, bool& waiting) {
            waiting = true;
            w->descriptor.async_wait(type, [weak, w, &waiting, type](boost::system::error_code ec) {
                waiting = false;
                if (ec == asio::error::operation_aborted || w->gone) return;
                if (auto self = weak.lock()) self->ready(w, type == Wait::wait_read);
            });
        };
        if (w->want_read && !w->reading) wait(Wait::wait_read, w->reading);
        if (w->want_write && !w->writing) wait(Wait::wait_write, w->writing);
    }

    void ready(const std::shared_ptr<WatchedSocket>& w, bool readable) {
        ares_process_fd(channel_, readable ? w->fd : ARES_SOCKET_BAD, readable ? ARES_SOCKET_BAD : w->fd);
        // The reactor tells of new data only: what the channel left unread is taken now.
        for (int i = 0; readable && i < kDrainRounds && !w->gone && still_readable(w->fd); ++i)
            ares_process_fd(channel_, w->fd, ARES_SOCKET_BAD);
        if (!w->gone) arm(w);
        wake_.cancel();
    }

    Clock::time_point next_timeout(Clock::time_point now) const {
        timeval tv{};
        if (ares_timeout(channel_, nullptr, &tv) == nullptr) return Clock::time_point::max();
        return now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    }

    rt::Executor ex_;
    asio::steady_timer wake_;
    ares_channel channel_ = nullptr;
    std::map<int, std::shared_ptr<WatchedSocket>> sockets_;
    std::uint16_t port_ = 0;
    std::optional<Result<Endpoints>> answer_;
};

rt::Task<Result<Endpoints>> lookup_on_strand(std::string host, std::uint16_t port, std::string servers,
                                             Clock::time_point due, std::chrono::milliseconds deadline) {
    auto lookup = std::make_shared<ChannelLookup>(co_await asio::this_coro::executor);
    if (auto opened = lookup->open(servers); !opened) co_return fail(opened.error());
    co_return co_await lookup->run(std::move(host), port, due, deadline);
}

}  // namespace

LookupLimits lookup_limits_from_env() {
    LookupLimits l;
    if (const char* servers = std::getenv("ORVTERMINAL_TEST_PROXY_DNS_SERVERS"); servers && *servers)
        l.servers = servers;
    if (auto ms = positive_from_env("ORVTERMINAL_TEST_PROXY_LOOKUP_MS")) l.deadline = std::chrono::milliseconds(*ms);
    return l;
}

LookupPlace::LookupPlace(std::shared_ptr<NameLookups> owner, asio::ip::address source)
    : owner_(std::move(owner)), source_(std::move(source)) {}

LookupPlace::~LookupPlace() {
    if (owner_) owner_->give_back(source_);
}

LookupPlace::LookupPlace(LookupPlace&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), source_(std::move(other.source_)) {}

std::shared_ptr<NameLookups> NameLookups::create(LookupLimits limits) {
    return std::shared_ptr<NameLookups>(new NameLookups(std::move(limits)));
}

std::shared_ptr<NameLookups> NameLookups::process() {
    static const auto lookups = create(lookup_limits_from_env());
    return lookups;
}

rt::Task<Result<Endpoints>> NameLookups::resolve(std::string host, std::uint16_t port, asio::ip::address client) {
    if (auto numbers = literal(host, port)) co_return std::move(*numbers);
    auto place = take(client);
    if (!place) co_return fail(std::move(place.error()));
    const auto due = Clock::now() + limits_.deadline;
    co_return co_await rt::on_strand(rt::executor(),
                                     lookup_on_strand(std::move(host), port, limits_.servers, due, limits_.deadline));
}

Result<LookupPlace> NameLookups::take(const asio::ip::address& client) {
    const auto source = proxy_server::StartupGate::source_of(client);
    std::lock_guard l(m_);
    auto& mine = per_source_[source];
    std::string refused;
    const bool room = in_flight_ < limits_.max_in_flight ||
                      (mine == 0 && in_flight_ < limits_.max_in_flight + limits_.first_lookup_room);
    if (!room)
        refused = "too many name lookups in flight";
    else if (mine >= limits_.max_per_source)
        refused = fmt::format("too many name lookups in flight from {}", source.to_string());
    if (refused.empty()) {
        ++mine;
        ++in_flight_;
        return LookupPlace(shared_from_this(), source);
    }
    if (mine == 0) per_source_.erase(source);
    if (!full_logged_) log::at(log::Level::Warn, kTarget, "[VPN] proxy name lookup refused: {}", refused);
    full_logged_ = true;
    return fail(std::move(refused));
}

void NameLookups::give_back(const asio::ip::address& source) {
    std::lock_guard l(m_);
    // One warning for a run of refusals: the next is written once every lookup has ended.
    if (--in_flight_ == 0) full_logged_ = false;
    auto it = per_source_.find(source);
    if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
}

std::size_t NameLookups::in_flight() const {
    std::lock_guard l(m_);
    return in_flight_;
}

}  // namespace orv
