/*
 * Takes a set of connect parameters to an authenticated SSH connection in stages: the known-hosts
 * gate, the private key's unlock, the TCP stream, then the handshake and login on a thread that
 * takes over the stream's descriptor. Coroutines do the waiting up to that hand-over; the libssh
 * calls run as blocking steps inside the callback given to start_ssh_connection. Failures travel
 * as Result texts meant for display, and a fired cancel token ends a dial as "cancelled".
 * ssh_client_connect adds staging on top of ssh_client_dial.
 */
#include "services/ssh/ssh_connect.hpp"

#include <openssl/crypto.h>

#include <climits>

#include "core/io_error.hpp"
#include "filelog/log.hpp"
#include "services/known_hosts/known_hosts.hpp"
#include "services/ssh/socks5_client.hpp"
#include "services/ssh/ssh_keys.hpp"

namespace orv {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::ssh_service_v2";

// The text belongs to the session, so it is copied out and stays valid after the session is freed.
// libssh gives an empty string when it has no error, which would leave a failure without words,
// hence the fallback.
std::string lib_error(ssh_session s) {
    const char* e = ssh_get_error(s);
    return e && *e ? e : "SSH error";
}

Status set_options(ssh_session s, const SshConnectParams& p) {
    // ssh_options_set reads these through untyped pointers, so the locals must have exactly the
    // types libssh expects (the port an unsigned int, the byte limit 64 bits) and must outlive the
    // loop below. Config processing is turned off so that ssh_connect does not read the ssh config
    // files, whose entries could change the options set here.
    const bool no = false;
    const unsigned int port = p.port;
    const std::uint64_t rekey_bytes = kSshRekeyBytes;
    const std::uint32_t rekey_seconds = kSshRekeySeconds;  // libssh takes seconds here
    struct Opt {
        ssh_options_e key;
        const void* value;
    };
    const Opt opts[] = {
        {SSH_OPTIONS_PROCESS_CONFIG, &no},
        {SSH_OPTIONS_HOST, p.host.c_str()},
        {SSH_OPTIONS_PORT, &port},
        {SSH_OPTIONS_USER, p.username.c_str()},
        {SSH_OPTIONS_KEY_EXCHANGE, kSshKexAlgorithms},
        {SSH_OPTIONS_HOSTKEYS, kSshHostKeyAlgorithms},
        {SSH_OPTIONS_CIPHERS_C_S, kSshCiphers},
        {SSH_OPTIONS_CIPHERS_S_C, kSshCiphers},
        {SSH_OPTIONS_HMAC_C_S, kSshMacs},
        {SSH_OPTIONS_HMAC_S_C, kSshMacs},
        {SSH_OPTIONS_COMPRESSION_C_S, kSshCompression},
        {SSH_OPTIONS_COMPRESSION_S_C, kSshCompression},
        {SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kSshPublicKeySignatures},
        {SSH_OPTIONS_REKEY_DATA, &rekey_bytes},
        {SSH_OPTIONS_REKEY_TIME, &rekey_seconds},
    };
    // The first refused option ends the handshake before ssh_connect runs, so a session does not
    // go on with a library default in place of a chosen list.
    for (const auto& o : opts)
        if (ssh_options_set(s, o.key, o.value) != SSH_OK) return fail(lib_error(s));
    return {};
}

// How long libssh waits in one blocking step (the banner, the key exchange, a login answer) before it gives
// up with "Timeout connecting". Its default of 10 s would end dials over links of long round trips that
// OpenSSH completes, so the dial's steps carry no limit of their own (the largest libssh takes: 24 days): a
// caller that needs a bound puts it around the whole dial, and its cancel shuts the socket. Once the
// connection is up the default is back, for the library's own flushes at the connection's end.
constexpr long kNoLibraryWaitLimit = INT_MAX / 1000;
constexpr long kLibraryDefaultWait = 10;

// The option is read as a long in seconds. The larger limit is 2147483647 / 1000 = 2147483 s; in
// milliseconds that is 2147483000, which still fits an int, while one second more would not.
void set_library_wait(ssh_session s, long seconds) { ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds); }

// The server's refusal of a login (`what`: "password" or "key") in words a user reads, with the methods the
// server still accepts and whether the step counted as part of a login that needs more than one.
std::string refusal_description(ssh_session s, std::string_view what, bool partial) {
    // These are the methods the server named in its last refusal, so the call makes sense only
    // after a denied or partial answer, as in authenticate.
    int methods = ssh_userauth_list(s, nullptr);
    std::string list;
    auto add = [&](int bit, const char* name) {
        if (!(methods & bit)) return;
        if (!list.empty()) list += ", ";
        list += name;
    };
    add(SSH_AUTH_METHOD_PUBLICKEY, "public key");
    add(SSH_AUTH_METHOD_PASSWORD, "password");
    add(SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive");
    add(SSH_AUTH_METHOD_HOSTBASED, "host-based");
    add(SSH_AUTH_METHOD_GSSAPI_MIC, "GSSAPI");
    // Example: a denied password with the public-key and keyboard-interactive bits set reads "The
    // server refused the password; it accepts: public key, keyboard-interactive".
    auto lead = partial ? fmt::format("The server accepted the {} but asks for another method too", what)
                        : fmt::format("The server refused the {}", what);
    return lead + "; it accepts: " + (list.empty() ? "nothing more" : list);
}

}  // namespace

// Needs private_key_pem to be set, since it is dereferenced unchecked; dial_and_authenticate tests
// it first. The file read blocks, so this belongs on a pool thread, and the log line carries the
// path, not the key's text.
Result<std::string> read_private_key_text(const std::string& log_id, const SshConnectParams& p) {
    if (is_inline_private_key(*p.private_key_pem)) return *p.private_key_pem;
    auto path = expand_key_path(*p.private_key_pem);
    if (!path) return fail(path.error());
    if (!log_id.empty()) log::at(log::Level::Info, kTarget, "[SSH] [{}] reading key from file path:{}", log_id, *path);
    return read_key_file(*path);
}

Result<SshKeyPtr> decode_connect_key(const std::string& text, const std::optional<std::string>& passphrase) {
    auto key = decode_private_key(text, passphrase);
    if (!key) return fail("Failed to parse private key: " + key.error());
    return key;
}

rt::Task<Result<SharedSshKey>> unlock_connect_key(std::string log_id, SshConnectParams params,
                                                  std::optional<rt::CancelToken> cancel) {
    KeySource source;
    // An empty passphrase counts as none when judging whether a derivation is due, though decode
    // still receives it as given.
    source.derives = params.passphrase && !params.passphrase->empty();
    // The passphrase is copied before the next closure moves params away. Both closures own what
    // they use, because they run on other threads and a cancel can end this coroutine's wait
    // before they finish.
    source.decode = [passphrase = params.passphrase](const std::string& text) {
        return decode_connect_key(text, passphrase);
    };
    source.read = [log_id = std::move(log_id), params = std::move(params)] {
        return read_private_key_text(log_id, params);
    };
    co_return co_await unlock_key_off_thread(std::move(source), std::move(cancel));
}

namespace {

// One method only: the key when given (the password is then not tried), else the password.
Status authenticate(ssh_session s, const SshConnectParams& p, const SharedSshKey& key) {
    if (p.private_key_pem) {
        if (!key) return fail("Failed to parse private key: no key");
        // The user name stays null because libssh takes it from SSH_OPTIONS_USER, set before the
        // connect. A partial success counts as a failure below: the server wants a second method,
        // and this dial tries just one.
        int rc = ssh_userauth_publickey(s, nullptr, key.get());
        if (rc == SSH_AUTH_SUCCESS) return {};
        if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
            return fail("Key auth failed: result=" + refusal_description(s, "key", rc == SSH_AUTH_PARTIAL));
        return fail("Key auth error: " + lib_error(s));
    }
    if (p.password) {
        int rc = ssh_userauth_password(s, nullptr, p.password->c_str());
        if (rc == SSH_AUTH_SUCCESS) return {};
        if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
            return fail("Password auth failed: result=" + refusal_description(s, "password", rc == SSH_AUTH_PARTIAL));
        return fail("Password auth error: " + lib_error(s));
    }
    return fail("No authentication method provided");
}

}  // namespace

Status ssh_handshake(ssh_session s, const SshConnectParams& p, const HostKeyCheckContext* ctx) {
    if (auto st = set_options(s, p); !st) return st;
    // In a dial the session already holds its connected descriptor, so this opens no connection of
    // its own: it exchanges banners and keys there. The server's key is known only afterwards, and
    // its check must come before authenticate sends a password.
    if (ssh_connect(s) != SSH_OK) return fail(lib_error(s));
    if (ctx == nullptr) return {};
    ssh_key server_key = nullptr;
    if (ssh_get_server_publickey(s, &server_key) != SSH_OK || !server_key) return fail(lib_error(s));
    auto offered = offered_host_key(server_key);
    // Freed before the result is tested, so the failing path releases the key too.
    ssh_key_free(server_key);
    if (!offered) return fail(offered.error());
    // Waits for a coroutine on the calling thread. That is acceptable on a connection's owner
    // thread, which serves nothing else at this point; a runtime worker would be held up for the
    // whole check.
    return rt::block_on(check_host_key(*ctx, std::move(*offered)));
}

SshClientConfig ssh_client_config(std::optional<std::uint32_t> keepalive_interval) {
    SshClientConfig c;
    if (keepalive_interval && *keepalive_interval > 0) c.keepalive_interval = keepalive_interval;
    c.keepalive_max = 3;
    c.channel_buffer = 100;
    return c;
}

namespace ssh_service_v2 {

Result<HostKeyCheckContext> check_connect_preconditions(std::shared_ptr<KnownHostsService> known_hosts,
                                                        std::string host, std::uint16_t port, bool uses_proxy,
                                                        std::optional<std::string> host_key_identity) {
    if (host_key_identity) {
        const auto& id = *host_key_identity;
        // The identity must begin with the four characters vm:" and be at most 2048 bytes long:
        // vm:"a" passes, while vm:a has four characters but fails on the last.
        if (id.size() < 4 || id.size() > 2048 || id.compare(0, 4, "vm:\"") != 0)
            return fail("Invalid cloud VM host-key identity");
        if (uses_proxy) return fail("Cloud VM host-key verification cannot use the mesh bypass");
    }
    std::optional<std::filesystem::path> store;
    if (known_hosts && known_hosts->paths()) store = known_hosts_store_path(*known_hosts->paths());
    // A missing service and a service without paths both end here, so a context that gets out of
    // this gate has a store path.
    if (!store) return fail("Sign in before connecting");
    HostKeyCheckContext ctx;
    ctx.host = std::move(host);
    ctx.port = port;
    ctx.store_path = std::move(*store);
    ctx.host_key_identity = std::move(host_key_identity);
    ctx.known_hosts = std::move(known_hosts);
    return ctx;
}

}  // namespace ssh_service_v2

rt::Task<Result<tcp::socket>> dial_tcp(std::string host, std::uint16_t port) {
    auto resolve = [host, port] { return socks5::resolve_tcp(host, port); };
    // The system resolver blocks, so it runs on the blocking pool; the closure owns its copy of
    // the host.
    auto addrs = co_await rt::spawn_blocking(std::move(resolve));
    if (!addrs) co_return fail(addrs.error());
    if (addrs->empty()) co_return fail("could not resolve to any address");
    auto ex = co_await asio::this_coro::executor;
    std::string last;
    for (const auto& ep : *addrs) {
        // A fresh socket for each address: one whose connect failed is closed at the end of its
        // turn instead of being reused. as_tuple delivers the error as a value, so a failure moves
        // on to the next address rather than throwing out of the loop.
        tcp::socket sock(ex);
        auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return std::move(sock);
        last = io_error_text(ec);
    }
    // If the first address times out and the second refuses, the caller reads the refusal. The
    // empty list was handled above, so an attempt has set this text.
    co_return fail(last);
}

namespace {

bool cancel_fired(const std::optional<rt::CancelToken>& cancel) { return cancel && cancel->is_cancelled(); }

// The stream to the server, directly or through the SOCKS5 proxy, with the texts users see.
rt::Task<Result<tcp::socket>> reach_server(SshConnectParams params) {
    const std::string where = params.host + ":" + std::to_string(params.port);
    if (params.socks5_proxy) {
        // The target goes to the proxy as given; a host name is resolved there, not by the local
        // resolver.
        auto sock = co_await socks5::connect(*params.socks5_proxy, params.host, params.port);
        if (!sock)
            co_return fail("SOCKS5 dial via " + *params.socks5_proxy + " to " + where + " failed: " + sock.error());
        co_return sock;
    }
    auto sock = co_await dial_tcp(params.host, params.port);
    if (!sock) co_return fail("SSH connect to " + where + " failed: " + sock.error());
    co_return sock;
}

// `reach_server`, ended where it waits (the TCP connect, the proxy's answers) when `cancel` fires; the socket
// it opened so far closes with it.
rt::Task<Result<tcp::socket>> reach_server_until(SshConnectParams params, std::optional<rt::CancelToken> cancel) {
    if (!cancel) co_return co_await reach_server(std::move(params));
    if (cancel->is_cancelled()) co_return fail("cancelled");
    auto reached = co_await rt::until_cancelled(*cancel, reach_server(std::move(params)));
    // The cancel is tested again because it can fire just as the stream is ready; the socket in
    // `reached` then closes on return.
    if (!reached || cancel->is_cancelled()) co_return fail("cancelled");
    co_return std::move(*reached);
}

}  // namespace

rt::Task<Result<std::shared_ptr<SshConnection>>> dial_and_authenticate(std::string log_id, SshConnectParams params,
                                                                       HostKeyCheckContext ctx, SshClientConfig config,
                                                                       SharedSshKey key,
                                                                       std::optional<rt::CancelToken> cancel) {
    if (params.private_key_pem && !key) {
        auto unlocked = co_await unlock_connect_key(log_id, params, cancel);
        if (!unlocked) co_return fail(unlocked.error());
        key = std::move(*unlocked);
    }
    const std::string where = params.host + ":" + std::to_string(params.port);
    // Both this and `where` are copies, because handshake_error still reads them after params has
    // moved into the establish closure.
    const auto proxy = params.socks5_proxy;
    auto handshake_error = [&](const std::string& text) {
        return proxy ? "SSH handshake (via " + *proxy + ") to " + where + " failed: " + text
                     : "SSH connect to " + where + " failed: " + text;
    };

    auto sock = co_await reach_server_until(params, cancel);
    if (!sock) co_return fail(sock.error());
    // Takes the descriptor out of asio without closing it. From here the connection's core owns it
    // and closes it, on failure as well.
    int fd = sock->release();

    // Which step failed decides the text: handshake failures carry the dial's prefix, auth failures not.
    auto stage = std::make_shared<bool>(false);
    // Runs on the owner thread, which can outlive this coroutine if the wait is unwound, so it
    // owns its captures and shares `stage` instead of referring to a local.
    SshEstablish establish = [params = std::move(params), ctx = std::move(ctx), log_id, stage,
                              key = std::move(key)](ssh_session s) {
        set_library_wait(s, kNoLibraryWaitLimit);
        if (auto st = ssh_handshake(s, params, &ctx); !st) return st;
        if (!log_id.empty()) log::at(log::Level::Debug, kTarget, "[SSH] [{}] handshake ok", log_id);
        *stage = true;
        auto st = authenticate(s, params, key);
        set_library_wait(s, kLibraryDefaultWait);
        return st;
    };
    auto conn = co_await start_ssh_connection(fd, std::move(config), std::move(establish), cancel);
    // A cancel shuts the socket down, so the blocked libssh step fails with a socket error of its
    // own; this puts "cancelled" in its place.
    if (!conn && cancel_fired(cancel)) co_return fail("cancelled");
    if (!conn) co_return fail(*stage ? conn.error() : handshake_error(conn.error()));
    co_return std::move(*conn);
}

rt::Task<Result<std::shared_ptr<SshConnection>>> ssh_client_dial(std::shared_ptr<SshService> ssh,
                                                                 std::string session_id, SshConnectParams params,
                                                                 std::optional<std::uint32_t> keepalive_interval,
                                                                 SharedSshKey key,
                                                                 std::optional<rt::CancelToken> cancel) {
    // Follows the order in authenticate: with both a key and a password given, the key is what is
    // used and logged.
    const char* auth = params.private_key_pem ? "key" : params.password ? "password" : "none";
    log::at(log::Level::Info, kTarget, "[SSH] [{}] connect host:{}:{} user:{} auth:{} via:{}", session_id, params.host,
            params.port, params.username, auth, params.socks5_proxy.value_or("direct"));
    auto config = ssh_client_config(keepalive_interval);
    if (config.keepalive_interval)
        log::at(log::Level::Info, kTarget, "[SSH] [{}] keepalive enabled interval:{}s", session_id,
                *config.keepalive_interval);
    auto known_hosts = ssh->known_hosts();
    if (!known_hosts) co_return fail("Known-hosts service unavailable");
    // Runs before anything is unlocked or dialled, and before params is moved into the dial.
    auto ctx = ssh_service_v2::check_connect_preconditions(known_hosts, params.host, params.port,
                                                           params.socks5_proxy.has_value(), params.host_key_identity);
    if (!ctx) co_return fail(ctx.error());

    auto conn = co_await dial_and_authenticate(session_id, std::move(params), std::move(*ctx), std::move(config),
                                               std::move(key), std::move(cancel));
    if (!conn) co_return fail(conn.error());
    log::at(log::Level::Info, kTarget, "[SSH] [{}] authenticated", session_id);
    co_return std::move(*conn);
}

rt::Task<Status> ssh_client_connect(std::shared_ptr<SshService> ssh, std::string session_id, SshConnectParams params,
                                    std::optional<std::uint32_t> keepalive_interval) {
    // params is passed as a copy because the staged entry needs it afterwards. With no key and no
    // cancel token given, the dial unlocks the key itself and runs until it succeeds or fails.
    auto conn = co_await ssh_client_dial(ssh, session_id, params, keepalive_interval);
    if (!conn) co_return fail(conn.error());
    auto slot = std::make_shared<ConnectionSlot>();
    slot->connection = std::move(*conn);
    StagedConnection staged{std::move(params), std::move(slot)};
    // Reached only with an authenticated connection, so a failed connect leaves an entry already
    // staged under this id in place.
    ssh->insert_staged(session_id, std::move(staged));
    log::at(log::Level::Info, kTarget, "[SSH] [{}] connect ok", session_id);
    co_return Status{};
}

}  // namespace orv
