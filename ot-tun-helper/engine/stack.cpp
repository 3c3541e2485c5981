#include "engine/stack.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
}

#include "engine/dns.hpp"
#include "engine/packet.hpp"
#include "engine/socks.hpp"
#include "log.hpp"

namespace ottun::engine {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// lwIP's side of every flow: the kernel's flow (src:sport -> dst:dport) is rewritten to
// kPeer:<flow port> -> kStackAddress:kListenPort, which the stock lwIP accepts on its one listener.
constexpr Ipv4 kStackAddress{0x0A000001};  // 10.0.0.1
constexpr Ipv4 kPeer{0x0A000002};          // 10.0.0.2
constexpr std::uint16_t kListenPort = 7;
constexpr std::uint16_t kFirstFlowPort = 1024;
constexpr auto kClosedFlowKeep = std::chrono::seconds(150);
constexpr auto kPendingFlowKeep = std::chrono::seconds(60);
constexpr auto kDnsLimit = std::chrono::seconds(5);
constexpr std::uint16_t kKernelMss = 32000;
constexpr int kReadBurst = 64;

struct FlowKey {
    Ipv4 src;
    std::uint16_t sport = 0;
    Ipv4 dst;
    std::uint16_t dport = 0;
    auto operator<=>(const FlowKey&) const = default;
};

struct Flow {
    FlowKey key;
    enum class State { Pending, Open, Closed } state = State::Pending;
    Clock::time_point last_seen = Clock::now();
};

ip4_addr_t lwip_v4(Ipv4 ip) {
    ip4_addr_t a;
    a.addr = htonl(ip.value);
    return a;
}

}  // namespace

struct Session;

struct Stack::Impl {
    asio::io_context& ioc;
    asio::posix::stream_descriptor tun;
    int tun_fd;
    EngineSettings settings;
    asio::steady_timer tick;
    asio::steady_timer sweep;
    netif nif{};
    tcp_pcb* listener = nullptr;
    std::array<std::uint8_t, 65536> in{};
    std::vector<std::uint8_t> out;
    std::map<FlowKey, std::uint16_t> ports;
    std::unordered_map<std::uint16_t, Flow> flows;
    std::uint16_t next_port = kFirstFlowPort;
    VirtualPool pool;
    std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
    std::size_t dns_active = 0;
    std::size_t total = 0;
    bool stopped = false;
    std::string failure;

    Impl(asio::io_context& io, int fd, const EngineSettings& s)
        : ioc(io), tun(io, ::dup(fd)), tun_fd(fd), settings(s), tick(io), sweep(io) {
        // The burst reads must never block the engine's one thread.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    std::size_t active() const { return sessions.size() + dns_active; }
    void read_tun();
    void on_packet(std::span<std::uint8_t> packet);
    void on_tcp(std::span<std::uint8_t> packet, const Ipv4View& v);
    void on_dns(std::span<const std::uint8_t> packet, const Ipv4View& v);
    void send_to_tun(std::span<const std::uint8_t> packet);
    err_t output(pbuf* p);
    err_t accept(tcp_pcb* pcb);
    std::optional<std::uint16_t> allocate_port(const FlowKey& key);
    void flow_closed(std::uint16_t port);
    void schedule_tick();
    void schedule_sweep();
    void remove(Session* s);
};

namespace {

Stack::Impl* g_stack = nullptr;

}  // namespace

// One proxied TCP flow: an lwIP pcb on one side, a SOCKS5 connection on the other.
struct Session : std::enable_shared_from_this<Session> {
    Stack::Impl& stack;
    tcp_pcb* pcb;
    tcp::socket sock;
    SocksTarget target;
    std::uint16_t flow_port;
    bool connected = false;
    bool closed = false;
    std::string up_pending;
    std::string up_inflight;
    bool up_writing = false;
    bool up_scheduled = false;
    bool up_eof = false;
    bool up_shut = false;
    std::vector<std::uint8_t> down = std::vector<std::uint8_t>(65536);
    std::size_t down_off = 0;
    std::size_t down_len = 0;
    bool down_reading = false;
    bool down_eof = false;
    bool fin_sent = false;

    Session(Stack::Impl& s, tcp_pcb* p, SocksTarget t, std::uint16_t port)
        : stack(s), pcb(p), sock(s.ioc), target(std::move(t)), flow_port(port) {}

    void start();
    void pump_up();
    void read_down();
    void push_down();
    void ack(std::size_t n);
    void detach_pcb();
    void abort();
    void finish_if_done();
    void finish();
};

namespace {

err_t on_recv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* s = static_cast<Session*>(arg);
    if (!s) {
        if (p) pbuf_free(p);
        return ERR_OK;
    }
    if (!p) {
        s->up_eof = true;
    } else {
        std::size_t at = s->up_pending.size();
        s->up_pending.resize(at + p->tot_len);
        pbuf_copy_partial(p, s->up_pending.data() + at, p->tot_len, 0);
        pbuf_free(p);
    }
    if (!s->up_scheduled) {
        s->up_scheduled = true;
        auto self = s->shared_from_this();
        asio::post(s->stack.ioc, [self] {
            self->up_scheduled = false;
            self->pump_up();
        });
    }
    return ERR_OK;
}

err_t on_sent(void* arg, tcp_pcb*, u16_t) {
    if (auto* s = static_cast<Session*>(arg)) {
        auto self = s->shared_from_this();
        asio::post(s->stack.ioc, [self] { self->push_down(); });
    }
    return ERR_OK;
}

void on_error(void* arg, err_t) {
    auto* s = static_cast<Session*>(arg);
    if (!s) return;
    s->pcb = nullptr;  // lwIP has freed it
    auto self = s->shared_from_this();
    asio::post(s->stack.ioc, [self] { self->finish(); });
}

err_t on_accept(void*, tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || !pcb || !g_stack) return ERR_VAL;
    return g_stack->accept(pcb);
}

err_t netif_output(netif*, pbuf* p, const ip4_addr_t*) { return g_stack ? g_stack->output(p) : err_t{ERR_IF}; }

err_t netif_setup(netif* n) {
    n->name[0] = 'o';
    n->name[1] = 't';
    n->output = netif_output;
    n->mtu = 1500;
    n->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

}  // namespace

void Session::start() {
    auto self = shared_from_this();
    auto connect = [self]() -> asio::awaitable<void> {
        auto st = co_await socks_connect(self->sock, self->stack.settings.proxy, self->target);
        if (self->closed) co_return;
        if (!st) {
            OTTUN_LOG(Debug, log::kEngine, "[ottun] session {} failed: {}", target_text(self->target), st.error());
            self->abort();
            co_return;
        }
        OTTUN_LOG(Debug, log::kEngine, "[ottun] session {} open", target_text(self->target));
        self->connected = true;
        self->pump_up();
        self->read_down();
    };
    asio::co_spawn(stack.ioc, std::move(connect), asio::detached);
}

void Session::ack(std::size_t n) {
    while (pcb && n > 0) {
        auto chunk = static_cast<u16_t>(std::min<std::size_t>(n, 0xFFFF));
        tcp_recved(pcb, chunk);
        n -= chunk;
    }
}

void Session::pump_up() {
    if (closed || !connected || up_writing) return;
    if (up_pending.empty()) {
        if (up_eof && !up_shut) {
            boost::system::error_code ec;
            sock.shutdown(tcp::socket::shutdown_send, ec);
            up_shut = true;
            finish_if_done();
        }
        return;
    }
    up_inflight.swap(up_pending);
    up_pending.clear();
    up_writing = true;
    auto self = shared_from_this();
    auto done = [self](boost::system::error_code ec, std::size_t n) {
        self->up_writing = false;
        if (self->closed) return;
        if (ec) return self->abort();
        self->ack(n);
        self->up_inflight.clear();
        self->pump_up();
    };
    asio::async_write(sock, asio::buffer(up_inflight), std::move(done));
}

void Session::read_down() {
    if (closed || down_reading || down_eof || down_off < down_len) return;
    down_reading = true;
    auto self = shared_from_this();
    auto got = [self](boost::system::error_code ec, std::size_t n) {
        self->down_reading = false;
        if (self->closed) return;
        if (ec == asio::error::eof) {
            self->down_eof = true;
        } else if (ec) {
            return self->abort();
        }
        self->down_off = 0;
        self->down_len = ec ? 0 : n;
        self->push_down();
    };
    sock.async_read_some(asio::buffer(down), std::move(got));
}

void Session::push_down() {
    if (closed || !pcb) return;
    while (down_off < down_len) {
        std::size_t room = tcp_sndbuf(pcb);
        if (room == 0) break;
        auto chunk = static_cast<u16_t>(std::min({room, down_len - down_off, std::size_t{0xFFFF}}));
        err_t e = tcp_write(pcb, down.data() + down_off, chunk, TCP_WRITE_FLAG_COPY);
        if (e == ERR_MEM) break;
        if (e != ERR_OK) return abort();
        down_off += chunk;
    }
    tcp_output(pcb);
    if (down_off < down_len) return;
    if (down_eof && !fin_sent) {
        tcp_shutdown(pcb, 0, 1);
        fin_sent = true;
        return finish_if_done();
    }
    read_down();
}

void Session::detach_pcb() {
    if (!pcb) return;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
}

void Session::abort() {
    if (closed) return;
    if (pcb) {
        detach_pcb();
        tcp_abort(pcb);
        pcb = nullptr;
    }
    finish();
}

void Session::finish_if_done() {
    if (!(up_shut && fin_sent)) return;
    if (pcb) {
        detach_pcb();
        if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
        pcb = nullptr;
    }
    finish();
}

void Session::finish() {
    if (closed) return;
    closed = true;
    if (pcb) {
        detach_pcb();
        tcp_abort(pcb);
        pcb = nullptr;
    }
    boost::system::error_code ec;
    sock.close(ec);
    stack.flow_closed(flow_port);
    stack.remove(this);
}

void Stack::Impl::remove(Session* s) {
    auto it = sessions.find(s);
    if (it == sessions.end()) return;
    auto keep = it->second;  // the session ends after this call returns
    sessions.erase(it);
    asio::post(ioc, [keep] {});
}

std::optional<std::uint16_t> Stack::Impl::allocate_port(const FlowKey& key) {
    for (int tries = 0; tries < 65536 - kFirstFlowPort; ++tries) {
        std::uint16_t port = next_port;
        next_port = next_port == 65535 ? kFirstFlowPort : static_cast<std::uint16_t>(next_port + 1);
        if (flows.contains(port)) continue;
        flows.emplace(port, Flow{key});
        ports[key] = port;
        return port;
    }
    return std::nullopt;
}

void Stack::Impl::flow_closed(std::uint16_t port) {
    if (auto it = flows.find(port); it != flows.end()) {
        it->second.state = Flow::State::Closed;
        it->second.last_seen = Clock::now();
    }
}

void Stack::Impl::send_to_tun(std::span<const std::uint8_t> packet) {
    ssize_t n;
    do {
        n = ::write(tun_fd, packet.data(), packet.size());
    } while (n < 0 && errno == EINTR);
}

err_t Stack::Impl::output(pbuf* p) {
    out.resize(p->tot_len);
    pbuf_copy_partial(p, out.data(), p->tot_len, 0);
    auto v = parse_ipv4(out);
    if (!v || v->protocol != kTcp || v->src != kStackAddress || v->src_port != kListenPort || v->dst != kPeer) {
        return ERR_OK;
    }
    auto it = flows.find(v->dst_port);
    if (it == flows.end()) return ERR_OK;
    const auto& k = it->second.key;
    it->second.last_seen = Clock::now();
    // lwIP's build announces a segment size of 1460; the kernel may send larger ones over the TUN, which
    // saves most of the per-packet work on the way in.
    raise_mss(out, *v, kKernelMss);
    rewrite_incremental(out, *v, k.dst, k.dport, k.src, k.sport);
    send_to_tun(std::span<const std::uint8_t>(out.data(), v->total_len));
    return ERR_OK;
}

void Stack::Impl::on_tcp(std::span<std::uint8_t> packet, const Ipv4View& v) {
    FlowKey key{v.src, v.src_port, v.dst, v.dst_port};
    bool syn = (v.tcp_flags & kTcpSyn) && !(v.tcp_flags & kTcpAck);
    std::optional<std::uint16_t> port;
    if (auto it = ports.find(key); it != ports.end()) {
        auto& flow = flows.at(it->second);
        // A new connection that reuses an ended flow's addresses gets a fresh lwIP side.
        if (!(syn && flow.state == Flow::State::Closed)) port = it->second;
    }
    if (!port) {
        if (!syn) return;
        port = allocate_port(key);
        if (!port) {
            OTTUN_LOG(Warn, log::kEngine, "[ottun] flow table full, dropping {}:{}", v.dst.text(), v.dst_port);
            return;
        }
    }
    flows.at(*port).last_seen = Clock::now();
    rewrite_incremental(packet, v, kPeer, *port, kStackAddress, kListenPort);
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(v.total_len), PBUF_RAM);
    if (!p) return;
    std::memcpy(p->payload, packet.data(), v.total_len);
    if (nif.input(p, &nif) != ERR_OK) pbuf_free(p);
}

err_t Stack::Impl::accept(tcp_pcb* pcb) {
    auto it = flows.find(pcb->remote_port);
    if (it == flows.end()) {
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    const auto key = it->second.key;
    if (active() >= settings.max_sessions) {
        OTTUN_LOG(Warn, log::kEngine, "[ottun] session limit {} reached, dropping {}:{}", settings.max_sessions,
                  key.dst.text(), key.dport);
        it->second.state = Flow::State::Closed;
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    SocksTarget target = SocketAddress{key.dst, key.dport};
    if (VirtualPool::contains(key.dst)) {
        auto name = pool.name_of(key.dst);
        if (!name) {
            it->second.state = Flow::State::Closed;
            tcp_abort(pcb);
            return ERR_ABRT;
        }
        target = DomainTarget{*name, key.dport};
    }
    it->second.state = Flow::State::Open;
    auto session = std::make_shared<Session>(*this, pcb, std::move(target), pcb->remote_port);
    sessions.emplace(session.get(), session);
    ++total;
    tcp_arg(pcb, session.get());
    tcp_recv(pcb, on_recv);
    tcp_sent(pcb, on_sent);
    tcp_err(pcb, on_error);
    tcp_nagle_disable(pcb);
    session->start();
    return ERR_OK;
}

namespace {

asio::awaitable<std::optional<std::vector<std::uint8_t>>> dns_over_tcp(tcp::socket& sock, const ProxyUrl& proxy,
                                                                       SocksTarget server,
                                                                       std::vector<std::uint8_t> query) {
    auto st = co_await socks_connect(sock, proxy, server);
    if (!st) co_return std::nullopt;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(query.size() >> 8),
                                     static_cast<std::uint8_t>(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    co_await asio::async_write(sock, asio::buffer(framed), token);
    std::array<std::uint8_t, 2> len{};
    if (!ec) co_await asio::async_read(sock, asio::buffer(len), token);
    if (ec) co_return std::nullopt;
    std::vector<std::uint8_t> answer(std::size_t{len[0]} << 8 | len[1]);
    co_await asio::async_read(sock, asio::buffer(answer), token);
    if (ec) co_return std::nullopt;
    co_return answer;
}

}  // namespace

void Stack::Impl::on_dns(std::span<const std::uint8_t> packet, const Ipv4View& v) {
    auto payload = packet.subspan(v.header_len + 8, v.total_len - v.header_len - 8);
    auto q = parse_dns_query(payload);
    if (!q) return;
    if (settings.dns == DnsStrategy::Virtual) {
        std::optional<Ipv4> address;
        if (q->type == kTypeA && q->klass == 1 && !q->name.empty()) address = pool.address_for(q->name);
        auto answer = build_dns_answer(payload, *q, address, 1);
        OTTUN_LOG(Debug, log::kEngine, "[ottun] dns {} type:{} -> {}", q->name, q->type,
                  address ? address->text() : std::string("none"));
        auto reply = build_udp(v.dst, v.dst_port, v.src, v.src_port, answer);
        send_to_tun(reply);
        return;
    }
    if (active() >= settings.max_sessions) {
        OTTUN_LOG(Warn, log::kEngine, "[ottun] session limit {} reached, dropping a DNS query", settings.max_sessions);
        return;
    }
    ++dns_active;
    ++total;
    auto sock = std::make_shared<tcp::socket>(ioc);
    auto timer = std::make_shared<asio::steady_timer>(ioc, kDnsLimit);
    auto expire = [sock](boost::system::error_code ec) {
        if (!ec) sock->close(ec);
    };
    timer->async_wait(std::move(expire));
    std::vector<std::uint8_t> query(payload.begin(), payload.end());
    SocksTarget server = SocketAddress{settings.dns_addr, 53};
    Ipv4View view = v;
    auto run = [this, sock, timer, server, query, view]() -> asio::awaitable<void> {
        auto answer = co_await dns_over_tcp(*sock, settings.proxy, server, query);
        timer->cancel();
        --dns_active;
        if (stopped || !answer) co_return;
        auto reply = build_udp(view.dst, view.dst_port, view.src, view.src_port, *answer);
        send_to_tun(reply);
    };
    asio::co_spawn(ioc, std::move(run), asio::detached);
}

void Stack::Impl::on_packet(std::span<std::uint8_t> packet) {
    auto v = parse_ipv4(packet);
    if (!v || v->fragment) return;
    if (v->protocol == kTcp) return on_tcp(packet, *v);
    if (v->protocol == kUdp && v->dst_port == 53) return on_dns(packet, *v);
    // Other UDP and ICMP are dropped: QUIC falls back to TCP.
}

void Stack::Impl::read_tun() {
    auto got = [this](boost::system::error_code ec, std::size_t n) {
        if (stopped) return;
        if (ec) {
            failure = "TUN read: " + ec.message();
            OTTUN_LOG(Error, log::kEngine, "[ottun] {}", failure);
            stopped = true;
            ioc.stop();
            return;
        }
        on_packet(std::span<std::uint8_t>(in.data(), n));
        // Whatever else is already queued on the device is taken in the same turn.
        for (int more = 0; more < kReadBurst && !stopped; ++more) {
            ssize_t got = ::read(tun_fd, in.data(), in.size());
            if (got <= 0) break;
            on_packet(std::span<std::uint8_t>(in.data(), static_cast<std::size_t>(got)));
        }
        read_tun();
    };
    tun.async_read_some(asio::buffer(in), std::move(got));
}

void Stack::Impl::schedule_tick() {
    tick.expires_after(std::chrono::milliseconds(50));
    auto fire = [this](boost::system::error_code ec) {
        if (ec || stopped) return;
        sys_check_timeouts();
        schedule_tick();
    };
    tick.async_wait(std::move(fire));
}

void Stack::Impl::schedule_sweep() {
    sweep.expires_after(std::chrono::seconds(10));
    auto fire = [this](boost::system::error_code ec) {
        if (ec || stopped) return;
        auto now = Clock::now();
        for (auto it = flows.begin(); it != flows.end();) {
            const auto& f = it->second;
            bool old = (f.state == Flow::State::Closed && now - f.last_seen > kClosedFlowKeep) ||
                       (f.state == Flow::State::Pending && now - f.last_seen > kPendingFlowKeep);
            if (old) {
                if (auto p = ports.find(f.key); p != ports.end() && p->second == it->first) ports.erase(p);
                it = flows.erase(it);
            } else {
                ++it;
            }
        }
        schedule_sweep();
    };
    sweep.async_wait(std::move(fire));
}

Stack::Stack(asio::io_context& ioc, int tun_fd, const EngineSettings& settings)
    : impl_(std::make_unique<Impl>(ioc, tun_fd, settings)) {}

Stack::~Stack() {
    if (g_stack == impl_.get()) g_stack = nullptr;
}

Status Stack::start() {
    static bool lwip_ready = false;
    if (!lwip_ready) {
        lwip_init();
        lwip_ready = true;
    }
    g_stack = impl_.get();
    auto ip = lwip_v4(kStackAddress);
    auto mask = lwip_v4(Ipv4{0xFFFFFF00});
    auto gw = lwip_v4(Ipv4{0});
    if (!netif_add(&impl_->nif, &ip, &mask, &gw, impl_.get(), netif_setup, ip4_input)) return fail("netif_add failed");
    netif_set_up(&impl_->nif);
    netif_set_link_up(&impl_->nif);
    netif_set_default(&impl_->nif);
    tcp_pcb* pcb = tcp_new();
    if (!pcb) return fail("tcp_new failed");
    if (tcp_bind(pcb, IP_ADDR_ANY, kListenPort) != ERR_OK) {
        tcp_close(pcb);
        return fail("tcp_bind failed");
    }
    impl_->listener = tcp_listen_with_backlog(pcb, 255);
    if (!impl_->listener) return fail("tcp_listen failed");
    tcp_accept(impl_->listener, on_accept);
    impl_->read_tun();
    impl_->schedule_tick();
    impl_->schedule_sweep();
    return {};
}

void Stack::stop() {
    auto& s = *impl_;
    if (s.stopped && !s.listener) return;
    s.stopped = true;
    auto sessions = s.sessions;
    for (auto& [ptr, session] : sessions) session->abort();
    if (s.listener) {
        tcp_close(s.listener);
        s.listener = nullptr;
    }
    netif_remove(&s.nif);
    boost::system::error_code ec;
    s.tun.close(ec);
    s.tick.cancel();
    s.sweep.cancel();
    s.ioc.stop();
}

std::size_t Stack::sessions_total() const { return impl_->total; }
const std::string& Stack::failure() const { return impl_->failure; }

}  // namespace ottun::engine
