/*
 * Runs a private sshd as a child process, together with the account, keys and configuration it
 * needs. The constructor prepares the folders, an empty key list and a host key; `start` writes
 * the configuration, spawns sshd and watches its log until it listens; `stop` ends the listener
 * and its sessions. A reader thread drains sshd's output into `log_` under `log_mutex_`, and
 * `start` reads that same text to tell readiness from a port clash. `port_` outlives `stop`, while
 * `pid_` above zero marks a running server. Process relations come from /proc, because sessions
 * are not direct children of the test.
 */
#include "support/sshd_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/process.hpp"

extern char** environ;

namespace orv::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUserName = "orvtest";
constexpr const char* kUserPassword = "orvtest-Pass-7319";
// Absolute paths are required: `start` passes argv[0] to posix_spawn, which does not search PATH.
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kIp = "/usr/sbin/ip";

// False when the account does not exist, leaving `out` untouched. The passwd entry lives in static
// storage that a later lookup may overwrite, so its fields are copied out at once.
bool fill_user(SshTestUser& out) {
    passwd* pw = ::getpwnam(kUserName);
    if (!pw) return false;
    out.name = kUserName;
    out.password = kUserPassword;
    out.home = pw->pw_dir;
    out.uid = pw->pw_uid;
    out.gid = pw->pw_gid;
    return true;
}

// Gives none on exit code 0, otherwise a message with the program's error output followed by its
// standard output.
std::optional<std::string> run_checked(const std::string& program, std::vector<std::string> args,
                                       std::string input = "",
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    ProcessOptions o;
    o.args = std::move(args);
    o.input = std::move(input);
    o.timeout = timeout;
    auto r = run_process(program, o);
    if (r.exit_code != 0) return program + " failed: " + r.err + r.out;
    return std::nullopt;
}

// Alive and not a zombie (a container's init may not reap what it inherits).
bool process_alive(pid_t pid) {
    // After the last ')' come a space and the state letter. In "123 (sshd) Z 1" the ')' is at
    // index 9, so index 11 holds 'Z' and the process counts as dead. A missing file means it is
    // already gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

// The mutex orders threads of this process and the file lock orders separate processes. `done` is
// set only after full success, so a failed attempt is tried again on the next call.
std::optional<std::string> ensure_test_user(SshTestUser& out) {
    if (::geteuid() != 0) return "the sshd tests need root (to run sshd and create the test account)";
    static std::mutex once_mutex;
    static bool done = false;
    std::lock_guard guard(once_mutex);
    if (done && fill_user(out)) return std::nullopt;
    // Serialise account creation across test processes running in parallel.
    int lock = ::open("/tmp/orvtest-account.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return std::string("cannot open the account lock: ") + std::strerror(errno);
    ::flock(lock, LOCK_EX);
    std::optional<std::string> err;
    // Looked up again under the lock: a process that waited here finds the account its predecessor
    // made and skips useradd. The password is still set once per process, so an account left from
    // an earlier run matches kUserPassword.
    if (!fill_user(out)) err = run_checked("/usr/sbin/useradd", {"-m", "-s", "/bin/bash", kUserName});
    if (!err) err = run_checked("/usr/sbin/chpasswd", {}, std::string(kUserName) + ":" + kUserPassword + "\n");
    ::flock(lock, LOCK_UN);
    ::close(lock);
    if (err) return err;
    if (!fill_user(out)) return "the test account was not created";
    done = true;
    return std::nullopt;
}

// Throws when ssh-keygen fails, unlike the functions here that return a reason. A zero `bits` or
// `rounds`, or an empty `format`, leaves its flag out, so ssh-keygen's own default applies.
TestKeyPair make_key_pair(const fs::path& dir, const std::string& name, const std::string& type, int bits,
                          const std::string& passphrase, const std::string& format, int rounds) {
    TestKeyPair kp;
    kp.private_path = dir / name;
    std::error_code ec;
    // ssh-keygen asks before overwriting an existing key, so leftovers of the same name go first.
    // The error code overload keeps a missing file from throwing.
    fs::remove(kp.private_path, ec);
    fs::remove(kp.private_path.string() + ".pub", ec);
    std::vector<std::string> args{"-q", "-t", type, "-N", passphrase, "-C", name, "-f", kp.private_path.string()};
    if (bits) {
        args.push_back("-b");
        args.push_back(std::to_string(bits));
    }
    if (!format.empty()) {
        args.push_back("-m");
        args.push_back(format);
    }
    if (rounds) {
        args.push_back("-a");
        args.push_back(std::to_string(rounds));
    }
    // A costly derivation takes seconds of a core, more on a busy machine.
    const auto limit = std::chrono::seconds(rounds ? 180 : 30);
    if (auto err = run_checked("/usr/bin/ssh-keygen", args, "", limit)) throw std::runtime_error(*err);
    kp.private_text = read_file(kp.private_path);
    kp.public_line = read_file(kp.private_path.string() + ".pub");
    // The line end is stripped so that the key can be used as a single line; set_authorized_keys
    // adds its own newline to each.
    while (!kp.public_line.empty() && (kp.public_line.back() == '\n' || kp.public_line.back() == '\r'))
        kp.public_line.pop_back();
    return kp;
}

// Lists direct children only, sorted by process number; callers that want a whole tree walk it
// themselves. A process that ends during the scan has no readable stat file and is skipped.
std::vector<pid_t> child_pids(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // For "42 (a) b) S 7" the text after the last ')' is " S 7", which gives state S and
        // parent 7.
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Binding to port 0 lets the kernel pick, and getsockname tells which port it chose. Nothing
// reserves the port after the close, so `start` retries when another process takes it first.
std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot find a free port");
    ::close(fd);
    return ntohs(a.sin_port);
}

// Not a pure query: once the root and binary checks pass, it creates the test account if needed.
std::optional<std::string> SshdServer::unavailable() {
    if (::geteuid() != 0) return "the sshd tests need root (to run sshd and create the test account)";
    if (::access(kSshd, X_OK) != 0) return "OpenSSH sshd is not installed at /usr/sbin/sshd";
    SshTestUser u;
    return ensure_test_user(u);
}

SshdServer::SshdServer(SshdOptions options) : options_(std::move(options)) {
    // Where sshd cannot run the server stays inert, so that a fixture holding one can still skip in its SetUp;
    // start() then gives the reason.
    if ((unavailable_ = unavailable())) return;
    // unavailable() filled only a local user, so this call fills `user_`; the account exists by
    // now and the quick path answers.
    if (auto err = ensure_test_user(user_)) throw std::runtime_error(*err);
    fs::create_directories("/run/sshd");
    ::chmod("/run/sshd", 0755);
    // The authorized keys live under the user's home: StrictModes refuses group/world-writable parents
    // (/tmp). Root-owned 0755 folders are accepted, and each server has its own.
    fs::path base = user_.home / ".orvfix";
    fs::create_directories(base);
    ::chmod(base.c_str(), 0755);
    // mkdtemp replaces the X characters in place, so `tmpl` holds the real folder name afterwards.
    std::string tmpl = (base / "fix-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp under the test home failed");
    auth_dir_ = tmpl;
    ::chmod(auth_dir_.c_str(), 0755);
    // Sessions run as the test user, who cannot write in the root-owned parent, so this one folder
    // is handed over to that account.
    fs::create_directory(session_tmp_dir());
    if (::chown(session_tmp_dir().c_str(), user_.uid, user_.gid) != 0)
        throw std::runtime_error("chown of the sessions' temporary folder failed");
    ::chmod(session_tmp_dir().c_str(), 0700);
    // Starts with an empty file: no key is accepted until a test sets some.
    set_authorized_keys({});
    make_host_key();
}

SshdServer::~SshdServer() {
    // The processes must end before their folder is removed. Stopping also joins the reader
    // thread, which must not still be joinable when its member is destroyed.
    stop();
    std::error_code ec;
    if (!auth_dir_.empty()) fs::remove_all(auth_dir_, ec);
}

void SshdServer::make_host_key() {
    auto key = dir() / "host_key";
    std::error_code ec;
    fs::remove(key, ec);
    fs::remove(key.string() + ".pub", ec);
    if (auto err = run_checked("/usr/bin/ssh-keygen",
                               {"-q", "-t", options_.host_key_type, "-N", "", "-C", "host", "-f", key.string()}))
        throw std::runtime_error(*err);
}

// Keeps the first two fields and drops the trailing comment that make_host_key gave the key.
std::string SshdServer::host_public_key() const {
    if (unavailable_) return "";
    std::istringstream in(read_file(dir() / "host_key.pub"));
    std::string type, body;
    in >> type >> body;
    return type + " " + body;
}

// sshd reads this file at each login attempt, so a change applies to a running server without a
// restart.
void SshdServer::set_authorized_keys(const std::vector<std::string>& public_lines) {
    if (unavailable_) return;
    std::string text;
    for (const auto& l : public_lines) text += l + "\n";
    auto path = auth_dir_ / "authorized_keys";
    write_file(path, text);
    ::chmod(path.c_str(), 0644);
}

void SshdServer::write_config() {
    std::ostringstream c;
    // sshd keeps the first SetEnv line alone, so the sessions' variables are joined into one.
    std::string set_env = "SetEnv TMUX_TMPDIR=" + session_tmp_dir().string();
    const std::string_view set_env_key = "SetEnv ";
    // With "SetEnv FOO=1" in `extra_config`, the single line written is "SetEnv
    // TMUX_TMPDIR=<folder> FOO=1". The loop below leaves such entries out so they are not written
    // twice.
    for (const auto& l : options_.extra_config)
        if (l.starts_with(set_env_key)) set_env += " " + l.substr(set_env_key.size());
    c << set_env << "\n";
    // Options given first win in sshd's configuration.
    for (const auto& l : options_.extra_config)
        if (!l.starts_with(set_env_key)) c << l << "\n";
    // Because the extra lines precede these, an entry such as "PasswordAuthentication no"
    // overrides the value below.
    c << "Port " << port_ << "\n"
      << "ListenAddress " << options_.listen_address << "\n"
      << "HostKey " << (dir() / "host_key").string() << "\n"
      << "PidFile " << (dir() / "sshd.pid").string() << "\n"
      << "UsePAM no\n"
      << "PasswordAuthentication yes\n"
      << "KbdInteractiveAuthentication no\n"
      << "PubkeyAuthentication yes\n"
      << "PermitRootLogin no\n"
      << "AuthorizedKeysFile " << (auth_dir_ / "authorized_keys").string() << "\n"
      << "Subsystem sftp internal-sftp\n"
      << "AllowTcpForwarding yes\n"
      << "AcceptEnv COLORTERM TERM_PROGRAM TERM_PROGRAM_VERSION\n"
      << "MaxStartups 100\n"
      << "LogLevel " << options_.log_level << "\n";
    write_file(dir() / "sshd_config", c.str());
}

// Runs on `log_thread_` and owns `fd`, closing it at the end. Session processes can hold the
// pipe's write end open after the listener exits, so end of file alone cannot be relied on to
// finish the loop.
void SshdServer::read_log_loop(int fd) {
    char buf[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            // The flag is checked only when a 100 ms wait brings no data, so output already in the
            // pipe is collected before the thread ends.
            if (stop_reader_) break;
            continue;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard l(log_mutex_);
        log_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

std::string SshdServer::log() const {
    std::lock_guard l(log_mutex_);
    return log_;
}

// Does nothing when already running. Each attempt ends with sshd listening, or with the process
// reaped and the reader joined.
std::optional<std::string> SshdServer::start() {
    if (unavailable_) return unavailable_;
    if (pid_ > 0) return std::nullopt;
    // A port left from an earlier start is kept and gets one attempt, since moving would break
    // clients that expect the same address. Otherwise up to five ports are tried.
    const bool fixed_port = port_ != 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!fixed_port) port_ = free_loopback_port();
        write_config();
        {
            std::lock_guard l(log_mutex_);
            // An old "Server listening" line would make the wait below succeed before the new sshd
            // is ready.
            log_.clear();
        }
        int pipefd[2];
        // Close-on-exec keeps the pipe's original descriptors out of the child; the copies made by
        // dup2 on 1 and 2 stay open.
        if (::pipe2(pipefd, O_CLOEXEC) != 0) return "pipe failed";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
        std::string cfg = (dir() / "sshd_config").string();
        // -D keeps sshd in the foreground, so `pid_` stays the listener's, and -e sends its log to
        // standard error, into the pipe.
        std::vector<std::string> argv_s{kSshd, "-D", "-e", "-f", cfg};
        // `ip netns exec` runs sshd in place, so the process started is sshd itself.
        if (!options_.netns.empty()) argv_s.insert(argv_s.begin(), {kIp, "netns", "exec", options_.netns});
        // These pointers refer into `argv_s`, which must not change from here until the spawn.
        std::vector<char*> argv;
        for (auto& s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(pipefd[1]);
        // posix_spawn returns the error number itself, so `rc` is used rather than errno.
        if (rc != 0) {
            ::close(pipefd[0]);
            return std::string("cannot start sshd: ") + std::strerror(rc);
        }
        pid_ = pid;
        stop_reader_ = false;
        log_thread_ = std::thread([this, fd = pipefd[0]] { read_log_loop(fd); });

        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.start_timeout_ms);
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            // sshd logs this line at INFO, so a quieter `log_level` would hide it and the wait
            // would run to its deadline.
            if (log().find("Server listening") != std::string::npos) return std::nullopt;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // An exited sshd was already reaped by the waitpid above, and its number may belong to
        // another process by now, so only a live one is killed.
        if (!exited) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        stop_reader_ = true;
        // Joined before the log is read, so the text includes sshd's last words.
        if (log_thread_.joinable()) log_thread_.join();
        auto text = log();
        if (fixed_port || text.find("Address already in use") == std::string::npos)
            return "sshd did not start: " + text;
    }
    return "sshd did not start: no free port";
}

// Signals descendants before their parent, while the parent links that lead to them still exist.
void SshdServer::signal_tree(pid_t root, int sig) {
    for (pid_t c : child_pids(root)) signal_tree(c, sig);
    ::kill(root, sig);
}

std::vector<pid_t> SshdServer::session_pids() const {
    if (pid_ <= 0) return {};
    return child_pids(pid_);
}

void SshdServer::stop() {
    if (pid_ <= 0) return;
    // Connection processes outlive the listener: collect them first, then end them all.
    std::vector<pid_t> all;
    // Walks the tree with an explicit stack. This has to precede the first signal: once a parent
    // dies its children are reparented and can no longer be found from `pid_`.
    std::vector<pid_t> todo{pid_};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : child_pids(p)) {
            all.push_back(c);
            todo.push_back(c);
        }
    }
    ::kill(pid_, SIGTERM);
    // A process frozen with SIGSTOP keeps SIGTERM pending, so SIGCONT follows to let it act on it.
    for (pid_t p : all) {
        ::kill(p, SIGTERM);
        ::kill(p, SIGCONT);
    }
    ::waitpid(pid_, nullptr, 0);
    // One deadline of three seconds covers all sessions together, not each. They are not this
    // process's children, so waitpid cannot wait for them and /proc is polled instead.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (pid_t p : all) {
        while (process_alive(p) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (process_alive(p)) ::kill(p, SIGKILL);
    }
    pid_ = -1;
    stop_reader_ = true;
    if (log_thread_.joinable()) log_thread_.join();
}

// sshd loads its host key at start-up, so the key is replaced between stop and start. With `port_`
// kept, clients meet a different key at the same address.
std::optional<std::string> SshdServer::restart_with_new_host_key() {
    if (unavailable_) return unavailable_;
    stop();
    make_host_key();
    return start();
}

}  // namespace orv::testing
