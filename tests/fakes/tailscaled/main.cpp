// A stand-in for the mesh daemon. It takes the daemon's command line (and nothing else), records it with its
// environment in the state folder, and answers the local API on the socket it is given, one request per
// connection, logging every request's raw bytes. Registration with the control server is simulated: an
// interactive login is approved at once (unless the configuration says otherwise), and the device joins the
// "network": a JSON file shared by every stand-in that names the same file, through which devices see each
// other as peers. A serve configuration for port 22 opens a "tailnet port" on loopback that forwards to the
// configured target; the SOCKS5 port reaches a peer's port 22 through the peer's tailnet port, and `whois` names
// the peer of each connection the tailnet port forwarded.
//
// Configuration: `tailscaled-standin.json` beside the program as it was called (argv[0]):
//   {"network": "<path>", "approve": "auto" | "manual" | "broker", "no_ips": true (registers without an address),
//    "control_port": N, "hold_after_redeem": true}
// With "broker" the control server is the stand-in web service's mesh broker, reached on its plain-HTTP control
// listener (`control_port`): an interactive login tells it the daemon's machine key for the login's auth id, and
// the daemon runs once the broker has redeemed the enrolment bound to that auth id (unless `hold_after_redeem`:
// then only POST /standin/approve lets it run).
// Without it the network file is `standin-network.json` in the state folder's parent.
// Test controls, on the same socket: POST /standin/exit?code=N, POST /standin/state?value=<BackendState>,
// POST /standin/stall-next (the next request is never answered), POST /standin/no-ips, POST /standin/approve
// (the control server lets the pending login in), POST /standin/lose-peer-on-dial?ip=IP (the next SOCKS5 dial to
// that peer fails, and from then on this daemon lists the peer offline: it learnt of the peer's going only when it
// tried to reach it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Options {
    std::string socks;  // host:port
    fs::path statedir;
    fs::path socket;
};

struct Daemon {
    Options opt;
    fs::path network;
    bool auto_approve = true;
    bool broker_approve = false;
    bool hold_after_redeem = false;
    int control_port = 0;
    std::mutex m;
    std::string backend = "NoState";
    std::string control_url;
    std::string hostname;
    std::string auth_url;
    bool registered = false;
    bool no_ips = false;
    std::string node_id;
    std::string ip;
    std::string serve_config = R"({"TCP":{}})";
    int tailnet22_fd = -1;
    int tailnet22_port = 0;
    std::string tailnet22_target;
    int socks_port = 0;
    std::atomic<bool> stall_next{false};
    // Peers whose next dial finds them gone, and those found gone.
    std::set<std::string> lose_on_dial;
    std::set<std::string> lost;
};

Daemon d;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
    auto tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(tmp, p);
}

std::string random_hex(std::size_t n) {
    std::random_device rd;
    std::string out;
    const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) out += digits[rd() % 16];
    return out;
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    auto n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string unbase64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    auto n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// ---- the persistent state of this device and the shared network -----------------------------------------

fs::path state_file() { return d.opt.statedir / "standin-state.json"; }

void save_state() {
    write_file(state_file(), dump({{"node_id", d.node_id},
                                   {"ip", d.ip},
                                   {"registered", d.registered},
                                   {"hostname", d.hostname},
                                   {"control_url", d.control_url}}));
}

void load_state() {
    auto text = read_file(state_file());
    auto v = json::parse(text, nullptr, false);
    if (v.is_object()) {
        d.node_id = v.value("node_id", "");
        d.ip = v.value("ip", "");
        d.registered = v.value("registered", false);
        d.hostname = v.value("hostname", "");
        d.control_url = v.value("control_url", "");
    }
    if (d.node_id.empty()) d.node_id = "n" + random_hex(12);
    if (!fs::exists(d.opt.statedir / "tailscaled.state"))
        write_file(d.opt.statedir / "tailscaled.state", dump({{"_machinekey", base64("privkey:" + random_hex(64))}}));
    save_state();
}

// Runs `f` on the network document under an exclusive lock, writing it back when `f` says so. The lock is
// taken on a file of its own: the document is replaced by a rename, which a lock on it would not survive.
template <typename F>
void with_network(F f) {
    auto lock_path = d.network;
    lock_path += ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
    auto v = json::parse(read_file(d.network), nullptr, false);
    if (!v.is_object()) v = json::object();
    if (!v.contains("nodes") || !v["nodes"].is_object()) v["nodes"] = json::object();
    if (f(v)) write_file(d.network, dump(v));
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

bool alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The lowest address no other node of the network holds (nodes that left give theirs back).
std::string free_address(const json& net) {
    for (int n = 1;; ++n) {
        auto ip = "100.64.0." + std::to_string(n);
        bool taken = false;
        for (auto& [id, node] : net["nodes"].items())
            if (id != d.node_id && node.value("ip", "") == ip) taken = true;
        if (!taken) return ip;
    }
}

void control_node_report(bool online);
std::string machine_public_key();
std::set<std::string> revoked_machines();

// Joins the network (an address of its own, kept across restarts) or updates this node's entry. A node that
// has not registered holds its address without being anyone's peer.
void publish(bool online) {
    with_network([&](json& net) {
        if (d.ip.empty()) d.ip = free_address(net);
        net["nodes"][d.node_id] = {{"ip", d.ip},
                                   {"hostname", d.hostname},
                                   {"pid", static_cast<int>(::getpid())},
                                   {"online", online},
                                   {"registered", d.registered},
                                   {"tailnet22", d.tailnet22_port},
                                   {"machine_key", machine_public_key()}};
        return true;
    });
    save_state();
    if (d.broker_approve && d.registered) control_node_report(online);
}

void leave() {
    with_network([&](json& net) {
        net["nodes"].erase(d.node_id);
        return true;
    });
}

// The other registered nodes, but those of devices the control server took off the mesh (an identity reset
// leaves its old node behind).
json peers() {
    json out = json::object();
    const auto revoked = revoked_machines();
    std::set<std::string> lost;
    {
        std::lock_guard l(d.m);
        lost = d.lost;
    }
    with_network([&](json& net) {
        for (auto& [id, node] : net["nodes"].items()) {
            if (id == d.node_id || !node.value("registered", true) || revoked.contains(node.value("machine_key", "")))
                continue;
            const bool on =
                node.value("online", false) && alive(node.value("pid", 0)) && !lost.contains(node.value("ip", ""));
            json p = {{"TailscaleIPs", json::array({node.value("ip", "")})},
                      {"HostName", node.value("hostname", "")},
                      {"Online", on},
                      {"Relay", "fra"},
                      {"CurAddr", on ? "127.0.0.1:41641" : ""},
                      {"LastHandshake", on ? "2026-01-01T00:00:00Z" : "0001-01-01T00:00:00Z"}};
            out[id] = p;
        }
        return false;
    });
    return out;
}

std::optional<int> peer_tailnet22(const std::string& ip) {
    std::optional<int> port;
    with_network([&](json& net) {
        for (auto& [id, node] : net["nodes"].items())
            if (id != d.node_id && node.value("ip", "") == ip && node.value("online", false) &&
                node.value("tailnet22", 0) > 0)
                port = node.value("tailnet22", 0);
        return false;
    });
    return port;
}

// ---- TCP helpers ------------------------------------------------------------------------------------------

int listen_loopback(int port, int* bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *bound = ntohs(a.sin_port);
    return fd;
}

// A connection to a loopback port; `bound`, when given, learns the connection's own port before it is made
// (so that whoever is told can name the connection as soon as the other side sees it).
int connect_loopback(int port, const std::function<void(int)>& bound = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bound) {
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd);
            return -1;
        }
        bound(ntohs(a.sin_port));
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies both ways until either side ends, then closes both and runs `ended`.
void relay(int a, int b, std::function<void()> ended = {}) {
    std::thread([a, b, ended = std::move(ended)] {
        char buf[16384];
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) break;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!fds[i].revents) continue;
                auto n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
            }
            if (done) break;
        }
        ::close(a);
        ::close(b);
        if (ended) ended();
    }).detach();
}

bool read_exact(int fd, void* into, std::size_t n) {
    auto* p = static_cast<char*>(into);
    while (n > 0) {
        auto r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// ---- port 22 of this device's mesh address and the SOCKS5 port ---------------------------------------------
//
// The "tailnet" between the stand-ins is loopback TCP: a device dials a peer's tailnet port from a port it
// first notes in the network file under "dials", so the peer knows which node a connection comes from (as the
// real daemon knows a peer by its WireGuard key). The peer notes in turn the port it forwards each connection
// from, and `whois` answers that node for it, as the real daemon does for the connections it proxies.

void note_dial(int port, const std::string& node) {
    with_network([&](json& net) {
        if (node.empty())
            net["dials"].erase(std::to_string(port));
        else
            net["dials"][std::to_string(port)] = node;
        return true;
    });
}

std::string dialling_node(int port) {
    std::string node;
    with_network([&](json& net) {
        if (net.contains("dials") && net["dials"].contains(std::to_string(port)))
            node = net["dials"][std::to_string(port)].get<std::string>();
        return false;
    });
    return node;
}

std::map<int, std::string> forwarded_from;  // the port a forwarded connection leaves from -> its peer's node

void accept_forwarded(int listener) {
    for (;;) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        int c = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            ::close(listener);
            return;
        }
        std::string target;
        {
            std::lock_guard l(d.m);
            target = d.tailnet22_target;
        }
        auto colon = target.rfind(':');
        int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
        const auto node = dialling_node(ntohs(from.sin_port));
        int local = 0;
        auto note = [&](int p) {
            local = p;
            std::lock_guard l(d.m);
            if (!node.empty()) forwarded_from[p] = node;
        };
        int up = port > 0 ? connect_loopback(port, note) : -1;
        auto forget = [local] {
            std::lock_guard l(d.m);
            forwarded_from.erase(local);
        };
        if (up < 0) {
            forget();
            ::close(c);
            continue;
        }
        relay(c, up, forget);
    }
}

// GET /localapi/v0/whois?addr=IP:PORT: the node a forwarded connection comes from.
std::pair<int, std::string> whois_reply(const std::string& addr) {
    const auto colon = addr.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
    std::string node;
    {
        std::lock_guard l(d.m);
        if (auto it = forwarded_from.find(port); it != forwarded_from.end() && addr.starts_with("127.0.0.1:"))
            node = it->second;
    }
    json reply;
    with_network([&](json& net) {
        if (!node.empty() && net["nodes"].contains(node)) {
            const auto& n = net["nodes"][node];
            reply = {{"Node",
                      {{"ID", 1},
                       {"StableID", node},
                       {"Name", n.value("hostname", "") + ".mesh.test."},
                       {"Addresses", json::array({n.value("ip", "") + "/32"})}}},
                     {"UserProfile", {{"LoginName", "user@mesh.test"}}}};
        }
        return false;
    });
    if (reply.is_null()) return {404, "no match for IP:port\n"};
    return {200, dump(reply)};
}

// The serve configuration in force: port 22 forwarded to its target, or no tailnet port at all.
void apply_serve_config(const json& config) {
    std::string target;
    if (config.contains("TCP") && config["TCP"].contains("22")) target = config["TCP"]["22"].value("TCPForward", "");
    std::lock_guard l(d.m);
    d.tailnet22_target = target;
    if (!target.empty() && d.tailnet22_fd < 0) {
        d.tailnet22_fd = listen_loopback(0, &d.tailnet22_port);
        if (d.tailnet22_fd >= 0) std::thread(accept_forwarded, d.tailnet22_fd).detach();
    } else if (target.empty() && d.tailnet22_fd >= 0) {
        ::shutdown(d.tailnet22_fd, SHUT_RDWR);
        d.tailnet22_fd = -1;
        d.tailnet22_port = 0;
    }
    write_file(d.opt.statedir / "standin-tailnet22.port", std::to_string(d.tailnet22_port));
}

void socks_client(int c) {
    unsigned char hello[2];
    if (!read_exact(c, hello, 2) || hello[0] != 5) return (void)::close(c);
    std::vector<unsigned char> methods(hello[1]);
    if (!read_exact(c, methods.data(), methods.size())) return (void)::close(c);
    const unsigned char choice[2] = {5, 0};
    ::send(c, choice, 2, MSG_NOSIGNAL);
    unsigned char req[4];
    if (!read_exact(c, req, 4) || req[1] != 1) return (void)::close(c);
    std::string host;
    if (req[3] == 1) {
        unsigned char a[4];
        if (!read_exact(c, a, 4)) return (void)::close(c);
        host =
            std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
    } else if (req[3] == 3) {
        unsigned char n = 0;
        if (!read_exact(c, &n, 1)) return (void)::close(c);
        host.resize(n);
        if (!read_exact(c, host.data(), n)) return (void)::close(c);
    } else {
        return (void)::close(c);
    }
    unsigned char pb[2];
    if (!read_exact(c, pb, 2)) return (void)::close(c);
    const int port = pb[0] << 8 | pb[1];
    bool gone = false;
    {
        std::lock_guard l(d.m);
        if (d.lose_on_dial.erase(host)) d.lost.insert(host);
        gone = d.lost.contains(host);
    }
    auto forward = port == 22 && !gone ? peer_tailnet22(host) : std::nullopt;
    int dial = 0;
    int up = forward ? connect_loopback(*forward,
                                        [&](int p) {
                                            dial = p;
                                            note_dial(p, d.node_id);
                                        })
                     : -1;
    auto forget = [dial] {
        if (dial > 0) note_dial(dial, {});
    };
    unsigned char reply[10] = {5, static_cast<unsigned char>(up < 0 ? 4 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
    ::send(c, reply, sizeof reply, MSG_NOSIGNAL);
    if (up < 0) {
        forget();
        return (void)::close(c);
    }
    relay(c, up, forget);
}

void serve_socks(int listener) {
    for (;;) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::thread(socks_client, c).detach();
    }
}

// ---- the control server (the stand-in service's control listener) -----------------------------------------

// One plain HTTP exchange with the control listener; the reply's body, empty when it could not be reached.
std::string control_call(const std::string& method, const std::string& target, const std::string& body = {}) {
    int fd = d.control_port > 0 ? connect_loopback(d.control_port) : -1;
    if (fd < 0) return {};
    auto req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
               "application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto head_end = reply.find("\r\n\r\n");
    return head_end == std::string::npos ? std::string() : reply.substr(head_end + 4);
}

// "mkey:" and the hex X25519 public key of the machine key in tailscaled.state.
std::string machine_public_key() {
    auto state = json::parse(read_file(d.opt.statedir / "tailscaled.state"), nullptr, false);
    if (!state.is_object() || !state.contains("_machinekey")) return {};
    auto text = unbase64(state["_machinekey"].get<std::string>());
    if (text.size() != 72) return {};
    unsigned char priv[32], pub[32];
    for (int i = 0; i < 32; ++i)
        priv[i] = static_cast<unsigned char>(std::stoi(text.substr(8 + 2 * i, 2), nullptr, 16));
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv);
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key, pub, &len);
    EVP_PKEY_free(key);
    std::string out = "mkey:";
    const char* digits = "0123456789abcdef";
    for (unsigned char c : pub) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string auth_id_of(const std::string& auth_url) {
    auto at = auth_url.rfind("/register/");
    return at == std::string::npos ? std::string() : auth_url.substr(at + 10);
}

// Whether the broker has redeemed the enrolment bound to the pending login (asked without the state lock).
bool login_redeemed(const std::string& auth_url) {
    auto reply = json::parse(control_call("GET", "/mesh/auth?auth_id=" + auth_id_of(auth_url)), nullptr, false);
    return reply.is_object() && reply.value("state", "") == "redeemed";
}

// The machine keys of the devices the control server took off the mesh; none without a control server.
std::set<std::string> revoked_machines() {
    std::set<std::string> out;
    if (!d.broker_approve) return out;
    auto reply = json::parse(control_call("GET", "/mesh/nodes"), nullptr, false);
    if (reply.is_object() && reply.contains("revoked") && reply["revoked"].is_array())
        for (const auto& key : reply["revoked"])
            if (key.is_string()) out.insert(key.get<std::string>());
    return out;
}

// Tells the control server whether this device is on the mesh now (its device list shows it).
void control_node_report(bool online) {
    control_call("POST", "/mesh/node", dump({{"machine_key", machine_public_key()}, {"online", online}}));
}

// ---- the local API ----------------------------------------------------------------------------------------

struct Request {
    std::string method;
    std::string target;
    std::string host;
    std::string body;
    std::string raw;
};

std::optional<Request> read_request(int fd) {
    Request r;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = r.raw.find("\r\n\r\n")) == std::string::npos) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        r.raw.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream head(r.raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> r.method >> r.target;
    std::size_t length = 0;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto name = line.substr(0, colon);
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "host") r.host = value;
        if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
    }
    while (r.raw.size() < head_end + 4 + length) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        r.raw.append(buf, static_cast<std::size_t>(n));
    }
    r.body = r.raw.substr(head_end + 4);
    return r;
}

void log_request(const Request& r) {
    std::lock_guard l(d.m);
    std::ofstream out(d.opt.statedir / "standin-requests.log", std::ios::app | std::ios::binary);
    out << dump({{"raw", r.raw}}) << "\n";
}

std::string query_value(const std::string& target, const std::string& key) {
    auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::istringstream in(target.substr(q + 1));
    std::string pair;
    while (std::getline(in, pair, '&')) {
        auto eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    }
    return {};
}

json status_reply() {
    std::lock_guard l(d.m);
    json s = {
        {"BackendState", d.backend},
        {"AuthURL", d.auth_url},
        {"Self",
         {{"HostName", d.hostname}, {"ID", d.node_id}, {"DNSName", d.hostname + ".mesh.test."}, {"Relay", "fra"}}},
        {"CurrentTailnet", {{"ControlURL", d.control_url}}},
        {"Health", json::array()}};
    s["TailscaleIPs"] = d.registered && !d.ip.empty() && !d.no_ips ? json::array({d.ip}) : json::array();
    return s;
}

void set_running() {
    d.backend = "Running";
    d.registered = true;
}

// The answer (status code and body) to one request.
std::pair<int, std::string> answer(const Request& r) {
    const auto path = r.target.substr(0, r.target.find('?'));
    if (r.host != "local-tailscaled.sock") return {403, R"({"error":"wrong host"})"};
    if (r.method == "GET" && path == "/localapi/v0/status") {
        std::string pending;
        {
            std::lock_guard l(d.m);
            if (d.broker_approve && !d.hold_after_redeem && !d.registered && !d.auth_url.empty()) pending = d.auth_url;
        }
        if (!pending.empty() && login_redeemed(pending)) {
            {
                std::lock_guard l(d.m);
                set_running();
            }
            publish(true);
        }
        auto s = status_reply();
        s["Peer"] = peers();
        return {200, dump(s)};
    }
    if (r.method == "POST" && path == "/localapi/v0/start") {
        auto body = json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("UpdatePrefs")) return {400, R"({"error":"bad start"})"};
        {
            std::lock_guard l(d.m);
            d.control_url = body["UpdatePrefs"].value("ControlURL", "");
            d.hostname = body["UpdatePrefs"].value("Hostname", "");
            d.backend = d.registered ? "Running" : "NeedsLogin";
        }
        if (d.registered) publish(true);
        save_state();
        return {200, "{}"};
    }
    if (r.method == "POST" && path == "/localapi/v0/login-interactive") {
        bool joined = false;
        {
            std::lock_guard l(d.m);
            d.auth_url = d.control_url + "/register/" + random_hex(16);
            if (d.auto_approve) {
                set_running();
                joined = true;
            }
        }
        write_file(d.opt.statedir / "standin-authid", d.auth_url);
        if (d.broker_approve) {
            // The address is taken now, so that the control server knows it once the login is let in.
            publish(false);
            std::string ip;
            {
                std::lock_guard l(d.m);
                ip = d.ip;
            }
            control_call(
                "POST", "/mesh/machine_key",
                dump({{"auth_id", auth_id_of(d.auth_url)}, {"machine_key", machine_public_key()}, {"tailnet_ip", ip}}));
        }
        if (joined) publish(true);
        return {200, "{}"};
    }
    if (r.method == "POST" && path == "/localapi/v0/logout") {
        {
            std::lock_guard l(d.m);
            d.backend = "NeedsLogin";
            d.registered = false;
            d.auth_url.clear();
        }
        leave();
        save_state();
        return {200, "{}"};
    }
    if (r.method == "PATCH" && path == "/localapi/v0/prefs") {
        auto body = json::parse(r.body, nullptr, false);
        if (body.is_object() && body.value("WantRunning", true) == false) {
            {
                std::lock_guard l(d.m);
                d.backend = "Stopped";
            }
            if (d.registered) publish(false);
        }
        return {200, "{}"};
    }
    if (path == "/localapi/v0/serve-config") {
        if (r.method == "GET") {
            std::lock_guard l(d.m);
            return {200, d.serve_config};
        }
        auto body = json::parse(r.body, nullptr, false);
        if (!body.is_object()) return {400, R"({"error":"bad serve config"})"};
        {
            std::lock_guard l(d.m);
            d.serve_config = r.body;
        }
        apply_serve_config(body);
        if (d.registered) publish(d.backend == "Running");
        return {200, "{}"};
    }
    if (r.method == "POST" && path == "/localapi/v0/ping") {
        const auto ip = query_value(r.target, "ip");
        bool known = false;
        const auto all = peers();
        for (auto& [id, p] : all.items())
            if (p["TailscaleIPs"][0] == ip && p["Online"] == true) known = true;
        return {200, known ? R"({"Err":"","LatencySeconds":0.0125})" : R"({"Err":"no such peer","LatencySeconds":0})"};
    }
    if (r.method == "GET" && path == "/localapi/v0/whois") return whois_reply(query_value(r.target, "addr"));
    if (r.method == "GET" && path == "/localapi/v0/derpmap")
        return {
            200,
            R"({"Regions":{"1":{"RegionID":1,"RegionCode":"fra","RegionName":"Frankfurt","Nodes":[{"HostName":"derp1.mesh.test"}]}}})"};
    if (r.method == "POST" && path == "/standin/state") {
        std::lock_guard l(d.m);
        d.backend = query_value(r.target, "value");
        return {200, "{}"};
    }
    if (r.method == "POST" && path == "/standin/approve") {
        {
            std::lock_guard l(d.m);
            if (d.auth_url.empty()) return {409, R"({"error":"no login pending"})"};
            set_running();
        }
        publish(true);
        return {200, "{}"};
    }
    if (r.method == "POST" && path == "/standin/lose-peer-on-dial") {
        std::lock_guard l(d.m);
        d.lose_on_dial.insert(query_value(r.target, "ip"));
        return {200, "{}"};
    }
    if (r.method == "POST" && path == "/standin/no-ips") {
        std::lock_guard l(d.m);
        d.no_ips = true;
        return {200, "{}"};
    }
    return {404, R"({"error":"not found"})"};
}

void respond(int fd, int code, const std::string& body) {
    auto head = "HTTP/1.1 " + std::to_string(code) + (code < 400 ? " OK" : " Error") +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n";
    auto all = head + body;
    ::send(fd, all.data(), all.size(), MSG_NOSIGNAL);
}

void serve_local_api(int listener) {
    for (;;) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            return;
        }
        auto r = read_request(c);
        if (!r) {
            ::close(c);
            continue;
        }
        log_request(*r);
        if (d.stall_next.exchange(false)) {
            // Never answered: the connection is held open until the daemon ends.
            std::thread([c] {
                ::pause();
                (void)c;
            }).detach();
            continue;
        }
        const auto path = r->target.substr(0, r->target.find('?'));
        if (r->method == "POST" && path == "/standin/stall-next") {
            d.stall_next = true;
            respond(c, 200, "{}");
            ::close(c);
            continue;
        }
        if (r->method == "POST" && path == "/standin/exit") {
            respond(c, 200, "{}");
            ::close(c);
            std::_Exit(std::atoi(query_value(r->target, "code").c_str()));
        }
        // Who a connection comes from is asked for each connection a listener accepts: those are answered side
        // by side, as the real daemon answers every request.
        if (r->method == "GET" && path == "/localapi/v0/whois") {
            std::thread([c, addr = query_value(r->target, "addr")] {
                auto [code, body] = whois_reply(addr);
                respond(c, code, body);
                ::close(c);
            }).detach();
            continue;
        }
        auto [code, body] = answer(*r);
        respond(c, code, body);
        ::close(c);
    }
}

std::optional<Options> parse_args(int argc, char** argv) {
    if (argc != 8) return std::nullopt;
    std::vector<std::string> a(argv + 1, argv + argc);
    const std::string socks_prefix = "--socks5-server=";
    if (a[0] != "--tun=userspace-networking" || !a[1].starts_with(socks_prefix) || a[2] != "--statedir" ||
        a[4] != "--socket" || a[6] != "--no-logs-no-support")
        return std::nullopt;
    return Options{a[1].substr(socks_prefix.size()), a[3], a[5]};
}

void record_launch(int argc, char** argv) {
    json args = json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    json env = json::array();
    for (char** e = environ; *e; ++e) env.push_back(*e);
    write_file(d.opt.statedir / "standin-launch.json", dump({{"argv", args}, {"env", env}, {"pid", ::getpid()}}));
}

void read_config(const char* argv0) {
    d.network = d.opt.statedir.parent_path() / "standin-network.json";
    auto v = json::parse(read_file(fs::path(argv0).parent_path() / "tailscaled-standin.json"), nullptr, false);
    if (!v.is_object()) return;
    if (v.contains("network") && v["network"].is_string()) d.network = v["network"].get<std::string>();
    if (v.value("approve", "auto") != "auto") d.auto_approve = false;
    if (v.value("approve", "auto") == "broker") d.broker_approve = true;
    d.hold_after_redeem = v.value("hold_after_redeem", false);
    d.control_port = v.value("control_port", 0);
    if (v.value("no_ips", false)) d.no_ips = true;
}

}  // namespace

int main(int argc, char** argv) {
    auto opt = parse_args(argc, argv);
    if (!opt) {
        std::fprintf(stderr, "tailscaled stand-in: unexpected command line\n");
        return 2;
    }
    d.opt = *opt;
    std::printf("tailscaled stand-in starting\n");
    std::fflush(stdout);
    std::fprintf(stderr, "tailscaled stand-in: state %s\n", d.opt.statedir.c_str());
    ::signal(SIGPIPE, SIG_IGN);
    record_launch(argc, argv);
    read_config(argv[0]);
    load_state();

    const auto colon = d.opt.socks.rfind(':');
    const int socks_port = colon == std::string::npos ? 0 : std::atoi(d.opt.socks.c_str() + colon + 1);
    if (int s = listen_loopback(socks_port, &d.socks_port); s >= 0)
        std::thread(serve_socks, s).detach();
    else
        std::fprintf(stderr, "tailscaled stand-in: SOCKS5 port %d unavailable\n", socks_port);

    int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, d.opt.socket.c_str(), sizeof addr.sun_path - 1);
    ::unlink(d.opt.socket.c_str());
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(d.opt.socket.c_str(), 0600) != 0 ||
        ::listen(ls, 16) != 0) {
        std::fprintf(stderr, "tailscaled stand-in: cannot listen on %s: %s\n", d.opt.socket.c_str(),
                     std::strerror(errno));
        return 1;
    }
    serve_local_api(ls);
    return 0;
}
