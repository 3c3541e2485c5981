// OpenSSH's own client as the baseline of a benchmark: `ssh -N` to a test sshd with a key and one cipher,
// with the forwarding options a benchmark gives (-L ... or -D ...), stopped with the object.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/sshd_server.hpp"

extern char** environ;

namespace orv::testing {

// Listens on `port` (a free loopback port) by the forwarding option `forward` ("-L" or "-D") with `spec`.
struct OpenSshClient {
    pid_t pid = -1;
    std::uint16_t port = 0;
    OpenSshClient(const SshdServer& sshd, const TestKeyPair& key, const char* cipher, const std::string& forward,
                  const std::string& spec, std::uint16_t listen_port) {
        port = listen_port;
        std::vector<std::string> args = {"/usr/bin/ssh",
                                         "-F",
                                         "/dev/null",
                                         "-N",
                                         "-p",
                                         std::to_string(sshd.port()),
                                         "-i",
                                         key.private_path.string(),
                                         "-c",
                                         cipher,
                                         "-o",
                                         "IdentitiesOnly=yes",
                                         "-o",
                                         "BatchMode=yes",
                                         "-o",
                                         "StrictHostKeyChecking=no",
                                         "-o",
                                         "UserKnownHostsFile=/dev/null",
                                         "-o",
                                         "LogLevel=ERROR",
                                         forward,
                                         spec,
                                         sshd.user().name + "@127.0.0.1"};
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
        for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~OpenSshClient() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    OpenSshClient(const OpenSshClient&) = delete;
    OpenSshClient& operator=(const OpenSshClient&) = delete;
};

}  // namespace orv::testing
