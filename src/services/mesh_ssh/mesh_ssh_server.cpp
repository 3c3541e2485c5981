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

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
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
    // The system's largest backlog: the accept takes connections as fast as they come, and a daemon's forward
    // never waits for a place in a full backlog behind a local flood.
    if (::listen(fd.get(), SOMAXCONN) != 0) return fail(last_os_error());
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(last_os_error());
    return std::pair{std::move(fd), endpoint_of(bound)};
}

}  // namespace

// An accepted connection that waits to be named by the peer identifier.
struct Arrival {
    UniqueFd fd;
    Endpoint from;
};

// One started listener: its socket, the library's server settings with the host key, the accept thread and the
// threads that name the peers of accepted connections.
class Listener {
public:
    Listener(std::shared_ptr<ServerShared> shared, UniqueFd fd, Endpoint bound, ssh_bind bind)
        : shared_(std::move(shared)),
          fd_(std::move(fd)),
          bound_(std::move(bound)),
          bind_(bind),
          stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          room_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        for (std::size_t i = 0; i < std::max<std::size_t>(shared_->settings().naming_threads, 1); ++i)
            namers_.emplace_back([this] { name_arrivals(); });
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~Listener() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_.get(), &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        {
            std::lock_guard l(naming_m_);
            stopping_ = true;
            naming_.clear();
        }
        naming_cv_.notify_all();
        for (auto& t : namers_) t.join();
        // The end of the accept side ends every live session.
        shared_->revoke_all_connections();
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
        while (wait_for_room() && wait(fd_.get(), -1)) {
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
            arrive(UniqueFd(fd), endpoint_of(peer));
        }
        ended_ = true;
    }

    // The accept never waits for a peer to be named: a connection that needs its peer's name waits among the
    // arrivals, and only when too many wait does the accept pause. At the overall cap with no peer that would
    // give way, the peer is not asked for: a flood then costs the daemon no question.
    void arrive(UniqueFd fd, Endpoint from) {
        if (!shared_->names_peers()) return decide(std::move(fd), from, std::nullopt);
        if (shared_->admission(std::nullopt) == Admission::AtCap) {
            std::lock_guard l(admit_m_);
            return refuse(std::move(fd), Admission::AtCap, std::nullopt);
        }
        {
            std::lock_guard l(naming_m_);
            naming_.push_back(Arrival{std::move(fd), std::move(from)});
        }
        naming_cv_.notify_one();
    }

    // False once the stop was asked for; otherwise there is room for one more arrival.
    bool wait_for_room() {
        for (;;) {
            {
                std::lock_guard l(naming_m_);
                if (naming_.size() < shared_->settings().max_naming) return true;
            }
            if (!wait(room_.get(), -1)) return false;
            std::uint64_t v = 0;
            [[maybe_unused]] auto n = ::read(room_.get(), &v, sizeof v);
        }
    }

    // One namer: takes the oldest arrival, asks for its peer, then decides on it.
    void name_arrivals() {
        for (;;) {
            Arrival a;
            {
                std::unique_lock l(naming_m_);
                naming_cv_.wait(l, [this] { return stopping_ || !naming_.empty(); });
                if (stopping_) return;
                const bool was_full = naming_.size() >= shared_->settings().max_naming;
                a = std::move(naming_.front());
                naming_.pop_front();
                if (was_full) {
                    std::uint64_t one = 1;
                    [[maybe_unused]] auto n = ::write(room_.get(), &one, sizeof one);
                }
            }
            auto origin = shared_->origin_of(a.from);
            decide(std::move(a.fd), a.from, std::move(origin));
        }
    }

    // Whether the connection may start authenticating, and then its start. The decision and the registration
    // are one step, so that the places are never overtaken by connections named side by side.
    void decide(UniqueFd fd, const Endpoint& from, std::optional<std::string> origin) {
        std::lock_guard l(admit_m_);
        const auto admission = shared_->take_place(origin);
        if (admission == Admission::AtCap || admission == Admission::PeerAtCap)
            return refuse(std::move(fd), admission, origin);
        // A place given up keeps the server at its cap: the episodes of refusals go on.
        if (admission == Admission::GivenWay)
            given_way();
        else
            accepting_again(origin);
        // Small packets (SFTP status replies, window adjusts, keystrokes) go out at once: waiting for the
        // peer's delayed acknowledgement would stall a transfer for tens of milliseconds at a time.
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (auto r = setup_connection(std::move(fd), from, std::move(origin)); !r)
            log::at(Level::Warn, kServerTarget, "[MeshSSH] SSH connection setup failed error:{}", r.error());
    }

    void given_way() {
        if (given_way_++ == 0)
            log::at(Level::Warn, kServerTarget,
                    "[MeshSSH] unauthenticated connections at cap:{} — ending the oldest of the busiest peer for each "
                    "connection of a peer holding fewer",
                    shared_->settings().max_unauthenticated);
    }

    // A connection that finds every place before authentication taken, with none given up to it (or its peer
    // holding its share), is reset at once: it never gets a thread, and the reset leaves no closing state behind
    // on this side. One line per episode (of the server, or of the peer), not one per connection. Under
    // `admit_m_`.
    void refuse(UniqueFd fd, Admission why, const std::optional<std::string>& origin) {
        linger reset{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        fd.reset();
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
    UniqueFd room_;  // told when an arrival was taken from a full queue
    std::atomic<bool> ended_{false};
    std::mutex naming_m_;
    std::condition_variable naming_cv_;
    std::deque<Arrival> naming_;  // in their order of arrival
    bool stopping_ = false;
    std::mutex admit_m_;                                    // the decisions, and the episode counts below
    std::uint64_t refused_ = 0;                             // connections refused since the cap was last reached
    std::uint64_t given_way_ = 0;                           // connections ended for a peer holding fewer, since then
    std::map<std::string, std::uint64_t> refused_by_peer_;  // the same per peer at its share
    std::vector<std::thread> namers_;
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
