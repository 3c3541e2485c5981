#include "services/mesh_daemon/local_api.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>

#include <cctype>
#include <charconv>
#include <ctime>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "platform/unix_socket.hpp"
#include "utils/web_service_request.hpp"

namespace orv::mesh_daemon {
namespace {

namespace asio = rt::asio;
constexpr std::string_view kTarget = "orvantix_terminal::services::mesh_localapi";
using Clock = std::chrono::steady_clock;

std::unexpected<LocalApiError> err(LocalApiError e) { return std::unexpected(std::move(e)); }

std::optional<std::uint16_t> parse_status_code(std::string_view line) {
    std::size_t i = 0;
    auto skip = [&] {
        while (i < line.size() && text::is_ascii_space(line[i])) ++i;
    };
    skip();
    while (i < line.size() && !text::is_ascii_space(line[i])) ++i;
    skip();
    const std::size_t start = i;
    while (i < line.size() && !text::is_ascii_space(line[i])) ++i;
    auto piece = line.substr(start, i - start);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc{} || end != piece.data() + piece.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The connection, after the busy retries; a peer of another user is refused.
rt::Task<LocalApiResult<platform::UniqueFd>> open_socket(const std::filesystem::path& path) {
    const auto start = Clock::now();
    for (;;) {
        auto attempt = platform::connect_unix(path);
        if (auto* ok = std::get_if<platform::UnixConnected>(&attempt)) {
            auto uid = platform::peer_uid(ok->fd.get());
            if (!uid || *uid != ::getuid())
                co_return err(LocalApiError::io(fmt::format("the peer of {} is not this user", path.string())));
            co_return std::move(ok->fd);
        }
        if (std::holds_alternative<platform::UnixMissing>(attempt))
            co_return err(LocalApiError{LocalApiError::Kind::SocketMissing, {}, 0, {}, path.string()});
        if (auto* failed = std::get_if<platform::UnixFailed>(&attempt))
            co_return err(LocalApiError::io(os_error_text(failed->error)));
        if (Clock::now() - start >= kBusyLimit) co_return err(LocalApiError::io(os_error_text(EAGAIN)));
        co_await rt::sleep(kBusyRetry);
    }
}

rt::Task<LocalApiResult<std::string>> exchange(platform::UniqueFd fd, std::string head,
                                               std::optional<std::string> body) {
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket sock(ex);
    boost::system::error_code ec;
    sock.assign(asio::local::stream_protocol(), fd.release(), ec);
    if (ec) co_return err(LocalApiError::io(ec.message()));
    auto write = [&sock](std::string_view bytes) -> rt::Task<LocalApiResult<void>> {
        auto [wec, n] = co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()),
                                                   asio::as_tuple(asio::use_awaitable));
        if (wec) co_return err(LocalApiError::io(wec.message()));
        if (n == 0 && !bytes.empty()) co_return err(LocalApiError::io("failed to write whole buffer"));
        co_return LocalApiResult<void>{};
    };
    if (auto w = co_await write(head); !w) co_return err(std::move(w.error()));
    if (body && !body->empty())
        if (auto w = co_await write(*body); !w) co_return err(std::move(w.error()));
    std::string data;
    data.reserve(1024);
    char buf[4096];
    for (;;) {
        auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        data.append(buf, n);
        if (rec == asio::error::eof) break;
        if (rec) co_return err(LocalApiError::io(rec.message()));
    }
    co_return read_response(data);
}

LocalApiPeer peer_of(const WirePeer& p) {
    LocalApiPeer out;
    if (p.tailscale_ips && !p.tailscale_ips->empty()) out.tailnet_ip = p.tailscale_ips->front();
    out.hostname = p.host_name;
    out.online = p.online;
    const bool direct = p.cur_addr && !p.cur_addr->empty();
    const bool relayed = p.relay && !p.relay->empty();
    if (direct) {
        out.method = "direct";
        const auto& a = *p.cur_addr;
        if (a.starts_with('['))
            out.direct_address_family = "v6";
        else if (std::count(a.begin(), a.end(), ':') == 1)
            out.direct_address_family = "v4";
    } else if (relayed) {
        out.method = "derp";
    }
    if (!direct && relayed) out.relay_region = p.relay;
    if (p.last_handshake) out.last_handshake_ms = rfc3339_ms(*p.last_handshake);
    return out;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::string LocalApiError::display() const {
    switch (kind) {
        case Kind::Io:
            return "io: " + text;
        case Kind::Status:
            return fmt::format("http status {}: {}", status, shape);
        case Kind::Malformed:
            return "malformed response: " + text;
        case Kind::Json:
            return "json: " + text;
        case Kind::SocketMissing:
            return fmt::format("LocalAPI socket not present at {} — tailscaled not running?", path);
    }
    return text;
}

std::string request_head(std::string_view method, std::string_view path, const std::optional<std::string>& body) {
    auto head = fmt::format("{} {} HTTP/1.1\r\nHost: local-tailscaled.sock\r\nConnection: close\r\n", method, path);
    if (body) head += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
    head += "\r\n";
    return head;
}

LocalApiResult<std::string> read_response(std::string_view data) {
    const auto end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return err(LocalApiError::malformed("missing header terminator"));
    const auto headers = data.substr(0, end);
    std::string body(data.substr(end + 4));
    const auto line = headers.substr(0, headers.find('\n'));
    if (!utf8::is_valid(line)) return err(LocalApiError::malformed("status line not utf8"));
    auto code = parse_status_code(line);
    if (!code) return err(LocalApiError::malformed(fmt::format("bad status line: {}", line)));
    if (utf8::is_valid(headers) && text::ascii_lower(headers).find("transfer-encoding: chunked") != std::string::npos) {
        auto decoded = decode_chunked(body);
        if (!decoded) return err(std::move(decoded.error()));
        body = std::move(*decoded);
    }
    if (*code >= 400)
        return err(LocalApiError{LocalApiError::Kind::Status, {}, *code, qj_http_client::body_shape(body), {}});
    return body;
}

LocalApiResult<std::string> decode_chunked(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t p = 0;
    while (p < in.size()) {
        if (in.size() - p < 2) return err(LocalApiError::malformed("chunk size missing CRLF"));
        const auto cr = in.find("\r\n", p);
        if (cr == std::string_view::npos) return err(LocalApiError::malformed("chunk size missing CRLF"));
        const auto line = in.substr(p, cr - p);
        if (!utf8::is_valid(line)) return err(LocalApiError::malformed("chunk size not utf8"));
        auto size_text = text::trim(line.substr(0, line.find(';')));
        auto hex = size_text;
        if (hex.starts_with('+')) hex.remove_prefix(1);
        std::uint64_t size = 0;
        auto [last, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
        if (hex.empty() || hex.starts_with('-') || ec != std::errc{} || last != hex.data() + hex.size())
            return err(LocalApiError::malformed(fmt::format("bad chunk size: {}", size_text)));
        if (size == 0) break;
        const std::size_t start = cr + 2;
        if (start > in.size() || size > in.size() - start) return err(LocalApiError::malformed("chunk truncated"));
        out.append(in.substr(start, size));
        p = start + size + 2;
    }
    return out;
}

std::int64_t rfc3339_ms(std::string_view s) {
    // YYYY-MM-DD[Tt ]HH:MM:SS[.frac](Z|z|+HH:MM|-HH:MM)
    int y, mo, d, h, mi, sec;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return 0;
    std::size_t i = 19;
    std::int64_t frac_ms = 0;
    if (i < s.size() && s[i] == '.') {
        std::size_t n = 0;
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            if (n < 3) frac_ms = frac_ms * 10 + (s[i] - '0');
            ++n;
            ++i;
        }
        if (n == 0) return 0;
        for (; n < 3; ++n) frac_ms *= 10;
    }
    if (i >= s.size()) return 0;
    std::int64_t offset_s = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59)
            return 0;
        offset_s = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return 0;
    }
    if (i != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return 0;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    const std::int64_t secs = static_cast<std::int64_t>(::timegm(&tm)) - offset_s;
    const std::int64_t ms = secs * 1000 + frac_ms;
    return ms > 0 ? ms : 0;
}

LocalApiStatus summarise(const WireStatus& s) {
    LocalApiStatus out;
    if (s.tailscale_ips) out.tailscale_ips = *s.tailscale_ips;
    if (s.peer)
        for (const auto& [key, p] : *s.peer) out.peers.push_back(peer_of(p));
    if (s.health) out.health = *s.health;
    if (s.self) {
        out.self_host_name = s.self->host_name;
        out.self_id = s.self->id;
        if (s.self->relay && !s.self->relay->empty()) out.self_relay = s.self->relay;
        out.self_dns_name = s.self->dns_name;
    }
    out.control_url = s.current_tailnet ? s.current_tailnet->control_url : std::nullopt;
    if (!s.current_tailnet) out.control_url = s.control_url;
    out.backend_state = BackendState::parse(s.backend_state);
    return out;
}

rt::Task<LocalApiResult<std::string>> localapi_request(const LocalApiClient& client, std::string method,
                                                       std::string path, std::optional<std::string> body) {
    const auto limit = client.exchange_limit();
    auto whole = [](std::filesystem::path socket, std::string head,
                    std::optional<std::string> b) -> rt::Task<LocalApiResult<std::string>> {
        auto fd = co_await open_socket(socket);
        if (!fd) co_return err(std::move(fd.error()));
        co_return co_await exchange(std::move(*fd), std::move(head), std::move(b));
    };
    auto head = request_head(method, path, body);
    auto timed = co_await rt::with_timeout(limit, whole(client.socket(), std::move(head), std::move(body)));
    if (!timed)
        co_return err(LocalApiError::io(fmt::format("{} {} timed out after {} ms", method, path, limit.count())));
    co_return std::move(*timed);
}

rt::Task<LocalApiResult<LocalApiStatus>> get_status(const LocalApiClient& client) {
    auto body = co_await localapi_request(client, "GET", "/localapi/v0/status");
    if (!body) co_return err(std::move(body.error()));
    auto status = read_status(*body);
    if (!status) co_return err(LocalApiError{LocalApiError::Kind::Json, status.error(), 0, {}, {}});
    co_return summarise(*status);
}

rt::Task<LocalApiResult<LocalApiStatus>> wait_until_running(const LocalApiClient& client,
                                                            std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    for (;;) {
        auto status = co_await get_status(client);
        if (!status) co_return status;
        if (status->backend_state.kind == BackendState::Kind::Running) co_return status;
        if (Clock::now() - start > limit) {
            log::at(log::Level::Warn, kTarget, "[MeshLocalAPI] wait_until_running timed out state:{}",
                    status->backend_state.debug());
            co_return status;
        }
        co_await rt::sleep(kStatusPoll);
    }
}

namespace {
rt::Task<LocalApiResult<void>> discard(rt::Task<LocalApiResult<std::string>> request) {
    auto r = co_await std::move(request);
    if (!r) co_return err(std::move(r.error()));
    co_return LocalApiResult<void>{};
}
}  // namespace

rt::Task<LocalApiResult<void>> want_running_off(const LocalApiClient& client) {
    return discard(localapi_request(client, "PATCH", "/localapi/v0/prefs", std::string(kWantRunningOffBody)));
}

rt::Task<LocalApiResult<void>> set_tcp_forward(const LocalApiClient& client, std::uint16_t port, std::string target) {
    log::at(log::Level::Info, kTarget, "[MeshLocalAPI] set_tcp_forward tailnet:{} → {}", port, target);
    WireServeConfig config;
    config.tcp[port] = WireTcpHandler{std::move(target)};
    return discard(localapi_request(client, "POST", "/localapi/v0/serve-config", serve_config_text(config)));
}

rt::Task<LocalApiResult<std::optional<std::string>>> whois(const LocalApiClient& client, std::string address) {
    auto body = co_await localapi_request(client, "GET", "/localapi/v0/whois?addr=" + address);
    if (!body && body.error().kind == LocalApiError::Kind::Status && body.error().status == 404)
        co_return std::optional<std::string>{};
    if (!body) co_return err(std::move(body.error()));
    auto who = read_whois(*body);
    if (!who) co_return err(LocalApiError{LocalApiError::Kind::Json, who.error(), 0, {}, {}});
    if (!who->node) co_return std::optional<std::string>{};
    if (who->node->stable_id && !who->node->stable_id->empty()) co_return who->node->stable_id;
    if (who->node->addresses && !who->node->addresses->empty()) co_return who->node->addresses->front();
    co_return std::optional<std::string>{};
}

rt::Task<LocalApiResult<void>> clear_serve_config(const LocalApiClient& client) {
    log::at(log::Level::Info, kTarget, "[MeshLocalAPI] clear_serve_config");
    return discard(localapi_request(client, "POST", "/localapi/v0/serve-config", serve_config_text({})));
}

}  // namespace orv::mesh_daemon
