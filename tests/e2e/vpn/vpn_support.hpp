// Real peers for the VPN mode's end-to-end tests: python's http.server and openssl's s_server on loopback,
// curl through the proxy, and a signed-in harness whose desktop proxy setting lives in a keyfile of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/dev_service.hpp"
#include "support/invoke_driver.hpp"
#include "support/live_process.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A folder of files served over plain HTTP by python and over TLS by openssl, both on loopback.
class FileServers {
public:
    explicit FileServers(const TempDir& dir) : root_(dir / "www") {
        std::filesystem::create_directories(root_);
        auto key = (dir / "key.pem").string();
        auto cert = (dir / "cert.pem").string();
        ProcessOptions o;
        o.args = {"req",    "-x509",    "-newkey",
                  "ec",     "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout",  key,
                  "-out",   cert,       "-days",
                  "1",      "-subj",    "/CN=localhost"};
        run_process("/usr/bin/openssl", o);
        std::tie(http_port_, http_) = serve_on_a_free_port([&](std::uint16_t port) {
            return std::make_unique<LiveProcess>(
                "/usr/bin/python3",
                std::vector<std::string>{"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                         "--directory", root_.string()},
                std::map<std::string, std::optional<std::string>>{});
        });
        std::tie(tls_port_, tls_) = serve_on_a_free_port([&](std::uint16_t port) {
            const auto script = "cd '" + root_.string() + "' && exec /usr/bin/openssl s_server -quiet -WWW -accept " +
                                std::to_string(port) + " -cert '" + cert + "' -key '" + key + "'";
            return std::make_unique<LiveProcess>("/bin/sh", std::vector<std::string>{"-c", script},
                                                 std::map<std::string, std::optional<std::string>>{});
        });
    }
    bool ready() const { return wait_listening(http_port_) && wait_listening(tls_port_); }
    std::filesystem::path root() const { return root_; }
    std::uint16_t http_port() const { return http_port_; }
    std::uint16_t tls_port() const { return tls_port_; }

private:
    // Starts a server on a port that was free a moment ago. Another test may bind it first: the server then
    // exits at once, and starts again on another port.
    template <typename Start>
    static std::pair<std::uint16_t, std::unique_ptr<LiveProcess>> serve_on_a_free_port(Start start) {
        for (int attempt = 1;; ++attempt) {
            const auto port = free_port();
            auto server = start(port);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            bool exited = false;
            while (!exited && std::chrono::steady_clock::now() < until) {
                if (accepts(port)) return {port, std::move(server)};
                exited = server->wait_exit(std::chrono::milliseconds(50)).has_value();
            }
            if (!exited || attempt == 5) return {port, std::move(server)};
        }
    }

    std::filesystem::path root_;
    std::uint16_t http_port_ = 0;
    std::uint16_t tls_port_ = 0;
    std::unique_ptr<LiveProcess> http_;
    std::unique_ptr<LiveProcess> tls_;
};

// curl with no proxy from the environment, bounded in time; the body on stdout. `launcher` runs it in its
// place (e.g. "ip netns exec NS").
inline ProcessResult curl(std::vector<std::string> args, std::vector<std::string> launcher = {}) {
    ProcessOptions o;
    std::string program = "/usr/bin/curl";
    if (!launcher.empty()) {
        program = launcher.front();
        o.args.assign(launcher.begin() + 1, launcher.end());
        o.args.push_back("/usr/bin/curl");
    }
    for (const char* a : {"-sS", "--noproxy", "", "-m", "60"}) o.args.push_back(a);
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"http_proxy", std::nullopt},  {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
             {"HTTPS_PROXY", std::nullopt}, {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt},
             {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
    o.timeout = std::chrono::seconds(90);
    return run_process(program, o);
}

// A remote command for such a client: it says "ready", then answers each line it reads with "got " and the line.
inline constexpr const char* kAnsweringShell = "echo ready; while read line; do echo \"got $line\"; done";

// The environment of a harness and of `gsettings` runs that share one desktop proxy setting.
inline InvokeDriver::Env desktop_env(const TempDir& config) {
    return {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", config.path().string()}};
}

inline std::string gsettings_in(const TempDir& config, std::vector<std::string> args) {
    ProcessOptions o;
    o.args = std::move(args);
    for (const auto& [k, v] : desktop_env(config)) o.env[k] = v;
    auto r = run_process("/usr/bin/gsettings", o);
    auto out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.exit_code == 0 ? out : "failed: " + r.err;
}

// An HTTPS server of the test's own on 127.0.0.1: reached as itself (not sent to the stand-in service) and
// trusted through its CA (PEM) beside the stand-in service's.
struct OwnServer {
    std::uint16_t port = 0;
    std::string ca_pem;
};

// A signed-in harness with its own desktop proxy setting.
struct SignedInDesktop {
    // `launcher` runs the harness in its place (see InvokeDriver).
    explicit SignedInDesktop(InvokeDriver::Env extra = {}, OwnServer own = {}, std::vector<std::string> launcher = {})
        : harness(home, merged(std::move(extra), own), std::move(launcher)) {
        account = sign_in(harness, svc);
    }
    InvokeDriver::Env merged(InvokeDriver::Env extra, const OwnServer& own = {}) const {
        auto env = svc.env();
        for (const auto& [k, v] : desktop_env(config)) env[k] = v;
        for (auto& [k, v] : extra) env[k] = v;
        if (own.port != 0) {
            std::ifstream in(svc.ca_file(), std::ios::binary);
            std::ostringstream service_ca;
            service_ca << in.rdbuf();
            const auto both = dir / "trusted-ca.pem";
            write_file(both, service_ca.str() + "\n" + own.ca_pem);
            env["ORVTERMINAL_TEST_CA_FILE"] = both.string();
            const auto self = "127.0.0.1:" + std::to_string(own.port);
            env["ORVTERMINAL_TEST_CONNECT_TO"] = self + ":" + self + "," + svc.connect_to();
        }
        return env;
    }
    std::filesystem::path data_dir() const { return home.path() / ".local/share/orvantix-terminal"; }
    std::string get(const std::string& schema, const std::string& key) const {
        return gsettings_in(config, {"get", schema, key});
    }
    void set(const std::string& schema, const std::string& key, const std::string& value) const {
        gsettings_in(config, {"set", schema, key, value});
    }

    TempDir dir;
    TempDir home;
    TempDir config;
    DevService svc{dir};
    InvokeDriver harness;
    std::optional<json::Value> account;
};

// The program's own log, all rotations together (and the tunnel helper's log beside them).
inline std::string app_log(const SignedInDesktop& s) {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(s.data_dir() / "logs", ec)) out += read_file(e.path());
    return out;
}

}  // namespace orv::testing
