// A signed-in device whose mesh daemon is the stand-in: the stand-in is installed in the data directory's
// `binaries` (where the program looks for the daemon last), shares one network file with the other devices
// of the test, and each device has a runtime folder (its daemon socket) and a SOCKS5 port of its own. The
// stand-in daemon's control server is the stand-in service's mesh broker; the device's browser is a script
// that notes every address it is asked to open and, unless the test approves by hand, clicks "Approve" on
// an enrolment's approval page.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/dev_service.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port kept for a device's daemon while the device lives: bound with SO_REUSEADDR and never
// listening, so the daemon (which binds the same way) can take it while nothing else is handed it.
class HeldPort {
public:
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// A loopback port free at the time of the call.
inline std::uint16_t free_loopback_port() { return HeldPort().port(); }

inline bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    // A zombie has ended: only its parent's reaping is left.
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// One raw request to a local API socket; the whole reply.
inline std::string local_api_call(const fs::path& socket, const std::string& method, const std::string& target,
                                  const std::string& body = {}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    auto req = method + " " + target + " HTTP/1.1\r\nHost: local-tailscaled.sock\r\nConnection: close\r\n" +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(fd, req.data(), req.size());
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

struct MeshDevice {
    MeshDevice(DevService& svc, const fs::path& network, json::Value standin = json::Value::object(),
               InvokeDriver::Env extra = {})
        : svc_(svc) {
        // A data directory other than the default one is named by the device's XDG_DATA_HOME.
        if (auto it = extra.find("XDG_DATA_HOME"); it != extra.end() && it->second && !it->second->empty())
            data_home = *it->second;
        else
            data_home = home.path() / ".local/share";
        ::chmod(runtime.path().c_str(), 0700);
        fs::create_directories(data_dir() / "binaries");
        fs::create_symlink(ORV_FAKE_TAILSCALED_PATH, data_dir() / "binaries" / "tailscaled");
        standin["network"] = network.string();
        if (!standin.contains("approve")) standin["approve"] = "broker";
        standin["control_port"] = svc.control_port();
        write_file(data_dir() / "binaries" / "tailscaled-standin.json", standin.dump());
        fs::create_directories(home.path() / "bin");
        write_file(home.path() / "bin" / "xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n" +
                       "case \"$1\" in */mesh/enroll/*)\n  [ -e '" + (home.path() / "approve-in-browser").string() +
                       "' ] && curl -s -o /dev/null --cacert '" + svc.ca_file() + "' --connect-to '" +
                       svc.connect_to() + "' -d decision=approve \"$1\";;\nesac\nexit 0\n");
        fs::permissions(home.path() / "bin" / "xdg-open", fs::perms::owner_all);
        write_file(home.path() / "approve-in-browser", "");
        env = svc.env();
        const char* path = ::getenv("PATH");
        env["PATH"] = (home.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
        env["XDG_RUNTIME_DIR"] = runtime.path().string();
        env["ORVTERMINAL_TEST_MESH_SOCKS5_PORT"] = std::to_string(socks_port_.port());
        env["ORVTERMINAL_TEST_MESH_RUNNING_WAIT_MS"] = "3000";
        for (const auto& [k, v] : extra) env[k] = v;
        start();
    }
    void start() {
        harness.reset();
        harness = std::make_unique<InvokeDriver>(home, env);
        // A restart keeps the session of the run before.
        if (harness->call("auth_is_authenticated").value("ok", false)) return;
        account = sign_in(*harness, svc_);
    }
    json::Value call(const std::string& command, const json::Value& args = json::Value::object()) {
        return harness->call(command, args, 40s);
    }
    fs::path data_dir() const { return data_home / "orvantix-terminal"; }
    fs::path mesh_state() const {
        for (const auto& e : fs::recursive_directory_iterator(data_dir() / "users"))
            if (e.path().filename() == "mesh-state") return e.path();
        return {};
    }
    // What the stand-in recorded of its last start: argv, env and pid.
    json::Value launch() const {
        auto text = read_file(mesh_state() / "standin-launch.json");
        auto v = json::parse_strict(text);
        return v ? *v : json::Value();
    }
    pid_t daemon_pid() const {
        auto l = launch();
        return l.is_object() ? l.value("pid", 0) : 0;
    }
    fs::path socket() const { return launch()["argv"][6].get<std::string>(); }
    // Every raw request the stand-in received, oldest first.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(mesh_state() / "standin-requests.log"));
        for (std::string line; std::getline(in, line);)
            if (auto v = json::parse_strict(line)) out.push_back((*v)["raw"].get<std::string>());
        return out;
    }
    std::string log() const { return read_log(data_dir() / "logs/app.log"); }
    json::Value status() { return call("mesh_status").value("ok", json::Value()); }
    // Turns the mesh on; a refusal carries the answer and the log.
    ::testing::AssertionResult enable(const std::string& hostname) {
        auto on = call("mesh_enable", {{"hostname", hostname}});
        if (on.contains("ok")) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "mesh_enable: " << on.dump() << "\n" << log();
    }
    fs::path opened_file() const { return home.path() / "opened"; }
    // The addresses the device's browser was asked to open, oldest first.
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(opened_file()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The approval page stays unanswered until the test settles the request.
    void approve_by_hand() { fs::remove(home.path() / "approve-in-browser"); }
    // One raw request to this device's daemon socket.
    std::string daemon_call(const std::string& method, const std::string& target) {
        return local_api_call(socket(), method, target);
    }

    DevService& svc_;
    HeldPort socks_port_;
    TempDir home;
    TempDir runtime;
    fs::path data_home;
    InvokeDriver::Env env;
    std::unique_ptr<InvokeDriver> harness;
    std::optional<json::Value> account;
};

// One SOCKS5 CONNECT (no authentication) to an IPv4 address; the connected socket, or -1 with the reply code.
inline int socks_connect(std::uint16_t proxy, const std::string& ip, std::uint16_t port, int* reply) {
    int fd = tcp_connect(proxy);
    if (fd < 0) return -1;
    unsigned char hello[3] = {5, 1, 0}, choice[2];
    (void)!::write(fd, hello, 3);
    if (::read(fd, choice, 2) != 2) return ::close(fd), -1;
    in_addr addr{};
    ::inet_pton(AF_INET, ip.c_str(), &addr);
    unsigned char req[10] = {5, 1, 0, 1};
    std::memcpy(req + 4, &addr, 4);
    req[8] = static_cast<unsigned char>(port >> 8);
    req[9] = static_cast<unsigned char>(port & 0xff);
    (void)!::write(fd, req, sizeof req);
    unsigned char rep[10];
    std::size_t got = 0;
    while (got < sizeof rep) {
        auto n = ::read(fd, rep + got, sizeof rep - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    *reply = got >= 2 ? rep[1] : -1;
    if (*reply != 0) return ::close(fd), -1;
    return fd;
}

// A service and a network file for one test.
struct MeshWorld {
    TempDir dir;
    DevService svc{dir};
    fs::path network() const { return dir / "network.json"; }
};

}  // namespace orv::testing
