// Single instance without a session bus: the first start holds a lock and listens on a Unix socket in a
// private directory; a later start hands its command line over that socket and ends. Both sides check that
// the peer runs as the same user.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orv::framework {

struct SecondStart {
    std::vector<std::string> argv;
    std::string cwd;
};

// `$XDG_RUNTIME_DIR/orvantix-terminal`, else `<data dir>/run`.
std::filesystem::path instance_dir(const std::filesystem::path& data_dir);

class InstanceServer {
public:
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    int fd() const { return listen_fd_; }
    // Accepts one connection and reads its command line; refuses a peer of another user.
    Result<SecondStart> accept_one();

private:
    friend struct InstanceClaim;
    InstanceServer(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}
    int lock_fd_;
    int listen_fd_;
};

// The outcome of claiming the instance: this process is the first (a server), or another one runs.
struct InstanceClaim {
    std::unique_ptr<InstanceServer> server;  // empty when another instance runs
    static Result<InstanceClaim> claim(const std::filesystem::path& dir);
};

// Sends this start's command line to the running instance and waits for its acknowledgement.
Status send_to_primary(const std::filesystem::path& dir, const SecondStart& start);

// Creates `dir` private to this user (0700), or refuses one that another user owns or others can enter.
Status ensure_private_instance_dir(const std::filesystem::path& dir);

}  // namespace orv::framework
