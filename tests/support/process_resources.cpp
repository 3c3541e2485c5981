#include "support/process_resources.hpp"

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace orv::testing {

namespace {

namespace fs = std::filesystem;

// The socket inodes among the descriptors of `pid` ("socket:[12345]" links).
std::set<std::string> socket_inodes(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        auto target = fs::read_symlink(e.path(), link_ec).string();
        if (link_ec || !target.starts_with("socket:[")) continue;
        out.insert(target.substr(8, target.size() - 9));
    }
    return out;
}

std::uint16_t hex_port(const std::string& address) {
    auto colon = address.rfind(':');
    return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

std::string state_name(const std::string& hex) {
    static const std::map<int, std::string> names = {
        {1, "ESTABLISHED"}, {2, "SYN_SENT"},   {3, "SYN_RECV"}, {4, "FIN_WAIT1"}, {5, "FIN_WAIT2"}, {6, "TIME_WAIT"},
        {7, "CLOSE"},       {8, "CLOSE_WAIT"}, {9, "LAST_ACK"}, {10, "LISTEN"},   {11, "CLOSING"}};
    auto it = names.find(std::stoi(hex, nullptr, 16));
    return it == names.end() ? hex : it->second;
}

void read_table(const std::string& path, const std::set<std::string>& inodes, std::vector<TcpSocket>& out) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (!inodes.contains(inode)) continue;
        out.push_back(TcpSocket{hex_port(local), hex_port(remote), state_name(state)});
    }
}

}  // namespace

std::size_t open_fd_count(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

std::size_t thread_count(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

std::vector<TcpSocket> tcp_sockets_of(pid_t pid) {
    auto inodes = socket_inodes(pid);
    std::vector<TcpSocket> out;
    read_table("/proc/net/tcp", inodes, out);
    read_table("/proc/net/tcp6", inodes, out);
    return out;
}

std::vector<TcpSocket> tcp_sockets_to(pid_t pid, std::uint16_t remote_port) {
    std::vector<TcpSocket> out;
    for (auto& s : tcp_sockets_of(pid))
        if (s.remote_port == remote_port) out.push_back(s);
    return out;
}

std::size_t resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            std::size_t kib = 0;
            in >> kib;
            return kib;
        }
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

std::string describe(const std::vector<TcpSocket>& sockets) {
    std::map<std::string, int> by_state;
    for (const auto& s : sockets) ++by_state[s.state];
    std::string out;
    for (const auto& [state, n] : by_state) out += (out.empty() ? "" : " ") + state + ":" + std::to_string(n);
    return out.empty() ? "none" : out;
}

bool raise_fd_limit(std::size_t want) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= want) return true;
    if (lim.rlim_max < want) return false;
    lim.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

}  // namespace orv::testing
