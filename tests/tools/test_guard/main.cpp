// Runs one test and holds it to ending what it started:
//
//   orv_test_guard <program> [args...]
//
// The guard is a child subreaper, so every process the test starts stays its descendant: a daemon that forks
// itself away comes back to the guard rather than to init, and so do processes started through sudo. Once the
// test's own process has ended, the guard waits a moment for its descendants to finish; any still running then
// are named, killed, and the test fails (a test that failed already keeps its own status).
//
// The test gets a temporary folder of its own as TMPDIR (in TMPDIR or /tmp, beside the others: a folder
// between them would leave too little of a Unix socket's path to the tests' own sockets), removed when it
// ends. When ORV_TEST_TMPDIR_LIST names a file, the folder's path is added to it first: a test killed at its
// timeout takes the guard with it, and the test command removes the folders in that list at its end. The
// folder is the test's TMUX_TMPDIR as well.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the test's descendants have to finish after its own process: a child told to stop just before
// the end may still be on its way out (xvfb-run signals its X server and does not wait; on a loaded machine
// the server has taken more than 2 s to go). The wait ends as soon as the last one has gone.
constexpr auto kGrace = std::chrono::seconds(10);
// How long killed descendants have to be gone.
constexpr auto kKillLimit = std::chrono::seconds(10);

volatile sig_atomic_t g_test_pid = 0;

void say(const std::string& text) { std::fprintf(stderr, "orv_test_guard: %s\n", text.c_str()); }

// A stop asked of the guard (ctest's interrupt, a hang-up) goes to the test, whose end the guard then handles.
void forward(int sig) {
    if (g_test_pid > 0) ::kill(g_test_pid, sig);
}

void forward_stops() {
    struct sigaction sa {};
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
}

// Adds the folder to the list of the test command's test folders, if it keeps one.
bool note_folder(const std::string& folder) {
    const char* list = std::getenv("ORV_TEST_TMPDIR_LIST");
    if (!list || !*list) return true;
    std::ofstream out(list, std::ios::app);
    out << folder << '\n';
    out.flush();
    if (out) return true;
    say(std::string("cannot add the temporary folder to ") + list);
    return false;
}

std::optional<fs::path> make_temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = (fs::path(tmp && *tmp ? tmp : "/tmp") / "ot-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        say("cannot make a temporary folder from " + tmpl + ": " + std::strerror(errno));
        return std::nullopt;
    }
    // Like /tmp: a test that runs a program as another user lets it make its own folders there.
    std::error_code ec;
    fs::permissions(tmpl, fs::perms::all | fs::perms::sticky_bit, ec);
    if (!note_folder(tmpl)) {
        fs::remove(tmpl, ec);
        return std::nullopt;
    }
    return fs::path(tmpl);
}

pid_t start(char** argv, const sigset_t& old_mask) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ::execvp(argv[0], argv);
    say(std::string("cannot run ") + argv[0] + ": " + std::strerror(errno));
    ::_exit(127);
}

// Waits for the test's own process, reaping the orphans that come back to the guard meanwhile.
int wait_test(pid_t test) {
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, 0);
        if (pid == test) return status;
        if (pid < 0 && errno != EINTR) return 0;
    }
}

// Reaps every ended child; false once the guard has no child left.
bool reap_children() {
    for (;;) {
        pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) continue;
        return !(pid < 0 && errno == ECHILD);
    }
}

// Waits until the guard has no child left or the deadline passes; true when none is left. Every descendant
// comes back to the guard when its parent ends, so no child means no descendant.
bool wait_children_gone(Clock::time_point deadline, const sigset_t& chld) {
    while (reap_children()) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        ::sigtimedwait(&chld, nullptr, &ts);
    }
    return true;
}

std::optional<pid_t> parent_of(const fs::path& stat_file) {
    std::ifstream in(stat_file);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, so read past its last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || state == 'Z') return std::nullopt;
    return ppid;
}

// The guard's live descendants, parents before children.
std::vector<pid_t> descendants() {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto ppid = parent_of(entry.path() / "stat")) children.emplace(*ppid, std::stoi(name));
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{::getpid()};
    while (!todo.empty()) {
        pid_t parent = todo.back();
        todo.pop_back();
        auto [from, to] = children.equal_range(parent);
        for (auto it = from; it != to; ++it) {
            out.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return out;
}

std::string command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text)
        if (c == '\0') c = ' ';
    if (text.empty()) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, text);
        text = "[" + text + "]";
    }
    return text;
}

void name_leftovers(const std::vector<pid_t>& pids) {
    say("the test left " + std::to_string(pids.size()) + " process(es) running after its end; they are killed now:");
    for (pid_t pid : pids) std::fprintf(stderr, "  %d %s\n", pid, command_line(pid).c_str());
}

// Kills the descendants (again while some appear or survive) until none is left or the limit passes.
void kill_leftovers(const sigset_t& chld) {
    const auto deadline = Clock::now() + kKillLimit;
    std::vector<pid_t> refused;
    for (;;) {
        auto pids = descendants();
        refused.clear();
        for (pid_t pid : pids)
            if (::kill(pid, SIGKILL) != 0 && errno == EPERM) refused.push_back(pid);
        if (pids.size() == refused.size()) break;
        if (wait_children_gone(std::min(deadline, Clock::now() + std::chrono::milliseconds(200)), chld)) return;
        if (Clock::now() >= deadline) break;
    }
    auto still = descendants();
    if (still.empty()) return;
    say("these could not be ended" + std::string(refused.empty() ? "" : " (not permitted)") + ":");
    for (pid_t pid : still) std::fprintf(stderr, "  %d %s\n", pid, command_line(pid).c_str());
}

// Ends the guard as the test ended: the same exit code, or the same signal.
[[noreturn]] void finish(int status, bool leftovers) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);  // the test's own dump, if any, is the one to keep
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    std::exit(code == 0 && leftovers ? 1 : code);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        say("usage: orv_test_guard <program> [args...]");
        return 2;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        say(std::string("cannot become a subreaper: ") + std::strerror(errno));
        return 2;
    }
    auto temp = make_temp_folder();
    if (!temp) return 2;
    ::setenv("TMPDIR", temp->c_str(), 1);
    // tmux keeps its sockets in TMUX_TMPDIR, not TMPDIR, and leaves them behind when its server ends.
    ::setenv("TMUX_TMPDIR", temp->c_str(), 1);

    sigset_t chld, old_mask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, &old_mask);
    forward_stops();
    const pid_t test = start(argv + 1, old_mask);
    if (test < 0) {
        say(std::string("cannot start the test: ") + std::strerror(errno));
        return 2;
    }
    g_test_pid = test;
    const int status = wait_test(test);
    g_test_pid = 0;

    const auto left = wait_children_gone(Clock::now() + kGrace, chld) ? std::vector<pid_t>{} : descendants();
    if (!left.empty()) {
        name_leftovers(left);
        kill_leftovers(chld);
    }
    std::error_code ec;
    fs::remove_all(*temp, ec);
    std::fflush(stderr);
    finish(status, !left.empty());
}
