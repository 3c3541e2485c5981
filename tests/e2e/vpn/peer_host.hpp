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
#include "support/veth_namespace.hpp"
#include "vpn_support.hpp"

namespace orv::testing {

class PeerHost {
public:
    // Why no namespace can be made here, or none.
    static std::optional<std::string> unavailable() { return VethNamespace::unavailable(); }

    PeerHost() : link_(make()) {}

    // This machine's address as the other host reaches it.
    const std::string& here() const { return link_.here(); }
    // curl run on the other host.
    ProcessResult curl(std::vector<std::string> args) const {
        return orv::testing::curl(std::move(args), {"/usr/sbin/ip", "netns", "exec", link_.ns()});
    }

private:
    static VethNamespace make() {
        const auto id = static_cast<unsigned>(::getpid());
        const auto suffix = std::to_string(id % 100000);
        return VethNamespace("orvpeer" + suffix, "opxh" + suffix, "opxp" + suffix,
                             fmt::format("198.18.{}.{}", id % 256, ((id / 256) % 64) * 4));
    }

    VethNamespace link_;
};

}  // namespace orv::testing
