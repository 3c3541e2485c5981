// The dial step of a managed session: connect and authenticate with the session's settings, without staging
// the connection (the lifecycle stages it only while it still wants it).
#pragma once

#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/sessions/session_manager.hpp"
#include "services/ssh/ssh_service.hpp"

namespace orv {

class SshConnection;

struct DialledSession {
    std::shared_ptr<SshConnection> connection;
    SshConnectParams params;
};

SshConnectParams connect_params_of(const SessionConfig& config);

rt::Task<Result<DialledSession>> dial_session(std::shared_ptr<SshService> ssh, std::string session_id,
                                              SessionConfig config);

}  // namespace orv
