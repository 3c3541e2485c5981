// An application state with the services that live next to a server: SSH connections, managed sessions, port
// forwards and the database, for an account "acc-1" whose data lives in `data`; and a session to the server.
#pragma once

#include <memory>

#include "app_state/app_state.hpp"
#include "services/store/database.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

inline std::shared_ptr<AppState> session_state(const TempDir& data) {
    auto state = std::make_shared<AppState>();
    state->paths = std::make_shared<Paths>(data.path());
    state->paths->set_user("acc-1", "acc-1");
    state->known_hosts = std::make_shared<KnownHostsService>(state->paths);
    state->ssh = std::make_shared<SshService>();
    state->ssh->set_known_hosts(state->known_hosts);
    state->sessions = std::make_shared<SessionManager>(state->ssh);
    state->port_forwards = std::make_shared<PortForwardService>(state->ssh);
    state->db = init_open((data.path() / "data.db").string()).value();
    return state;
}

// A managed session to the test server's account by password (or to `port` on loopback when given).
inline SessionConfig session_config(const SshdServer& sshd, std::uint16_t port = 0) {
    SessionConfig c;
    c.host = "127.0.0.1";
    c.port = port ? port : sshd.port();
    c.username = sshd.user().name;
    c.password = sshd.user().password;
    c.cols = 80;
    c.rows = 24;
    return c;
}

}  // namespace orv::testing
