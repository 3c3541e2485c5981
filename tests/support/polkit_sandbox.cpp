/*
 * Starts a D-Bus daemon and a polkitd in a mount namespace of their own and builds the command
 * lines that enter it. The constructor writes the bus, rule and user files, has a shell mount them
 * and become the bus, and starts polkitd once the bus has printed its address. The bus's process
 * id is the handle to the namespaces: as_root() enters through it, and as_user() and polkitd's own
 * start build on as_root(), so the bus has to be running when those commands start.
 */
#include "support/polkit_sandbox.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orv::testing {

namespace {

constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";

// A system bus that lets everyone talk to everyone: the test's programs are its only clients.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// An id that names neither a user nor a group on this machine.
uid_t free_id() {
    // The number has to be free as a group too, since gid() hands out the same one: if a group
    // holds 47000, 47001 is tried next.
    for (uid_t id = 47000; id < 60000; ++id)
        if (!::getpwuid(id) && !::getgrgid(id)) return id;
    throw std::runtime_error("no free user id");
}

void make_dir(const fs::path& p, fs::perms perms) {
    fs::create_directories(p);
    fs::permissions(p, perms);
}

constexpr auto k755 = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;

}  // namespace

// Gives the first obstacle found. The constructor does not ask this itself, so a test has to do so
// before it makes a sandbox.
std::optional<std::string> PolkitSandbox::unavailable() {
    if (::geteuid() != 0) return "the polkit sandbox needs root";
    for (const char* p : {"/usr/bin/pkexec", kPolkitd, "/usr/bin/dbus-daemon", "/usr/bin/nsenter", "/usr/bin/setpriv",
                          "/usr/bin/unshare"})
        if (::access(p, X_OK) != 0) return std::string("missing ") + p;
    // The bus socket's folder is fixed in pkexec (it ignores the environment, being set-user-ID); the test's bus
    // is mounted over it.
    for (const char* p : {"/run/dbus", "/etc/polkit-1/rules.d", "/usr/share/polkit-1/actions"})
        if (!fs::is_directory(p)) return std::string("no folder ") + p + " to mount the test's own over";
    return std::nullopt;
}

PolkitSandbox::PolkitSandbox(const std::string& netns, const std::string& action) : uid_(free_id()) {
    const auto& d = dir_.path();
    // Others may pass through (not list) the test's folder to reach a user's home below it.
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Each overlay needs an upper folder for its changes and a work folder on the same file
    // system, hence the pairs.
    for (const char* sub : {"run-dbus", "lib-up", "lib-work", "actions-up", "actions-work", "rules"})
        make_dir(d / sub, k755);
    write_file(d / "bus.conf", kBusConfig);
    // For another user or action the function returns nothing, which leaves the decision to
    // further rules and the action's own defaults.
    write_file(d / "rules" / "10-orv-test.rules",
               "polkit.addRule(function(action, subject) {\n"
               "  if (action.id == \"" +
                   action + "\" && subject.user == \"" + user_ +
                   "\") return polkit.Result.YES;\n"
                   "});\n");
    const auto id = std::to_string(uid_);
    // The machine's list is copied whole because the bind mount hides it: without the copy, root
    // and the system accounts would have no names inside. For id 47000 the added line begins with
    // orvtuntest:x:47000:47000.
    write_file(d / "passwd", read_file("/etc/passwd") + user_ + ":x:" + id + ":" + id +
                                 ":OrvTerminal test user:/nonexistent:/usr/sbin/nologin\n");
    write_file(d / "group", read_file("/etc/group") + user_ + ":x:" + id + ":\n");
    for (const char* f : {"bus.conf", "passwd", "group", "rules/10-orv-test.rules"})
        fs::permissions(
            d / f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    const std::string q = "'" + d.string() + "'";
    // With set -e a failed mount ends the shell before any address is printed, and the constructor
    // throws. The tree is made private before the first bind, or the mounts could spread to the
    // machine's namespace. The closing exec and --nofork keep the process id, which as_root()
    // needs to be the bus's.
    const std::string script =
        "set -e\nT=" + q +
        "\nmount --make-rprivate /\n"
        "mount --bind \"$T/run-dbus\" /run/dbus\n"
        "mount -t overlay overlay -o \"lowerdir=/usr/lib,upperdir=$T/lib-up,workdir=$T/lib-work\" /usr/lib\n"
        "mount -t overlay overlay -o "
        "\"lowerdir=/usr/share/polkit-1/actions,upperdir=$T/actions-up,workdir=$T/actions-work\" "
        "/usr/share/polkit-1/actions\n"
        "mount --bind \"$T/rules\" /etc/polkit-1/rules.d\n"
        "mount --bind \"$T/passwd\" /etc/passwd\n"
        "mount --bind \"$T/group\" /etc/group\n"
        "exec /usr/bin/dbus-daemon --config-file=\"$T/bus.conf\" --nofork --print-address=1 2>\"$T/bus.log\"\n";
    // `ip netns exec` gives the bus a mount namespace of its own in that network namespace; unshare one in the
    // test's.
    auto [program, args] =
        netns.empty()
            ? std::pair{std::string("/usr/bin/unshare"), std::vector<std::string>{"--mount", "/bin/sh", "-c", script}}
            : std::pair{std::string("/usr/sbin/ip"),
                        std::vector<std::string>{"netns", "exec", netns, "/bin/sh", "-c", script}};
    bus_ = std::make_unique<LiveProcess>(program, args, std::map<std::string, std::optional<std::string>>{});
    // The bus prints its address once it listens.
    auto address = bus_->read_line(10s);
    if (!address) throw std::runtime_error("the test's system bus did not start: " + read_file(d / "bus.log"));

    std::vector<std::string> polkitd = as_root();
    polkitd.emplace_back(kPolkitd);
    // The exec leaves no shell waiting around polkitd, and 2>&1 joins its error output to its
    // standard output, so one stream carries its messages.
    std::string cmd = "exec";
    for (const auto& a : polkitd) cmd += " '" + a + "'";
    polkitd_ = std::make_unique<LiveProcess>("/bin/sh", std::vector<std::string>{"-c", cmd + " 2>&1"},
                                             std::map<std::string, std::optional<std::string>>{});
    // The ten seconds apply to each line, not to the whole start. Until polkitd owns this name on
    // the bus, pkexec may find no authority to ask.
    while (auto line = polkitd_->read_line(10s)) {
        polkit_lines_ += *line + "\n";
        if (line->find("Acquired the name org.freedesktop.PolicyKit1") != std::string::npos) return;
    }
    throw std::runtime_error("the test's polkitd did not start: " + polkit_lines_);
}

PolkitSandbox::~PolkitSandbox() {
    // polkitd first (it would end on its own once the bus went); the namespace goes with its last process.
    polkitd_.reset();
    bus_.reset();
}

std::vector<std::string> PolkitSandbox::as_root() const {
    return {"/usr/bin/nsenter", "--target=" + std::to_string(bus_->pid()), "--mount", "--net"};
}

std::vector<std::string> PolkitSandbox::as_user(uid_t uid, gid_t gid) const {
    auto argv = as_root();
    // The namespaces are entered as root first, since setpriv gives up the rights that nsenter
    // needs. A caller appends the program and its arguments after the "--".
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                             "--clear-groups", "--"});
    return argv;
}

fs::path PolkitSandbox::home_of(uid_t uid, gid_t gid, const std::string& name) const {
    auto home = dir() / ("home-" + name);
    make_dir(home, fs::perms::owner_all);
    if (::chown(home.c_str(), uid, gid) != 0) throw std::runtime_error("chown " + home.string());
    return home;
}

void PolkitSandbox::stop_polkitd() {
    // Called for its side effect: it moves the lines still waiting into polkit_lines_ before the
    // process object goes.
    polkit_log();
    polkitd_.reset();
}

std::string PolkitSandbox::polkit_log() const {
    if (!polkitd_) return polkit_lines_;
    while (auto line = polkitd_->read_line(20ms)) polkit_lines_ += *line + "\n";
    return polkit_lines_;
}

}  // namespace orv::testing
