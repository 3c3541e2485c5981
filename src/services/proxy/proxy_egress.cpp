#include "services/proxy/proxy_egress.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "core/text.hpp"
#include "filelog/log.hpp"
#include "services/known_hosts/known_hosts_check.hpp"
#include "services/ssh/socks5_client.hpp"
#include "services/ssh/ssh_connect.hpp"

namespace orv {

namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "orvantix_terminal::services::proxy_egress";
constexpr std::string_view kMarker = "HOST_KEY_CHANGED:";

template <typename... Args>
void egress_log(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, f, std::forward<Args>(args)...);
}

std::string lib_error(ssh_session s) {
    const char* e = ssh_get_error(s);
    return e && *e ? e : "SSH error";
}

std::optional<std::uint64_t> positive_env(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::uint64_t v = 0;
    const char* end = text + std::char_traits<char>::length(text);
    auto [ptr, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || ptr != end || v == 0) return std::nullopt;
    return v;
}

// The one authentication method of the parameters, on the owner thread.
Status authenticate(ssh_session s, const SshConnectParams& p, const SharedSshKey& key) {
    if (p.private_key_pem) {
        if (!key) return fail("VPN egress failed to parse private key: no key");
        int rc = ssh_userauth_publickey(s, nullptr, key.get());
        if (rc == SSH_AUTH_SUCCESS) return {};
        if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return fail("VPN egress key auth failed");
        return fail("VPN egress key auth error: " + lib_error(s));
    }
    if (p.password) {
        int rc = ssh_userauth_password(s, nullptr, p.password->c_str());
        if (rc == SSH_AUTH_SUCCESS) return {};
        if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return fail("VPN egress password auth failed");
        return fail("VPN egress password auth error: " + lib_error(s));
    }
    return fail("VPN egress: no auth credentials available");
}

// The preconditions: the mesh daemon's own endpoint bypasses the account and the host-key store; every other
// dial needs both. None: no host-key check.
Result<std::optional<HostKeyCheckContext>> preconditions(const SshConnectParams& p,
                                                         const std::shared_ptr<KnownHostsService>& kh) {
    const bool mesh = p.socks5_proxy && (p.via_mesh_daemon || *p.socks5_proxy == kMeshSocksEndpoint);
    if (mesh) {
        if (p.host_key_identity) {
            auto refused = ssh_service_v2::check_connect_preconditions(kh, p.host, p.port, true, p.host_key_identity);
            return fail(refused ? std::string("Cloud VM host-key verification cannot use the mesh bypass")
                                : refused.error());
        }
        return std::optional<HostKeyCheckContext>{};
    }
    auto ctx = ssh_service_v2::check_connect_preconditions(kh, p.host, p.port, false, p.host_key_identity);
    if (!ctx) return fail(ctx.error());
    return std::optional<HostKeyCheckContext>(std::move(*ctx));
}

SshClientConfig egress_client_config(const EgressTimings& t) {
    SshClientConfig c;
    c.keepalive_interval = static_cast<std::uint32_t>(std::max<std::int64_t>(1, t.keepalive_period.count() / 1000));
    c.keepalive_period = t.keepalive_period;
    c.keepalive_max = t.keepalive_max;
    c.channel_buffer = 100;
    return c;
}

// libssh gives up on a silent server after its own limit (10 s unless set): past the dial limit, so that the
// dial's deadline and its text decide.
long library_wait_limit(const EgressTimings& t) {
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(t.dial_limit).count()) + 5;
}

void cut(const EgressLinkPtr& link) {
    if (link && link->control) link->control->shutdown();
}

// The exit's TCP connection from a socket bound to the physical uplink, after a fresh capture of it. The host
// must already be pinned to an IPv4 address: names are never resolved here.
rt::Task<Result<asio::ip::tcp::socket>> tun_bound_dial(UplinkHolderPtr uplink, std::string host, std::uint16_t port) {
    auto captured = co_await vpn_direct::capture_physical_network(uplink);
    if (!captured) co_return fail("physical interface unavailable, not dialing: " + captured.error());
    boost::system::error_code ec;
    auto pinned = asio::ip::make_address_v4(std::string(text::trim(host)), ec);
    if (ec)
        co_return fail(fmt::format("TUN egress pin '{}' is not an IPv4 literal (the bound dial is IPv4-only)", host));
    log::at(log::Level::Info, "orvantix_terminal::services::vpn_direct",
            "[VPN] egress bound dial if:{} local:{} target:{}:{}", captured->name, captured->local_ipv4.to_string(),
            pinned.to_string(), port);
    co_return co_await vpn_direct::connect_bound_tcp(std::move(uplink), pinned, port);
}

// Takes the installed link out; cuts it after the lock is released.
rt::Task<void> take_and_cut(SshEgress& egress) {
    EgressLinkPtr taken;
    {
        auto guard = co_await egress.link_lock().lock();
        taken = std::exchange(egress.link(), nullptr);
    }
    cut(taken);
}

}  // namespace

EgressTimings egress_timings_from_env() {
    EgressTimings t;
    if (auto ms = positive_env("ORVTERMINAL_TEST_EGRESS_BACKOFF_MS")) {
        t.backoff_base = std::chrono::milliseconds(*ms);
        t.backoff_cap = std::chrono::milliseconds(*ms * 30);
    }
    if (auto ms = positive_env("ORVTERMINAL_TEST_EGRESS_PROBE_MS")) t.probe_tick = std::chrono::milliseconds(*ms);
    if (auto ms = positive_env("ORVTERMINAL_TEST_EGRESS_KEEPALIVE_MS"))
        t.keepalive_period = std::chrono::milliseconds(*ms);
    if (auto ms = positive_env("ORVTERMINAL_TEST_EGRESS_DEBOUNCE_MS"))
        t.resume_debounce = std::chrono::milliseconds(*ms);
    if (const char* bus = std::getenv("ORVTERMINAL_TEST_RESUME_BUS"); bus && *bus) t.resume_bus_address = bus;
    return t;
}

Result<std::unique_ptr<EgressSocketControl>> EgressSocketControl::duplicate(int fd) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return fail(os_error_text(errno));
    return std::unique_ptr<EgressSocketControl>(new EgressSocketControl(dup));
}

EgressSocketControl::~EgressSocketControl() {
    shutdown();
    ::close(fd_);
}

void EgressSocketControl::shutdown() const { (void)::shutdown(fd_, SHUT_RDWR); }

json::Ordered EgressState::to_ordered() const {
    switch (kind) {
        case Kind::Direct:
            return json::Ordered{{"kind", "direct"}};
        case Kind::Connected:
            return json::Ordered{{"kind", "connected"}};
        case Kind::Reconnecting:
            return json::Ordered{{"kind", "reconnecting"}, {"attempt", attempt}};
        case Kind::Failed:
            return json::Ordered{{"kind", "failed"}, {"error", error}};
        case Kind::HostKeyChanged:
            break;
    }
    return json::Ordered{{"kind", "hostKeyChanged"}, {"change", json::Ordered::parse(change.dump())}};
}

SshEgress::SshEgress(SshConnectParams params, std::shared_ptr<KnownHostsService> known_hosts, EgressLinkPtr first,
                     rt::CancelToken cancel, EgressTimings timings, UplinkHolderPtr uplink)
    : params_(std::move(params)),
      known_hosts_(std::move(known_hosts)),
      timings_(std::move(timings)),
      uplink_(std::move(uplink)),
      cancel_(std::move(cancel)),
      link_(std::move(first)) {
    if (link_) dial_key_ = link_->key;
}

SshEgress::~SshEgress() { cut(link_); }

void SshEgress::publish(EgressState s) {
    std::lock_guard l(published_m_);
    if (state_.get() == s) return;
    published_.push_back(s);
    if (published_.size() > kKeptStates) published_.pop_front();
    ++published_end_;
    // Under the same lock, so that the current value is always the last one kept.
    state_.set(std::move(s));
}

std::vector<EgressState> SshEgress::published_since(std::uint64_t& cursor) {
    std::lock_guard l(published_m_);
    const std::uint64_t oldest = published_end_ - published_.size();
    if (cursor < oldest) cursor = oldest;
    std::vector<EgressState> out(published_.begin() + static_cast<std::ptrdiff_t>(cursor - oldest), published_.end());
    cursor = published_end_;
    return out;
}

std::uint64_t SshEgress::published_end() {
    std::lock_guard l(published_m_);
    return published_end_;
}

namespace proxy_egress {

Result<std::string> read_key_text(const std::string& private_key_pem) {
    if (is_inline_private_key(private_key_pem)) return private_key_pem;
    auto path = expand_key_path(private_key_pem);
    if (!path) return fail(path.error());
    auto read = orv::read_key_file(*path);
    if (!read) {
        constexpr std::string_view kPrefix = "Failed to read key file ";
        auto e = read.error();
        if (e.starts_with(kPrefix)) e = "VPN egress failed to read key file " + e.substr(kPrefix.size());
        return fail(e);
    }
    return read;
}

Result<SshKeyPtr> decode_key_text(const std::string& text, const std::optional<std::string>& passphrase) {
    auto key = decode_private_key(text, passphrase);
    if (!key) return fail("VPN egress failed to parse private key: " + key.error());
    return key;
}

Result<SshKeyPtr> read_key_file(const std::string& private_key_pem, const std::optional<std::string>& passphrase) {
    auto text = read_key_text(private_key_pem);
    if (!text) return fail(text.error());
    auto key = decode_key_text(*text, passphrase);
    OPENSSL_cleanse(text->data(), text->size());
    return key;
}

namespace {
// Read on the blocking pool; a plain key decodes there at once, and only a passphrase's costly derivation
// waits its turn on the derivation pool, by the rule the tabs' keys follow.
rt::Task<Result<SharedSshKey>> unlock_key(const SshConnectParams& params) {
    KeySource source;
    source.derives = params.passphrase && !params.passphrase->empty();
    source.read = [value = *params.private_key_pem] { return read_key_text(value); };
    source.decode = [passphrase = params.passphrase](const std::string& text) {
        return decode_key_text(text, passphrase);
    };
    co_return co_await unlock_key_off_thread(std::move(source));
}
}  // namespace

rt::Task<Result<EgressLinkPtr>> dial_egress_ssh(SshConnectParams params, std::shared_ptr<KnownHostsService> known_hosts,
                                                EgressTimings timings, UplinkHolderPtr uplink, SharedSshKey key) {
    const auto config = egress_client_config(timings);
    const std::string via = params.socks5_proxy.value_or(uplink ? "tun-bound" : "direct");
    egress_log(log::Level::Info, "[VPN] egress dial host:{}:{} user:{} via:{}", params.host, params.port,
               params.username, via);
    Result<asio::ip::tcp::socket> sock = fail("");
    if (params.socks5_proxy) {
        sock = co_await socks5::connect(*params.socks5_proxy, params.host, params.port);
        if (!sock)
            co_return fail(fmt::format("VPN egress SOCKS5 dial via {} to {}:{} failed: {}", *params.socks5_proxy,
                                       params.host, params.port, sock.error()));
    } else {
        if (uplink)
            sock = co_await tun_bound_dial(std::move(uplink), params.host, params.port);
        else
            sock = co_await dial_tcp(params.host, params.port);
        if (!sock)
            co_return fail(
                fmt::format("VPN egress connect to {}:{} failed: {}", params.host, params.port, sock.error()));
    }
    auto control = EgressSocketControl::duplicate(sock->native_handle());
    if (!control) co_return fail("VPN egress socket control failed: " + control.error());
    auto ctx = preconditions(params, known_hosts);
    if (!ctx) co_return fail(ctx.error());
    const int fd = sock->release();
    auto handshake_done = std::make_shared<bool>(false);
    const long wait_limit = library_wait_limit(timings);
    SshEstablish establish = [params, ctx = std::move(*ctx), handshake_done, wait_limit, key](ssh_session s) {
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &wait_limit);
        if (auto st = ssh_handshake(s, params, ctx ? &*ctx : nullptr); !st) return st;
        *handshake_done = true;
        return authenticate(s, params, key);
    };
    auto conn = co_await start_ssh_connection(fd, config, std::move(establish));
    if (!conn) {
        if (*handshake_done) co_return fail(conn.error());
        co_return fail(
            fmt::format("VPN egress SSH handshake to {}:{} failed: {}", params.host, params.port, conn.error()));
    }
    auto link = std::make_shared<EgressLink>();
    link->client = std::move(*conn);
    link->control = std::move(*control);
    link->key = std::move(key);
    co_return link;
}

rt::Task<Result<EgressLinkPtr>> connect_with_timeout(SshConnectParams params,
                                                     std::shared_ptr<KnownHostsService> known_hosts,
                                                     EgressTimings timings, UplinkHolderPtr uplink, SharedSshKey key) {
    const auto limit = timings.dial_limit;
    const auto host = params.host;
    const auto port = params.port;
    // Outside the limit, which is the connection's: a passphrase's derivation may take longer.
    if (params.private_key_pem && !key) {
        auto unlocked = co_await unlock_key(params);
        if (!unlocked) co_return fail(unlocked.error());
        key = std::move(*unlocked);
    }
    auto done = co_await rt::with_timeout(
        limit, dial_egress_ssh(std::move(params), std::move(known_hosts), timings, std::move(uplink), std::move(key)));
    if (done) co_return std::move(*done);
    co_return fail(fmt::format("VPN egress connection to {}:{} timed out after {}s", host, port,
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

EgressState current_egress_state(SshEgress& egress) { return egress.state().get(); }

rt::Task<void> request_recovery(std::shared_ptr<SshEgress> egress, std::string reason, EgressLinkPtr expected) {
    EgressLinkPtr taken;
    {
        auto guard = co_await egress->link_lock().lock();
        if (egress->cancel().is_cancelled()) co_return;
        if (egress->state().get().kind == EgressState::Kind::HostKeyChanged) co_return;
        if (expected && egress->link() != expected) co_return;
        egress->generation() += 1;
        egress->publish(EgressState::reconnecting(0));
        taken = std::exchange(egress->link(), nullptr);
    }
    cut(taken);
    taken.reset();
    egress_log(log::Level::Warn, "[VPN] egress recovery requested host:{} reason:{}", egress->params().host, reason);
    auto& notify = egress->recovery_notify();
    notify.set(notify.get() + 1);
}

rt::Task<void> request_resume_recovery(std::shared_ptr<SshEgress> egress, std::string reason) {
    {
        auto guard = co_await egress->resume_lock().lock();
        const auto now = std::chrono::system_clock::now();
        auto& last = egress->last_resume_recovery();
        if (last && now >= *last && now - *last < egress->timings().resume_debounce) co_return;
        last = now;
    }
    co_await request_recovery(egress, std::move(reason));
}

rt::Task<void> recovery_reason(std::shared_ptr<SshEgress> egress, std::chrono::nanoseconds gap, bool physical_change) {
    if (gap > egress->timings().resume_gap) {
        co_await request_resume_recovery(egress, "resume_gap");
        co_return;
    }
    if (physical_change) {
        co_await request_recovery(egress, "physical_network_changed");
        co_return;
    }
    EgressLinkPtr link;
    {
        auto guard = co_await egress->link_lock().lock();
        link = egress->link();
    }
    if (link && link->client->is_closed()) co_await request_recovery(egress, "transport_closed", link);
}

std::chrono::milliseconds backoff(const EgressTimings& t, std::uint32_t attempt) {
    if (attempt >= 63) return t.backoff_cap;
    const auto factor = std::uint64_t(1) << attempt;
    const auto base = static_cast<std::uint64_t>(t.backoff_base.count());
    const auto cap = static_cast<std::uint64_t>(t.backoff_cap.count());
    if (base != 0 && factor > cap / base) return t.backoff_cap;
    const auto wait = base * factor;
    return wait < cap ? std::chrono::milliseconds(wait) : t.backoff_cap;
}

std::optional<json::Value> parse_host_key_change(const std::string& error) {
    auto at = error.find(kMarker);
    if (at == std::string::npos) return std::nullopt;
    auto change = HostKeyChange::parse(std::string_view(error).substr(at + kMarker.size()));
    if (!change) return std::nullopt;
    auto value = json::parse_strict(change->to_json());
    if (!value) return std::nullopt;
    return std::move(*value);
}

namespace {

enum class Woken { Cancel, Notify, Other };

// Waits for the cancellation, a recovery wake-up (taking it) or `other`, preferring them in that order.
template <typename T>
rt::Task<std::pair<Woken, std::optional<T>>> wait_for(SshEgress& e, std::uint64_t& seen, rt::Task<T> other) {
    auto& notify = e.recovery_notify();
    auto which = co_await rt::on_strand(e.cancel().cancelled() || notify.changed(seen) || std::move(other));
    if (e.cancel().is_cancelled()) co_return std::pair{Woken::Cancel, std::optional<T>{}};
    if (which.index() == 1 || notify.version() != seen) {
        seen = notify.version();
        co_return std::pair{Woken::Notify, std::optional<T>{}};
    }
    if (which.index() == 0) co_return std::pair{Woken::Cancel, std::optional<T>{}};
    co_return std::pair{Woken::Other, std::optional<T>(std::move(std::get<2>(which)))};
}

rt::Task<bool> sleep_true(std::chrono::milliseconds d) {
    co_await rt::sleep(d);
    co_return true;
}

rt::Task<bool> forever() {
    co_await rt::sleep(std::chrono::hours(24 * 365));
    co_return true;
}

rt::Task<bool> has_link(SshEgress& e) {
    auto guard = co_await e.link_lock().lock();
    co_return e.link() != nullptr;
}

// What the supervisor does with one finished dial; false: the supervisor stops.
rt::Task<bool> install_or_fail(SshEgress& e, Result<EgressLinkPtr> dialled, std::uint64_t generation,
                               std::uint32_t& attempt) {
    auto guard = co_await e.link_lock().lock();
    if (e.cancel().is_cancelled() || e.generation().load() != generation) {
        attempt = 0;
        guard = {};
        if (dialled) cut(*dialled);
        co_return true;
    }
    const auto& host = e.params().host;
    if (dialled) {
        e.remember_key((*dialled)->key);
        e.link() = std::move(*dialled);
        e.publish(EgressState::connected());
        egress_log(log::Level::Info, "[VPN] egress reconnected host:{}", host);
        co_return true;
    }
    if (auto change = parse_host_key_change(dialled.error())) {
        e.publish(EgressState::host_key_changed(std::move(*change)));
        co_return false;
    }
    egress_log(log::Level::Warn, "[VPN] egress reconnect attempt:{} host:{} failed:{}", attempt, host, dialled.error());
    e.publish(EgressState::failed(dialled.error()));
    if (attempt != UINT32_MAX) attempt += 1;
    co_return true;
}

}  // namespace

rt::Task<void> egress_supervisor(std::shared_ptr<SshEgress> egress) {
    auto& e = *egress;
    std::uint32_t attempt = 0;
    std::uint64_t seen = e.recovery_notify().version();
    for (;;) {
        if (e.cancel().is_cancelled()) break;
        if (co_await has_link(e)) {
            auto [woken, _] = co_await wait_for(e, seen, forever());
            if (woken == Woken::Cancel) break;
            attempt = 0;
            continue;
        }
        e.publish(EgressState::reconnecting(attempt));
        auto [slept, _] = co_await wait_for(e, seen, sleep_true(backoff(e.timings(), attempt)));
        if (slept == Woken::Cancel) break;
        if (slept == Woken::Notify) {
            attempt = 0;
            continue;
        }
        const auto generation = e.generation().load();
        auto [dial_end, dialled] = co_await wait_for(
            e, seen, connect_with_timeout(e.params(), e.known_hosts(), e.timings(), e.uplink(), e.dial_key()));
        if (dial_end == Woken::Cancel) break;
        if (dial_end == Woken::Notify) {
            attempt = 0;
            continue;
        }
        if (!co_await install_or_fail(e, std::move(*dialled), generation, attempt)) break;
    }
    co_await take_and_cut(e);
    egress_log(log::Level::Info, "[VPN] egress supervisor stopped host:{}", e.params().host);
}

rt::Task<void> uplink_probe(std::shared_ptr<SshEgress> egress) {
    auto last = std::chrono::system_clock::now();
    const auto& holder = egress->uplink();
    std::optional<PhysicalUplink> last_uplink;
    if (holder) last_uplink = vpn_direct::current_uplink(*holder);
    bool failure_logged = false;
    for (;;) {
        auto which = co_await rt::on_strand(egress->cancel().cancelled() || rt::sleep(egress->timings().probe_tick));
        if (which.index() == 0 || egress->cancel().is_cancelled()) co_return;
        const auto now = std::chrono::system_clock::now();
        const auto gap = now > last ? std::chrono::nanoseconds(now - last) : std::chrono::nanoseconds(0);
        last = now;
        co_await recovery_reason(egress, gap, false);
        if (!holder) continue;
        auto captured =
            co_await rt::on_strand(egress->cancel().cancelled() || vpn_direct::capture_physical_network(holder));
        if (captured.index() == 0 || egress->cancel().is_cancelled()) co_return;
        auto& fresh = std::get<1>(captured);
        if (!fresh) {
            if (!failure_logged)
                egress_log(log::Level::Warn, "[VPN] physical uplink probe failed, retaining live egress error:{}",
                           fresh.error());
            failure_logged = true;
            continue;
        }
        failure_logged = false;
        if (last_uplink && *last_uplink == *fresh) continue;
        last_uplink = std::move(*fresh);
        co_await recovery_reason(egress, std::chrono::nanoseconds(0), true);
    }
}

}  // namespace proxy_egress
}  // namespace orv
