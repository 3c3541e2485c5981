// OpenSSH's sftp-server started as a child on pipes: a real SFTP peer without SSH.
#pragma once

#include <csignal>

#include <signal.h>
#include <sys/wait.h>

#include <memory>

#include "core/runtime.hpp"
#include "services/sftp/sftp_client.hpp"
#include "services/sftp/sftp_pipe_stream.hpp"

namespace orv::testing {

inline constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// Starts sftp-server on pipes. Tests stop or kill the server under the client, and a cancelled transfer may
// still close its handle after the server is gone: a write to its pipe must fail with EPIPE, not end the run.
inline Result<ChildStream> start_sftp_server(const std::vector<std::string>& args = {}) {
    std::signal(SIGPIPE, SIG_IGN);
    return spawn_child_stream(kSftpServer, args);
}

struct LocalSftpServer {
    std::shared_ptr<SftpClient> client;
    pid_t pid = -1;

    explicit LocalSftpServer(std::vector<std::string> args = {}, SftpClient::Options options = {}) {
        auto child = start_sftp_server(args);
        if (!child) return;
        pid = child->pid;
        auto started = rt::block_on(SftpClient::start(child->stream, options));
        if (started) client = *started;
    }
    ~LocalSftpServer() {
        client.reset();
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Stops the server in its tracks (it keeps the pipes open but never answers).
    void freeze() const { ::kill(pid, SIGSTOP); }
    void thaw() const { ::kill(pid, SIGCONT); }
};

}  // namespace orv::testing
