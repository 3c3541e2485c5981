#include "services/mesh_ssh/mesh_ssh_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "filelog/log.hpp"
#include "services/mesh_ssh/auth_state.hpp"
#include "services/mesh_ssh/mesh_connection.hpp"

namespace orv::mesh_ssh {

using log::Level;

namespace {

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

Endpoint endpoint_of(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return Endpoint{buf, ntohs(a.sin_port)};
}

Result<std::pair<UniqueFd, Endpoint>> bind_listener(const Endpoint& where) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(where.port);
    if (::inet_pton(AF_INET, where.address.c_str(), &addr.sin_addr) != 1) return fail("invalid address");
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(last_os_error());
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(last_os_error());
    if (::listen(fd.get(), 128) != 0) return fail(last_os_error());
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(last_os_error());
    return std::pair{std::move(fd), endpoint_of(bound)};
}

}  // namespace

// One started listener: its socket, the library's server settings with the host key, and the accept thread.
class Listener {
public:
    Listener(std::shared_ptr<ServerShared> shared, UniqueFd fd, Endpoint bound, ssh_bind bind)
        : shared_(std::move(shared)),
          fd_(std::move(fd)),
          bound_(std::move(bound)),
          bind_(bind),
          stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~Listener() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        ssh_bind_free(bind_);
    }
    const Endpoint& bound() const { return bound_; }
    bool ended() const { return ended_.load(); }

private:
    // False once the stop was asked for.
    bool wait(int extra_fd, int timeout_ms) {
        pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {extra_fd, POLLIN, 0}};
        ::poll(fds, extra_fd >= 0 ? 2 : 1, timeout_ms);
        return !(fds[0].revents & POLLIN);
    }

    void accept_loop() {
        bool failing = false;
        const auto retry = static_cast<int>(shared_->settings().accept_retry.count());
        while (wait(fd_.get(), -1)) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
                if (!failing)
                    log::at(Level::Warn, kServerTarget, "[MeshSSH] SSH accept failed retrying error:{}",
                            last_os_error());
                failing = true;
                if (!wait(-1, retry)) break;
                continue;
            }
            if (failing) {
                log::at(Level::Info, kServerTarget, "[MeshSSH] SSH listener accepting recovered");
                failing = false;
            }
            const auto from = endpoint_of(peer);
            std::optional<std::string> origin;
            if (!admitted(fd, from, origin)) continue;
            // Small packets (SFTP status replies, window adjusts, keystrokes) go out at once: waiting for the
            // peer's delayed acknowledgement would stall a transfer for tens of milliseconds at a time.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (auto r = setup_connection(UniqueFd(fd), from, origin); !r)
                log::at(Level::Warn, kServerTarget, "[MeshSSH] SSH connection setup failed error:{}", r.error());
        }
        // The end of the accept side ends every live session.
        shared_->revoke_all_connections();
        ended_ = true;
    }

    // Whether the connection may start authenticating; `origin` learns its peer. A refused one is closed here.
    // At the overall cap with no peer that would give way, the peer is not asked for: a flood then costs the
    // daemon no question.
    bool admitted(int fd, const Endpoint& from, std::optional<std::string>& origin) {
        auto admission = shared_->admission(std::nullopt);
        if (admission != Admission::AtCap) {
            origin = shared_->origin_of(from);
            admission = shared_->take_place(origin);
        }
        if (admission == Admission::AtCap || admission == Admission::PeerAtCap) {
            refuse(fd, admission, origin);
            return false;
        }
        // A place given up keeps the server at its cap: the episodes of refusals go on.
        if (admission == Admission::GivenWay)
            given_way();
        else
            accepting_again(origin);
        return true;
    }

    void given_way() {
        if (given_way_++ == 0)
            log::at(Level::Warn, kServerTarget,
                    "[MeshSSH] unauthenticated connections at cap:{} — ending the oldest of the busiest peer for each "
                    "connection of a peer holding fewer",
                    shared_->settings().max_unauthenticated);
    }

    // A connection beyond the cap of unauthenticated ones, or beyond its peer's share of them, is reset at once:
    // it never gets a thread, and the reset leaves no closing state behind on this side. One line per episode
    // (of the server, or of the peer), not one per connection.
    void refuse(int fd, Admission why, const std::optional<std::string>& origin) {
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        if (why == Admission::AtCap) {
            if (refused_++ == 0)
                log::at(Level::Warn, kServerTarget,
                        "[MeshSSH] unauthenticated connections at cap:{} — refusing new connections",
                        shared_->settings().max_unauthenticated);
            return;
        }
        if (refused_by_peer_[*origin]++ == 0)
            log::at(Level::Warn, kServerTarget,
                    "[MeshSSH] unauthenticated connections of peer:{} at cap:{} — refusing its new connections",
                    *origin, shared_->settings().max_unauthenticated_per_peer);
    }

    void accepting_again(const std::optional<std::string>& origin) {
        if (given_way_ > 0) {
            log::at(Level::Info, kServerTarget,
                    "[MeshSSH] below the unauthenticated cap again after ending connections:{} of the busiest peers",
                    given_way_);
            given_way_ = 0;
        }
        if (refused_ > 0) {
            log::at(Level::Info, kServerTarget,
                    "[MeshSSH] accepting again after refusing connections:{} over the unauthenticated cap", refused_);
            refused_ = 0;
        }
        if (!origin) return;
        if (auto it = refused_by_peer_.find(*origin); it != refused_by_peer_.end()) {
            log::at(Level::Info, kServerTarget,
                    "[MeshSSH] accepting again from peer:{} after refusing its connections:{}", *origin, it->second);
            refused_by_peer_.erase(it);
        }
    }

    Status setup_connection(UniqueFd fd, Endpoint peer, std::optional<std::string> origin) {
        UniqueFd duplicate(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!duplicate) return fail(last_os_error());
        auto control = std::make_shared<ConnectionControl>();
        auto id = shared_->new_client(peer, std::move(duplicate), control, std::move(origin));
        if (!id) return fail(id.error());
        ssh_session session = ssh_new();
        if (!session) {
            shared_->unregister_connection(*id);
            return fail("out of memory");
        }
        // From here the session owns the socket.
        if (ssh_bind_accept_fd(bind_, session, fd.release()) != SSH_OK) {
            std::string error = ssh_get_error(bind_);
            ssh_free(session);
            shared_->unregister_connection(*id);
            return fail(error);
        }
        start_connection_thread(ConnectionStart{shared_, *id, std::move(peer), std::move(control), session});
        return {};
    }

    std::shared_ptr<ServerShared> shared_;
    UniqueFd fd_;
    Endpoint bound_;
    ssh_bind bind_;
    UniqueFd stop_;
    std::atomic<bool> ended_{false};
    std::uint64_t refused_ = 0;    // connections refused since the cap was last reached (accept thread only)
    std::uint64_t given_way_ = 0;  // connections ended for a peer holding fewer, since then
    std::map<std::string, std::uint64_t> refused_by_peer_;  // the same per peer at its share
    std::thread thread_;
};

MeshSshServer::MeshSshServer(MeshSshSettings settings) : shared_(std::make_shared<ServerShared>(settings)) {
    library_init();
}

MeshSshServer::~MeshSshServer() {
    std::lock_guard l(slot_m_);
    listener_.reset();
}

std::expected<Endpoint, MeshSshServerError> MeshSshServer::start(MeshSshServerConfig config) {
    using Kind = MeshSshServerError::Kind;
    std::lock_guard l(slot_m_);
    if (listener_) return std::unexpected(MeshSshServerError{Kind::AlreadyRunning, listener_->bound().text()});
    shared_->seed_authorized_pubkeys(config.authorized_pubkeys);
    ssh_key key = nullptr;
    // The host key is never encrypted; a request for a passphrase is declined rather than asked on a terminal.
    auto no_passphrase = [](const char*, char*, size_t, int, int, void*) { return -1; };
    if (ssh_pki_import_privkey_base64(config.host_key.c_str(), nullptr, no_passphrase, nullptr, &key) != SSH_OK || !key)
        return std::unexpected(MeshSshServerError{Kind::KeyGeneration, "the host key does not parse"});
    auto bound = bind_listener(config.bind);
    if (!bound) {
        ssh_key_free(key);
        return std::unexpected(MeshSshServerError{Kind::Bind, bound.error()});
    }
    log::at(Level::Info, kServerTarget, "[MeshSSH] listening bind:{} tarsel_id:{} authorized_pubkeys:{}",
            bound->second.text(), config.tarsel_id, config.authorized_pubkeys.size());
    ssh_bind bind = ssh_bind_new();
    int verbosity = SSH_LOG_NOLOG;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_LOG_VERBOSITY, &verbosity);
    int rc = ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind takes the key
    if (rc != SSH_OK) {                                                     // the key stays with the bind either way
        ssh_bind_free(bind);
        return std::unexpected(MeshSshServerError{Kind::KeyGeneration, "the host key was refused"});
    }
    auto endpoint = bound->second;
    listener_ = std::make_unique<Listener>(shared_, std::move(bound->first), endpoint, bind);
    return endpoint;
}

std::expected<void, MeshSshServerError> MeshSshServer::stop() {
    std::lock_guard l(slot_m_);
    if (!listener_) return std::unexpected(MeshSshServerError{MeshSshServerError::Kind::NotRunning, ""});
    log::at(Level::Info, kServerTarget, "[MeshSSH] stopping listener:{}", listener_->bound().text());
    listener_.reset();
    return {};
}

ListenerHealth MeshSshServer::listener_health() {
    std::lock_guard l(slot_m_);
    if (!listener_) return {};
    return ListenerHealth{listener_->ended() ? ListenerHealth::State::Died : ListenerHealth::State::Serving,
                          listener_->bound()};
}

std::expected<std::uint64_t, MeshSshServerError> MeshSshServer::apply_access_policy(
    std::optional<std::vector<Fingerprint>> allowed) {
    return shared_->apply_access_policy(std::move(allowed));
}

void MeshSshServer::set_authorized_pubkeys(std::vector<std::string> lines) {
    shared_->set_authorized_pubkeys(std::move(lines));
}

void MeshSshServer::revoke_all_connections() { shared_->revoke_all_connections(); }

void MeshSshServer::set_peer_identifier(std::function<std::string(const Endpoint&)> identify) {
    shared_->set_peer_identifier(std::move(identify));
}

void MeshSshServer::set_unknown_pubkey_hook(std::function<void()> hook) {
    shared_->set_unknown_pubkey_hook(std::move(hook));
}

std::vector<std::string> MeshSshServer::authorized_pubkeys() const { return shared_->authorized_pubkeys(); }

std::size_t MeshSshServer::connection_count() const { return shared_->connection_count(); }

bool MeshSshServer::wait_connections_ended(std::chrono::milliseconds limit) {
    return shared_->threads().wait_none_for(limit);
}

}  // namespace orv::mesh_ssh
