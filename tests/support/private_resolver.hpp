// The system resolver's world of this test process: a network namespace of its own with only loopback up (so
// stub name servers can take port 53 of 127.0.0.x) and a mount namespace of its own in which private
// resolv.conf, hosts and nsswitch.conf files lie over the machine's. Made on the process's only thread, so
// every thread and program it starts from then on lives there too; both namespaces end with the process (ctest
// runs each test in a process of its own). Needs root.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace orv::testing {

class PrivateResolver {
public:
    // Why the namespaces cannot be made here, or none.
    static std::optional<std::string> unavailable() {
        if (::geteuid() != 0) return "a network namespace needs root";
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("Threads:") && std::stoi(line.substr(8)) != 1)
                return "the namespaces need a process with one thread (run each test alone, as ctest does)";
        return std::nullopt;
    }

    // Enters the namespaces with `resolv_conf` as /etc/resolv.conf.
    explicit PrivateResolver(const std::string& resolv_conf) {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) throw std::runtime_error("unshare: " + error());
        if (::mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) throw std::runtime_error("mount: " + error());
        loopback_up();
        use("resolv.conf", resolv_conf);
    }
    PrivateResolver(const PrivateResolver&) = delete;
    PrivateResolver& operator=(const PrivateResolver&) = delete;

    // Lays `text` over /etc/`name` (resolv.conf, hosts, nsswitch.conf), above what lay there before.
    void use(const std::string& name, const std::string& text) {
        const auto file = dir_ / (name + "." + std::to_string(++files_));
        std::ofstream(file) << text;
        const auto target = "/etc/" + name;
        if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("bind " + target + ": " + error());
    }

private:
    static std::string error() { return std::strerror(errno); }
    static void loopback_up() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP) &&
                        ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
        if (fd >= 0) ::close(fd);
        if (!up) throw std::runtime_error("loopback up: " + error());
    }

    TempDir dir_;
    int files_ = 0;
};

}  // namespace orv::testing
