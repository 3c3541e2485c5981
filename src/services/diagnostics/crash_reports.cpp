/*
 * Sets up crash reporting so that the signal handler has almost nothing left to prepare.
 * Registration creates and prunes the report folder, copies the folder path and a header into
 * static buffers, and installs the handler last, because the handler reads those buffers without
 * checking them. On a crash the handler assembles its text in stack buffers with the small append
 * helpers, writes it to a new file, adds a backtrace and lets the signal's default action end the
 * process.
 */
#include "services/diagnostics/crash_reports.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.hpp"
#include "filelog/log.hpp"

namespace orv::wer_setup {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::wer_setup";
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Everything the handler needs, prepared beforehand: it may only make async-signal-safe calls.
char g_folder[4096];
char g_header[256];
// The first signal to swap this to true writes the report; a signal raised while that is going on
// finds it set and goes straight to the default action.
std::atomic<bool> g_in_handler{false};
// A stack overflow leaves no room for a handler on the normal stack, so the handler gets this one;
// sigaltstack sets it for the calling thread.
alignas(16) char g_alt_stack[64 * 1024];

// Appends s at position at and returns the new end, so calls chain. At must be below cap; text
// that doesn't fit is cut and the buffer stays terminated: "abcdef" with cap 4 gives "abc" and
// returns 3.
std::size_t put(char* buf, std::size_t at, std::size_t cap, const char* s) {
    while (*s && at + 1 < cap) buf[at++] = *s++;
    buf[at] = '\0';
    return at;
}

// Digits come out lowest first and are copied back reversed: 142 fills tmp with 2, 4, 1 and
// appends "142". The do loop makes 0 print as "0". The base must lie between 2 and 16, the length
// of the digit table.
std::size_t put_num(char* buf, std::size_t at, std::size_t cap, unsigned long long v, unsigned base = 10) {
    char tmp[32];
    std::size_t n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v && n < sizeof tmp);
    while (n && at + 1 < cap) buf[at++] = tmp[--n];
    buf[at] = '\0';
    return at;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// A write may take fewer bytes than asked, so this goes on with the rest; a failure ends it
// quietly and leaves a shorter report.
void write_all(int fd, const char* s, std::size_t n) {
    while (n > 0) {
        auto w = ::write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

void on_crash(int sig, siginfo_t* info, void*) {
    if (!g_in_handler.exchange(true)) {
        ::mkdir(g_folder, 0700);
        // Holds the longest folder g_folder can take (4095 characters) plus the file name with two
        // 20-digit numbers, 4147 in all.
        char path[4400];
        std::size_t n = put(path, 0, sizeof path, g_folder);
        n = put(path, n, sizeof path, "/crash-");
        n = put_num(path, n, sizeof path, static_cast<unsigned long long>(::time(nullptr)));
        n = put(path, n, sizeof path, "-");
        n = put_num(path, n, sizeof path, static_cast<unsigned long long>(::getpid()));
        put(path, n, sizeof path, ".txt");
        // O_EXCL and O_NOFOLLOW make the open fail if the name already exists, even as a link. No
        // report is written then, but the process still ends by the signal.
        int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            char line[512];
            std::size_t l = put(line, 0, sizeof line, g_header);
            l = put(line, l, sizeof line, "signal: ");
            l = put_num(line, l, sizeof line, static_cast<unsigned long long>(sig));
            l = put(line, l, sizeof line, " (");
            l = put(line, l, sizeof line, signal_name(sig));
            l = put(line, l, sizeof line, ")\naddress: 0x");
            // For SIGSEGV and SIGBUS this is the address accessed, for SIGILL and SIGFPE the
            // faulting instruction; SIGABRT carries no fault address.
            l = put_num(line, l, sizeof line, reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
            l = put(line, l, sizeof line, "\npid: ");
            l = put_num(line, l, sizeof line, static_cast<unsigned long long>(::getpid()));
            l = put(line, l, sizeof line, "\nbacktrace:\n");
            // The head goes out before unwinding, so a second fault on a damaged stack still
            // leaves signal and address in the file.
            write_all(fd, line, l);
            void* frames[64];
            int count = ::backtrace(frames, 64);
            ::backtrace_symbols_fd(frames, count, fd);
            ::close(fd);
        }
    }
    // Let the default action end the process with the same signal.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

std::filesystem::path report_folder(const std::filesystem::path& data_dir) { return data_dir / "CrashDumps"; }

// Checks only the two ends, so "crash-.txt" passes too. The length test must come first: matches()
// indexes without bounds checks, and the two parts need 10 characters together.
bool is_report_name(std::string_view name) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto matches = [&](std::string_view part, std::size_t at) {
        for (std::size_t i = 0; i < part.size(); ++i)
            if (lower(name[at + i]) != part[i]) return false;
        return true;
    };
    constexpr std::string_view prefix = "crash-", suffix = ".txt";
    return name.size() >= prefix.size() + suffix.size() && matches(prefix, 0) &&
           matches(suffix, name.size() - suffix.size());
}

std::size_t prune_reports(const std::filesystem::path& folder, std::size_t keep) {
    std::error_code ec;
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> reports;
    // A folder that can't be opened sets ec, the loop never starts and the result is 0.
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!is_report_name(name) || !it->is_regular_file(ec)) continue;
        reports.emplace_back(it->last_write_time(ec), it->path());
    }
    if (reports.size() <= keep) return 0;
    // Oldest first; equal times fall back to the file name, so the order is the same on every run.
    std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.filename() < b.second.filename();
    });
    std::size_t removed = 0;
    // With 7 reports and keep 5, indexes 0 and 1 go. Files that can't be removed are not counted.
    for (std::size_t i = 0; i + keep < reports.size(); ++i)
        if (std::filesystem::remove(reports[i].second, ec)) ++removed;
    return removed;
}

void register_local_dumps(const std::filesystem::path& data_dir, std::size_t keep) {
    if (data_dir.empty()) {
        log::at(log::Level::Warn, kTarget, "[WER] skipped: cannot resolve the data directory");
        return;
    }
    auto folder = report_folder(data_dir);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        log::at(log::Level::Warn, kTarget,
                "[WER] create dump folder failed (will rely on WER to create) path:{} error:{}", folder.string(),
                os_error_text(ec.value()));
    else
        ::chmod(folder.c_str(), 0700);
    prune_reports(folder, keep);

    auto folder_text = folder.string();
    // Leaves room for the terminator. Returning here means no handler is installed and the core
    // limit stays as it was.
    if (folder_text.size() >= sizeof g_folder) {
        log::at(log::Level::Warn, kTarget, "[WER] skipped: folder path too long path:{}", folder_text);
        return;
    }
    std::memcpy(g_folder, folder_text.c_str(), folder_text.size() + 1);
    std::string header = std::string(kReportHeader) + "version: " + ORV_VERSION + "\n";
    std::snprintf(g_header, sizeof g_header, "%s", header.c_str());

    // A core file is a memory image; the report above is all that a crash leaves behind.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // backtrace() loads its unwinder on first use; do that now, not inside the handler.
    void* warm[1];
    ::backtrace(warm, 1);

    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&ss, nullptr);
    // SA_SIGINFO selects the three-argument handler, SA_ONSTACK the stack set above, and
    // SA_RESETHAND restores the default action on entry, so the same fault inside the handler
    // can't loop.
    struct sigaction sa {};
    sa.sa_sigaction = on_crash;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    // Stops at the first failure, leaving earlier handlers in place; the "registered" line below
    // therefore means that every signal was set.
    for (int sig : kSignals) {
        if (::sigaction(sig, &sa, nullptr) != 0) {
            log::at(log::Level::Warn, kTarget, "[WER] set handler failed signal:{} error:{}", signal_name(sig),
                    last_os_error());
            return;
        }
    }
    log::at(log::Level::Info, kTarget, "[WER] registered exe:{} folder:{} type:{} count:{}", kExeName, folder_text,
            "report", keep);
}

}  // namespace orv::wer_setup
