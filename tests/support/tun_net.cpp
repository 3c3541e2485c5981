/*
 * Builds a small two-sided network out of namespaces and runs real daemons in it. Side A reaches
 * side B over a veth pair and a default route, and B carries the service addresses on its
 * loopback. Setup goes through the ip command and throws when a step fails, while long-running
 * programs are forked into a namespace, recorded in started_ and known to be ready by a line in
 * their log. The exit services come before the SOCKS proxy, which logs in with the key they
 * create. The remaining methods read A's state as text or move its default route to a second link.
 */
#include "support/tun_net.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace orv::testing {

namespace {

constexpr const char* kResolvBefore = "nameserver 192.0.2.1\n";

// For setup steps that later ones build on: a nonzero exit becomes an exception with the command
// and its output. Cleanup uses run_cmd directly, so a failed delete there does not stop the rest.
void must(const std::vector<std::string>& argv) {
    auto r = run_cmd(argv);
    if (r.code != 0) {
        std::string text;
        for (const auto& a : argv) text += a + " ";
        throw std::runtime_error("failed: " + text + ": " + r.out);
    }
}

// Process id 1234567 gives "34567x0" on the first call and "34567x1" on the second. The modulo
// keeps the part short because Linux limits interface names to 15 characters, and four are taken
// by the prefix.
std::string unique_suffix() {
    static int counter = 0;
    return std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
}

}  // namespace

// Gives the first reason the tests cannot run here, or nullopt when root, the tun device and each
// listed program are present.
std::optional<std::string> tun_net_unavailable() {
    if (::geteuid() != 0) return "the tunnel tests need root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    for (const char* p :
         {"/usr/sbin/ip", "/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/curl", "/usr/sbin/dnsmasq", "/usr/bin/python3"}) {
        if (::access(p, X_OK) != 0) return std::string("missing ") + p;
    }
    return std::nullopt;
}

// argv must hold at least the program, since argv[0] is read unchecked. The output is stdout
// followed by stderr, not interleaved as it was printed.
Ran run_cmd(const std::vector<std::string>& argv) {
    ProcessOptions opts;
    opts.args.assign(argv.begin() + 1, argv.end());
    opts.timeout = std::chrono::milliseconds(20000);
    auto r = run_process(argv[0], opts);
    return {r.exit_code, r.out + r.err};
}

// The condition is tested before the clock, so even a zero limit gives it one try. A slow `ready`
// can carry the wait past the limit.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace {
// A veth pair joining namespace `a` (end `va`, address `a_addr`) and namespace `b` (`vb`, `b_addr`), both ends
// up. It is handed over once the kernel has settled both links' state (and the "linkdown" mark of the routes
// through them), which comes a moment after they are set up, later still on a busy machine: a look at A's links
// and routes taken before that would not match the same look taken after.
void add_veth_pair(const std::string& a, const std::string& va, const std::string& a_addr, const std::string& b,
                   const std::string& vb, const std::string& b_addr) {
    // Both ends are created inside their namespaces, so neither shows up among the links of the
    // caller's own.
    must({"/usr/sbin/ip", "link", "add", va, "netns", a, "type", "veth", "peer", "name", vb, "netns", b});
    must({"/usr/sbin/ip", "-n", a, "addr", "add", a_addr, "dev", va});
    must({"/usr/sbin/ip", "-n", a, "link", "set", va, "up"});
    must({"/usr/sbin/ip", "-n", b, "addr", "add", b_addr, "dev", vb});
    must({"/usr/sbin/ip", "-n", b, "link", "set", vb, "up"});
    // Looks for the operational state, not the UP flag in the angle brackets, which is set as soon
    // as the link is enabled.
    auto up = [](const std::string& ns, const std::string& dev) {
        return run_cmd({"/usr/sbin/ip", "-n", ns, "link", "show", "dev", dev}).out.find("state UP") !=
               std::string::npos;
    };
    if (!wait_until([&] { return up(a, va) && up(b, vb); }, std::chrono::seconds(10)))
        throw std::runtime_error("veth pair " + va + " did not come up");
}
}  // namespace

// setns moves only the calling thread, so the object must be destroyed on the thread that made it.
// The way home is opened first, because after the switch the same path would name the new
// namespace. On failure the thread stays where it was and entered_ is false.
InNetns::InNetns(const std::string& ns) {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
    if (there >= 0) ::close(there);
}

InNetns::~InNetns() {
    if (entered_) ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
}

TunNet::TunNet() {
    auto s = unique_suffix();
    a_ = "ottA" + s;
    b_ = "ottB" + s;
    std::string va = "otva" + s, vb = "otvb" + s;
    must({"/usr/sbin/ip", "netns", "add", a_});
    must({"/usr/sbin/ip", "netns", "add", b_});
    must({"/usr/sbin/ip", "-n", a_, "link", "set", "lo", "up"});
    must({"/usr/sbin/ip", "-n", b_, "link", "set", "lo", "up"});
    add_veth_pair(a_, va, "192.0.2.2/24", b_, vb, "192.0.2.1/24");
    // Packets for these two addresses arrive over the veth link by A's default route; B accepts
    // them because the addresses are its own, whichever interface holds them.
    must({"/usr/sbin/ip", "-n", b_, "addr", "add", "203.0.113.7/32", "dev", "lo"});
    must({"/usr/sbin/ip", "-n", b_, "addr", "add", "198.51.100.10/32", "dev", "lo"});
    must({"/usr/sbin/ip", "-n", a_, "route", "add", "default", "via", "192.0.2.1", "dev", va});
    // `ip netns exec` binds these over /etc/resolv.conf and /etc/hosts inside the namespace.
    fs::create_directories("/etc/netns/" + a_);
    fs::create_directories("/etc/netns/" + b_);
    write_file("/etc/netns/" + a_ + "/resolv.conf", kResolvBefore);
    write_file("/etc/netns/" + b_ + "/hosts", "127.0.0.1 localhost\n198.51.100.10 svc.test\n");
}

TunNet::~TunNet() {
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) stop(*it);
    // The copy of A's resolver a killed helper may have left (kept per namespace, by its inode).
    struct stat st {};
    // The inode has to be read before the namespace is deleted below, since that removes the file
    // it belongs to.
    if (::stat(("/run/netns/" + a_).c_str(), &st) == 0) {
        std::error_code ec;
        fs::remove("/run/ot-tun-helper/resolv-" + std::to_string(st.st_ino) + ".conf", ec);
    }
    run_cmd({"/usr/sbin/ip", "netns", "del", a_});
    run_cmd({"/usr/sbin/ip", "netns", "del", b_});
    std::error_code ec;
    fs::remove_all("/etc/netns/" + a_, ec);
    fs::remove_all("/etc/netns/" + b_, ec);
}

// Returns at once, without knowing whether the program started: a failed exec shows only as exit
// code 127. `ip netns exec` replaces itself with the command, so the pid is the program's own and
// signals reach it directly.
pid_t TunNet::start_in(const std::string& ns, const std::vector<std::string>& argv, const fs::path& log,
                       const std::map<std::string, std::string>& env) {
    std::vector<std::string> full{"/usr/sbin/ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<std::string> envs;
    // An inherited variable that `env` also names is left out, so the child sees one value: with
    // PATH in `env`, the old PATH is dropped and the new one appended.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Both descriptors close on exec, but the dup2 copies on 0, 1 and 2 do not inherit that
        // flag and stay open for the program.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> args;
        for (auto& a : full) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    started_.push_back(pid);
    return pid;
}

// An exit with 3 gives 3, death by a signal gives -1, and nullopt means the limit passed. A reaped
// pid leaves started_, so stop will not signal a number the kernel may have reused.
std::optional<int> TunNet::wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> code;
    auto done = [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::erase(started_, pid);
        return true;
    };
    wait_until(done, limit);
    return code;
}

// Does nothing for a pid already reaped. Otherwise the program has ten seconds to end on SIGTERM
// before it is killed; a -1 from wait_exit still counts as ended.
void TunNet::stop(pid_t pid) {
    if (std::find(started_.begin(), started_.end(), pid) == started_.end()) return;
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, std::chrono::milliseconds(10000))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::erase(started_, pid);
    }
}

// Run once per object: copy_file throws when authorized_keys already exists.
void TunNet::start_exit_services() {
    fs::create_directories("/run/sshd");
    run_cmd({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir() / "host_key").string()});
    run_cmd({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir() / "client_key").string()});
    fs::copy_file(dir() / "client_key.pub", dir() / "authorized_keys");
    // The sessions log in as root with a HOME of their own: root's real start-up files are the machine's
    // business (a shell set up for pyenv takes a lock in root's home, and a session ended mid-way leaves it).
    const auto home = dir() / "root-home";
    fs::create_directory(home);
    // StrictModes is off because sshd would otherwise refuse a key file below a directory that
    // others can write to, as the system temp folder usually is.
    write_file(dir() / "sshd_config",
               "SetEnv HOME=" + home.string() +
                   "\nPort 22\nListenAddress 203.0.113.7\nListenAddress 198.51.100.10\nHostKey " +
                   (dir() / "host_key").string() +
                   "\nPidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                   "AuthorizedKeysFile " +
                   (dir() / "authorized_keys").string() + "\nLogLevel VERBOSE\n");
    // -D keeps sshd in the foreground under the recorded pid, and -e sends its messages to stderr,
    // where the wait below finds them. Python's -u does the same for the HTTP server by not
    // buffering its start line.
    start_in(b_, {"/usr/sbin/sshd", "-D", "-e", "-f", (dir() / "sshd_config").string()}, dir() / "sshd.log");
    start_in(b_, {"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "198.51.100.10", "8080"}, http_log());
    auto listening = [&] {
        return read_file(dir() / "sshd.log").find("Server listening") != std::string::npos &&
               read_file(http_log()).find("Serving HTTP") != std::string::npos;
    };
    if (!wait_until(listening, std::chrono::seconds(10))) throw std::runtime_error("exit services did not start");
}

// Needs start_exit_services first, for client_key and the sshd at 203.0.113.7. The line waited for
// is a debug message, so it depends on -v; BatchMode makes ssh fail instead of asking for input.
void TunNet::start_socks_proxy() {
    start_in(
        a_,
        {"/usr/bin/ssh", "-v", "-N", "-D", "127.0.0.1:41080", "-i", (dir() / "client_key").string(), "-o",
         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "root@203.0.113.7"},
        ssh_log());
    auto up = [&] { return read_file(ssh_log()).find("Local forwarding listening") != std::string::npos; };
    if (!wait_until(up, std::chrono::seconds(10)))
        throw std::runtime_error("ssh -D did not start: " + read_file(ssh_log()));
}

// With no upstream servers and no hosts file, the answers come from the --address options alone.
// The log goes to its own file, so readiness is read there and not in dnsmasq.out.
void TunNet::start_dnsmasq() {
    start_in(b_,
             {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
              "--listen-address=198.51.100.10", "--address=/svc.test/198.51.100.10",
              // A name whose first address never answers (a test drops what is sent to it) and whose second is
              // the service's; dnsmasq answers them last to first.
              "--address=/race.test/198.51.100.10", "--address=/race.test/198.51.100.99", "--log-queries",
              "--pid-file=" + (dir() / "dnsmasq.pid").string(), "--log-facility=" + dnsmasq_log().string()},
             dir() / "dnsmasq.out");
    auto up = [&] { return read_file(dnsmasq_log()).find("started") != std::string::npos; };
    if (!wait_until(up, std::chrono::seconds(10))) throw std::runtime_error("dnsmasq did not start");
}

std::string TunNet::routes_a() const { return run_cmd({"/usr/sbin/ip", "-n", a_, "-4", "route"}).out; }
std::string TunNet::links_a() const { return run_cmd({"/usr/sbin/ip", "-n", a_, "link"}).out; }
// Reads the file on the host that is bound into A, so a write made through /etc/resolv.conf inside
// A shows here.
std::string TunNet::resolv_conf_a() const { return read_file("/etc/netns/" + a_ + "/resolv.conf"); }

// The suffix is what follows "ottA", so "ottA34567x1" gives "otwa34567x1". The names are fixed per
// object, and a second call would fail on them.
void TunNet::move_uplink() {
    std::string va = "otwa" + a_.substr(4), vb = "otwb" + a_.substr(4);
    add_veth_pair(a_, va, "100.64.2.2/24", b_, vb, "100.64.2.1/24");
    // The old default has metric 0, so a second one needs another metric to be accepted beside it.
    // Traffic keeps the old route until the next command deletes it, and A is never without a
    // default.
    must({"/usr/sbin/ip", "-n", a_, "route", "add", "default", "via", "100.64.2.1", "dev", va, "metric", "5"});
    must({"/usr/sbin/ip", "-n", a_, "route", "del", "default", "via", "192.0.2.1"});
}

}  // namespace orv::testing
