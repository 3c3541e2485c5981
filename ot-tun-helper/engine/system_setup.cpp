#include "engine/system_setup.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "bypass_refresh/route_runner.hpp"
#include "child.hpp"
#include "log.hpp"

namespace ottun::engine {
namespace {

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

Status run_program(const std::string& program, const std::vector<std::string>& args) {
    ChildLimits limits;
    limits.limit = std::chrono::milliseconds(5000);
    OTTUN_LOG(Debug, log::kEngineSystem, "[ottun] {} {}", program, joined(args));
    auto outcome = run_child(program, args, limits);
    if (!outcome) return fail(program + " " + joined(args) + ": " + outcome.error());
    if (outcome->kind != ChildOutcome::Kind::Exited) return fail(program + " " + joined(args) + ": timed out");
    if (outcome->status != 0) {
        auto text = outcome->err.empty() ? outcome->out : outcome->err;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return fail(program + " " + joined(args) + ": " + text);
    }
    return {};
}

Status ip(const std::vector<std::string>& args) { return run_program("ip", args); }

Result<std::string> read_all(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text(errno));
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// Rewrites the file in place (it may be a bind mount, which a rename cannot replace).
Status write_in_place(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return fail(path + ": " + errno_text(errno));
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            return fail(path + ": " + errno_text(err));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
}

constexpr const char* kResolverMarker = "# set by ot-tun-helper while the tunnel runs\n";
constexpr const char* kBackupDir = "/run/ot-tun-helper";

// The whole file, or empty when there is none.
Result<std::string> read_text(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // /etc/resolv.conf may be a link
    if (fd < 0) {
        if (errno == ENOENT) return std::string();
        return fail(path + ": " + errno_text(errno));
    }
    auto text = read_all(fd);
    ::close(fd);
    if (!text) return fail(path + ": " + text.error());
    return text;
}

// One copy per network namespace, so that helpers in different namespaces keep theirs apart.
std::string resolver_backup_path() {
    struct stat st {};
    auto id = ::stat("/proc/self/ns/net", &st) == 0 ? std::to_string(st.st_ino) : std::string("0");
    return std::string(kBackupDir) + "/resolv-" + id + ".conf";
}

Status write_backup(const std::string& path, const std::string& text) {
    ::mkdir(kBackupDir, 0700);
    struct stat st {};
    if (::lstat(kBackupDir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return fail(std::string(kBackupDir) + ": not a folder of this user");
    }
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(tmp + ": " + errno_text(errno));
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return fail(path + ": " + errno_text(errno));
    }
    return {};
}

bool uses_resolved(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(path, ec)) return false;
    auto target = std::filesystem::read_symlink(path, ec).string();
    return target.find("systemd/resolve/") != std::string::npos && ::access("/usr/bin/resolvectl", X_OK) == 0;
}

std::string resolver_address(const EngineSettings& settings) {
    if (settings.dns == DnsStrategy::OverTcp) {
        if (const auto* v4 = std::get_if<Ipv4>(&settings.dns_addr)) return v4->text();
    }
    return Ipv4{0xC6120001}.text();  // the virtual pool's resolver address
}

}  // namespace

Result<TunDevice> open_tun() {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail("open /dev/net/tun: " + errno_text(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "ottun%d", IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        int err = errno;
        ::close(fd);
        return fail("TUNSETIFF: " + errno_text(err));
    }
    TunDevice tun{fd, ifr.ifr_name, ::if_nametoindex(ifr.ifr_name)};
    if (tun.index == 0) {
        ::close(fd);
        return fail("no index for " + tun.name);
    }
    return tun;
}

Result<std::unique_ptr<SystemSetup>> SystemSetup::apply(const TunDevice& tun, const EngineSettings& settings,
                                                        std::uint16_t mtu) {
    std::unique_ptr<SystemSetup> setup(new SystemSetup());
    setup->tun_name_ = tun.name;
    auto fail_undo = [&](std::string text) -> Result<std::unique_ptr<SystemSetup>> {
        setup->undo();
        return fail(std::move(text));
    };
    if (auto st = ip({"addr", "add", kTunAddress.text() + "/32", "dev", tun.name}); !st) return fail_undo(st.error());
    if (auto st = ip({"link", "set", "dev", tun.name, "mtu", std::to_string(mtu), "up"}); !st) {
        return fail_undo(st.error());
    }
    if (!settings.setup) return setup;
    if (auto st = setup->add_routes(settings); !st) return fail_undo(st.error());
    if (auto st = setup->set_resolver(settings); !st) return fail_undo(st.error());
    return setup;
}

Status SystemSetup::add_routes(const EngineSettings& settings) {
    auto adapters = enumerate_adapters();
    verify_adapters(adapters);
    auto rows = read_ipv4_routes();
    auto uplink = rows ? pick_physical_uplink(adapters, *rows) : std::nullopt;
    for (const auto& cidr : settings.bypass) {
        if (!cidr.is_v4()) continue;
        if (!uplink) {
            OTTUN_LOG(Warn, log::kEngineSystem, "[ottun] no physical uplink for bypass {} yet", cidr.text());
            continue;
        }
        RouteKey key{cidr, uplink->if_index, uplink->gateway};
        if (auto st = run_route_command("add", key, nullptr); !st) {
            OTTUN_LOG(Warn, log::kEngineSystem, "[ottun] bypass {} not installed: {}", cidr.text(), st.error());
            continue;
        }
        bypass_added_.push_back(key);
    }
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
        std::vector<std::string> add{"-4", "route", "add", half, "dev", tun_name_};
        if (auto st = ip(add); !st) return st;
        undo_commands_.push_back({"-4", "route", "del", half, "dev", tun_name_});
    }
    return {};
}

Status SystemSetup::set_resolver(const EngineSettings& settings) {
    auto address = resolver_address(settings);
    resolv_path_ = "/etc/resolv.conf";
    if (uses_resolved(resolv_path_)) {
        if (auto st = run_program("resolvectl", {"dns", tun_name_, address}); !st) return st;
        if (auto st = run_program("resolvectl", {"domain", tun_name_, "~."}); !st) return st;
        resolved_ = true;
        return {};
    }
    auto current = read_text(resolv_path_);
    if (!current) return fail(current.error());
    resolv_before_ = *current;
    // A helper that was killed left its resolver behind together with the copy of what was there before:
    // that copy is the one to restore.
    backup_path_ = resolver_backup_path();
    if (current->starts_with(kResolverMarker)) {
        if (auto saved = read_text(backup_path_); saved && !saved->empty()) resolv_before_ = *saved;
    }
    if (auto st = write_backup(backup_path_, resolv_before_); !st) return st;
    std::string text = std::string(kResolverMarker) + "nameserver " + address + "\n";
    if (auto st = write_in_place(resolv_path_, text); !st) return st;
    resolv_written_ = true;
    OTTUN_LOG(Debug, log::kEngineSystem, "[ottun] resolver {} in {}", address, resolv_path_);
    return {};
}

void SystemSetup::undo() {
    if (resolv_written_) {
        if (auto st = write_in_place(resolv_path_, resolv_before_); !st) {
            OTTUN_LOG(Error, log::kEngineSystem, "[ottun] resolver not restored: {}", st.error());
        } else {
            ::unlink(backup_path_.c_str());
        }
        resolv_written_ = false;
    }
    if (resolved_) {
        (void)run_program("resolvectl", {"revert", tun_name_});
        resolved_ = false;
    }
    for (auto it = undo_commands_.rbegin(); it != undo_commands_.rend(); ++it) (void)ip(*it);
    undo_commands_.clear();
    if (!bypass_added_.empty()) {
        auto rows = read_ipv4_routes();
        for (const auto& key : bypass_added_) {
            bool present = rows && std::any_of(rows->begin(), rows->end(), [&](const RouteRow& r) {
                               return exact_for(r, key) && r.is_static && r.metric == 1;
                           });
            if (present) (void)run_route_command("delete", key, nullptr);
        }
        bypass_added_.clear();
    }
}

SystemSetup::~SystemSetup() { undo(); }

}  // namespace ottun::engine
