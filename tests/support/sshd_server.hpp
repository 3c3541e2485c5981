// A real OpenSSH sshd on a free loopback port, for tests that need an SSH peer. It runs as root (sshd needs
// it to switch users) and logs in a local test account made once per machine; a test that cannot get root
// is skipped with `SshdServer::unavailable()`'s reason (a server made there anyway does nothing, and its
// `start` gives that reason).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace orv::testing {

// The local account the server logs in.
struct SshTestUser {
    std::string name;
    std::string password;
    std::filesystem::path home;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Creates (once, idempotently, safe across parallel test processes) the test account "orvtest" with its
// password and home. Fails with a reason when that is not possible here.
std::optional<std::string> ensure_test_user(SshTestUser& out);

// A key pair made by ssh-keygen in a folder of the caller's.
struct TestKeyPair {
    std::filesystem::path private_path;
    std::string private_text;
    std::string public_line;  // "ssh-ed25519 AAAA... comment"
};
// type: "ed25519", "rsa", "ecdsa" (bits picks the curve for ecdsa: 256/384/521); format: "" (OpenSSH),
// "PEM" (PKCS#1 / SEC1) or "PKCS8"; passphrase may be empty. `rounds`: bcrypt-pbkdf rounds of an encrypted
// OpenSSH key (ssh-keygen -a; 0: its default of 16). Making the key costs the derivation once.
TestKeyPair make_key_pair(const std::filesystem::path& dir, const std::string& name, const std::string& type,
                          int bits = 0, const std::string& passphrase = "", const std::string& format = "",
                          int rounds = 0);

// The arguments before the destination of an OpenSSH client as a test runs it: no configuration file, agent or
// known-hosts file of the machine's, the key at `key` alone, never a prompt, and OpenSSH's defaults otherwise
// (no keep-alive of its own).
inline std::vector<std::string> openssh_options(const std::filesystem::path& key) {
    return {"-F", "/dev/null",
            "-i", key.string(),
            "-o", "IdentitiesOnly=yes",
            "-o", "IdentityAgent=none",
            "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR"};
}

struct SshdOptions {
    // Host key type for ssh-keygen ("ed25519", "rsa", "ecdsa").
    std::string host_key_type = "ed25519";
    // Lines added to the configuration as they stand.
    std::vector<std::string> extra_config;
    // How long start-up may take.
    int start_timeout_ms = 10000;
    // sshd's LogLevel (DEBUG1 shows every channel request).
    std::string log_level = "VERBOSE";
    // The network namespace sshd runs in (none: this one's) and the address it listens on there.
    std::string netns;
    std::string listen_address = "127.0.0.1";
};

class SshdServer {
public:
    // Why sshd cannot run here (not root, no sshd binary, no user), or none.
    static std::optional<std::string> unavailable();

    explicit SshdServer(SshdOptions options = {});
    ~SshdServer();
    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    // Starts the server on a free port (the same port again after `stop`); fails with sshd's log.
    std::optional<std::string> start();
    // TERM to the listener and every connection process; waits for them.
    void stop();
    // Stops, makes a new host key and starts again on the same port.
    std::optional<std::string> restart_with_new_host_key();

    std::uint16_t port() const { return port_; }
    const SshTestUser& user() const { return user_; }
    // The host public key as an OpenSSH line "type base64".
    std::string host_public_key() const;
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Replaces the keys this server accepts for the test user (OpenSSH public lines).
    void set_authorized_keys(const std::vector<std::string>& public_lines);
    // The file of the keys it accepts (root-owned, 0644, in a folder sshd's strict modes accept).
    std::filesystem::path authorized_keys_path() const { return auth_dir_ / "authorized_keys"; }
    // The sessions' TMUX_TMPDIR: the test user's own folder, removed with the server, so that a tmux a session
    // starts leaves no socket folder in /tmp. A test's own sockets for that user go here too.
    std::filesystem::path session_tmp_dir() const { return auth_dir_ / "tmp"; }

    pid_t listener_pid() const { return pid_; }
    // The per-connection sshd processes (direct children of the listener), oldest first.
    std::vector<pid_t> session_pids() const;
    // Sends `sig` to a connection process and everything below it (SIGSTOP freezes the whole session).
    static void signal_tree(pid_t root, int sig);

    // What sshd has logged so far.
    std::string log() const;

private:
    void make_host_key();
    void write_config();
    void read_log_loop(int fd);

    SshdOptions options_;
    std::optional<std::string> unavailable_;  // why sshd cannot run here; the server is then inert
    SshTestUser user_;
    TempDir dir_;
    std::filesystem::path auth_dir_;  // under the user's home, so StrictModes accepts it
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::thread log_thread_;
    std::atomic<bool> stop_reader_{false};
    mutable std::mutex log_mutex_;
    std::string log_;
};

// Descendants of a process (children first), read from /proc.
std::vector<pid_t> child_pids(pid_t parent);

// A free TCP port on 127.0.0.1 (bound and released; a small race is accepted in tests).
std::uint16_t free_loopback_port();

}  // namespace orv::testing
