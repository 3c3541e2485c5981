// A network namespace of the test's own joined to this machine by a veth pair on a /30 (this side .1, the
// namespace's .2), made by the constructor and removed with the object. Needs root.
#pragma once

#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/tun_net.hpp"

namespace orv::testing {

class VethNamespace {
public:
    // Why no namespace can be made here, or none.
    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0) return "a network namespace needs root";
        if (::access("/usr/sbin/ip", X_OK) != 0) return "missing /usr/sbin/ip";
        return std::nullopt;
    }

    // The namespace `ns`, this side's link `here_link` and the namespace's `there_link`, on `net` (the /30's
    // first address, "a.b.c.d").
    VethNamespace(std::string ns, std::string here_link, std::string there_link, const std::string& net)
        : ns_(std::move(ns)), here_link_(std::move(here_link)), there_link_(std::move(there_link)) {
        const auto base = net.substr(0, net.rfind('.') + 1);
        const int last = std::stoi(net.substr(net.rfind('.') + 1));
        here_ = base + std::to_string(last + 1);
        there_ = base + std::to_string(last + 2);
        must({"/usr/sbin/ip", "netns", "add", ns_});
        try {
            must(
                {"/usr/sbin/ip", "link", "add", here_link_, "type", "veth", "peer", "name", there_link_, "netns", ns_});
            must({"/usr/sbin/ip", "addr", "add", here_ + "/30", "dev", here_link_});
            must({"/usr/sbin/ip", "link", "set", here_link_, "up"});
            must({"/usr/sbin/ip", "-n", ns_, "addr", "add", there_ + "/30", "dev", there_link_});
            must({"/usr/sbin/ip", "-n", ns_, "link", "set", there_link_, "up"});
            must({"/usr/sbin/ip", "-n", ns_, "link", "set", "lo", "up"});
        } catch (...) {
            remove();
            throw;
        }
    }
    ~VethNamespace() { remove(); }
    VethNamespace(const VethNamespace&) = delete;
    VethNamespace& operator=(const VethNamespace&) = delete;

    const std::string& ns() const { return ns_; }
    const std::string& here_link() const { return here_link_; }
    const std::string& there_link() const { return there_link_; }
    // This machine's address as the namespace reaches it, and the namespace's.
    const std::string& here() const { return here_; }
    const std::string& there() const { return there_; }

    static void must(const std::vector<std::string>& argv) {
        auto r = run_cmd(argv);
        if (r.code != 0) throw std::runtime_error("failed: " + argv[1] + " " + argv[2] + ": " + r.out);
    }

private:
    void remove() const {
        // Deleting one end of the pair deletes both.
        run_cmd({"/usr/sbin/ip", "link", "del", here_link_});
        run_cmd({"/usr/sbin/ip", "netns", "del", ns_});
    }

    std::string ns_, here_link_, there_link_, here_, there_;
};

}  // namespace orv::testing
