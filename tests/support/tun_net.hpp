// Two network namespaces joined by a veth pair, made and removed by the test: A (the machine with the tunnel,
// 192.0.2.2, default route through B) and B (192.0.2.1, the exit's SSH server on 203.0.113.7 and a service
// address 198.51.100.10, both on its loopback). Programs started in them are ended and reaped at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace orv::testing {

// Why the namespace tests cannot run here, or none.
std::optional<std::string> tun_net_unavailable();

// Runs a command to its end; its exit code (-1 on a signal) and its output.
struct Ran {
    int code = -1;
    std::string out;
};
Ran run_cmd(const std::vector<std::string>& argv);

// Waits for `ready`, checking every 20 ms, at most `limit`.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);

// This thread (and every process it starts from now on) lives in namespace `ns` until the end of the scope.
class InNetns {
public:
    explicit InNetns(const std::string& ns);
    ~InNetns();
    InNetns(const InNetns&) = delete;
    InNetns& operator=(const InNetns&) = delete;
    bool entered() const { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

class TunNet {
public:
    TunNet();
    ~TunNet();
    TunNet(const TunNet&) = delete;
    TunNet& operator=(const TunNet&) = delete;

    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Starts `argv` inside namespace `ns` with its output in `log` (and `env` added); its pid.
    pid_t start_in(const std::string& ns, const std::vector<std::string>& argv, const std::filesystem::path& log,
                   const std::map<std::string, std::string>& env = {});
    // Waits for a started program's end; its exit code (-1 on a signal, none when still running at the limit).
    std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);
    // Ends a started program (TERM, then KILL) and reaps it.
    void stop(pid_t pid);

    // sshd in B on 203.0.113.7:22 and 198.51.100.10:22 for root with a key of the test's (`client_key` in the
    // folder), and an HTTP server on 198.51.100.10:8080.
    void start_exit_services();
    // `ssh -N -D 127.0.0.1:41080` from A to B: a real SOCKS5 proxy whose far end is the exit.
    void start_socks_proxy();
    // dnsmasq in B on 198.51.100.10:53 (UDP and TCP) answering svc.test with 198.51.100.10.
    void start_dnsmasq();
    std::filesystem::path http_log() const { return dir() / "http.log"; }
    std::filesystem::path ssh_log() const { return dir() / "ssh.log"; }
    std::filesystem::path dnsmasq_log() const { return dir() / "dnsmasq.log"; }

    // `ip -n A route` and `ip -n A link` as text.
    std::string routes_a() const;
    std::string links_a() const;
    std::string resolv_conf_a() const;
    // A second veth pair between A (100.64.2.2) and B (100.64.2.1), the new uplink; moves A's default route
    // onto it.
    void move_uplink();

private:
    std::string a_;
    std::string b_;
    TempDir dir_;
    std::vector<pid_t> started_;
};

}  // namespace orv::testing
