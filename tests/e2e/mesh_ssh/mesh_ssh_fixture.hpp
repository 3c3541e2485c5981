// A mesh SSH server on loopback with the device key as host key, and the real OpenSSH client against it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/mesh_ssh/host_key.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"
#include "support/env_guard.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

using namespace std::chrono_literals;
using mesh_ssh::MeshSshServer;
using mesh_ssh::MeshSshSettings;

// Settings with short delays, so that each login does not wait the product's two seconds per refusal.
inline MeshSshSettings quick_settings() {
    MeshSshSettings s;
    s.rejection_delay = 50ms;
    return s;
}

class MeshSshFixture : public ::testing::Test {
protected:
    // The served shells start in a home of the test's own: the account's startup files are not the test's, and
    // a slow one (a version manager waiting on its lock) would hold every shell's first prompt.
    void SetUp() override {
        std::filesystem::create_directories(dir / "shell-home");
        served_env.set("HOME", (dir / "shell-home").string());
        start_server(quick_settings());
    }

    void start_server(MeshSshSettings settings) {
        server.reset();
        server = std::make_unique<MeshSshServer>(settings);
        if (host.private_text.empty()) {
            auto key = mesh_ssh::generate_private_key(mesh_ssh::KeyAlgorithm::Ed25519, "orvantix-mesh");
            ASSERT_TRUE(key) << key.error();
            host = *key;
            client = make_key_pair(dir.path(), "client", "ed25519");
            std::filesystem::create_directories(dir / "home");
        }
        mesh_ssh::MeshSshServerConfig config;
        config.tarsel_id = "acct-1";
        config.host_key = host.private_text;
        auto bound = server->start(config);
        ASSERT_TRUE(bound) << bound.error().text();
        port = bound->port;
        server->set_authorized_pubkeys({client.public_line});
        // The host key is the device key: StrictHostKeyChecking passes only with it.
        auto fields = host.public_line.substr(0, host.public_line.rfind(' '));
        write_file(dir / "known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + fields + "\n");
    }

    std::vector<std::string> ssh_args(const std::vector<std::string>& extra, const std::string& user = "mesh",
                                      const std::optional<std::string>& key = std::nullopt) const {
        std::vector<std::string> a{"-F", "/dev/null",
                                   "-p", std::to_string(port),
                                   "-i", key.value_or(client.private_path.string()),
                                   "-o", "IdentitiesOnly=yes",
                                   "-o", "IdentityAgent=none",
                                   "-o", "BatchMode=yes",
                                   "-o", "UserKnownHostsFile=" + (dir / "known_hosts").string(),
                                   "-o", "StrictHostKeyChecking=yes",
                                   "-o", "LogLevel=ERROR",
                                   "-o", "ConnectTimeout=10",
                                   "-l", user};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // `ssh <options> 127.0.0.1 <command>`.
    ProcessResult ssh(const std::vector<std::string>& options, const std::string& command = "",
                      const std::string& input = "", std::map<std::string, std::optional<std::string>> env = {},
                      const std::string& user = "mesh") const {
        auto args = ssh_args(options, user);
        args.push_back("127.0.0.1");
        if (!command.empty()) args.push_back(command);
        ProcessOptions o;
        o.args = args;
        o.input = input;
        env["HOME"] = (dir / "home").string();
        o.env = env;
        o.timeout = 60s;
        return run_process("/usr/bin/ssh", o);
    }

    std::future<ProcessResult> ssh_async(const std::vector<std::string>& options, const std::string& command,
                                         const std::string& input = "") const {
        return std::async(std::launch::async, [=, this] { return ssh(options, command, input); });
    }

    // Waits until `path` holds a line (a process wrote its pid there).
    static std::optional<pid_t> wait_pid_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(path);
            long pid = 0;
            if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    static bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::kill(pid, 0) != 0) return true;
            // A zombie is gone for our purpose too: it runs no more.
            std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            if (std::getline(st, line) && line.find(") Z ") != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    TempDir dir;
    EnvGuard served_env;
    mesh_ssh::OpenSshPrivateKey host;
    TestKeyPair client;
    std::unique_ptr<MeshSshServer> server;
    std::uint16_t port = 0;
};

}  // namespace orv::testing
