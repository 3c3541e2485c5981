// The dial step of a managed session: connect and authenticate with the session's settings, without staging
// the connection (the lifecycle stages it only while it still wants it).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "services/sessions/session_manager.hpp"
#include "services/ssh/key_unlock.hpp"
#include "services/ssh/ssh_service.hpp"

namespace orv {

class MeshService;
class SshConnection;

struct DialledSession {
    std::shared_ptr<SshConnection> connection;
    SshConnectParams params;
};

// Why a dial failed, and whether trying again can help: `final` when it cannot (the peer device is offline).
struct DialFailure {
    std::string reason;
    bool final = false;
};

SshConnectParams connect_params_of(const SessionConfig& config);

// A dial through this device's own mesh daemon (`mesh` may be absent: no mesh dial then) first asks the daemon
// about the peer device, and asks again when the dial fails, since the daemon may have learnt meanwhile that the
// peer left: a peer it lists offline ends the dial with "<name> is offline in your mesh", final.
// `key`: the session's private key, unlocked already (none: the dial unlocks it itself). `stop` ends the dial at
// whatever step it waits in, closing its socket and ending its thread ("cancelled").
rt::Task<std::expected<DialledSession, DialFailure>> dial_session(std::shared_ptr<SshService> ssh,
                                                                  std::shared_ptr<MeshService> mesh,
                                                                  std::string session_id, SessionConfig config,
                                                                  SharedSshKey key = nullptr,
                                                                  std::optional<rt::CancelToken> stop = {});

}  // namespace orv
