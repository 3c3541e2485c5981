// Another host on the network, for the tests of what a client from elsewhere may reach: a network namespace
// of the test's own, joined to this machine by a veth pair (this side 198.18.X.1, the namespace's 198.18.X.2,
// a /30 picked by the process id), made by the constructor and removed with the object.
#pragma once

#include <unistd.h>

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tun_net.hpp"
#include "vpn_support.hpp"

namespace orv::testing {

class PeerHost {
public:
    // Why no namespace can be made here, or none.
    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0) return "a network namespace needs root";
        if (::access("/usr/sbin/ip", X_OK) != 0) return "missing /usr/sbin/ip";
        return std::nullopt;
    }

    PeerHost() {
        const auto id = static_cast<unsigned>(::getpid());
        const auto suffix = std::to_string(id % 100000);
        ns_ = "orvpeer" + suffix;
        here_link_ = "opxh" + suffix;
        const std::string peer_link = "opxp" + suffix;
        const auto net = fmt::format("198.18.{}.{}", id % 256, ((id / 256) % 64) * 4);
        const auto base = net.substr(0, net.rfind('.') + 1);
        const int last = std::stoi(net.substr(net.rfind('.') + 1));
        here_ = base + std::to_string(last + 1);
        const auto there = base + std::to_string(last + 2);
        must({"/usr/sbin/ip", "netns", "add", ns_});
        try {
            must({"/usr/sbin/ip", "link", "add", here_link_, "type", "veth", "peer", "name", peer_link, "netns", ns_});
            must({"/usr/sbin/ip", "addr", "add", here_ + "/30", "dev", here_link_});
            must({"/usr/sbin/ip", "link", "set", here_link_, "up"});
            must({"/usr/sbin/ip", "-n", ns_, "addr", "add", there + "/30", "dev", peer_link});
            must({"/usr/sbin/ip", "-n", ns_, "link", "set", peer_link, "up"});
            must({"/usr/sbin/ip", "-n", ns_, "link", "set", "lo", "up"});
        } catch (...) {
            remove();
            throw;
        }
    }
    ~PeerHost() { remove(); }
    PeerHost(const PeerHost&) = delete;
    PeerHost& operator=(const PeerHost&) = delete;

    // This machine's address as the other host reaches it.
    const std::string& here() const { return here_; }
    // curl run on the other host.
    ProcessResult curl(std::vector<std::string> args) const {
        return orv::testing::curl(std::move(args), {"/usr/sbin/ip", "netns", "exec", ns_});
    }

private:
    void remove() const {
        // Deleting one end of the pair deletes both.
        run_cmd({"/usr/sbin/ip", "link", "del", here_link_});
        run_cmd({"/usr/sbin/ip", "netns", "del", ns_});
    }
    static void must(const std::vector<std::string>& argv) {
        auto r = run_cmd(argv);
        if (r.code != 0) throw std::runtime_error("failed: " + argv[1] + " " + argv[2] + ": " + r.out);
    }

    std::string ns_;
    std::string here_link_;
    std::string here_;
};

}  // namespace orv::testing
