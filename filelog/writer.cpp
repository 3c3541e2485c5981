// The writer thread: the only code that touches the log files, so rotation and cleaning need no locks.
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

#include "filelog/filelog.hpp"

namespace filelog {
namespace {

namespace fs = std::filesystem;

void complain(std::string_view what, std::string_view error) {
    const std::string line = fmt::format("[filelog] {}{}\n", what, error);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool is_rotated_name(std::string_view name) {
    constexpr std::string_view kPrefix = "app.log.";
    if (name.size() != kPrefix.size() + 10 || !name.starts_with(kPrefix)) return false;
    for (char c : name.substr(kPrefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

// Moves the open file aside under the stamp of its opening hour and starts a new one. When the new file
// cannot be opened the old handle stays in use and the next line tries again.
void rotate(const fs::path& dir, OpenLog& current, const Clock& clock) {
    current.file.flush();
    std::error_code ec;
    fs::rename(dir / kLogFileName, dir / fmt::format("{}.{}", kLogFileName, current.stamp), ec);
    auto fresh = open_log_file(dir, clock);
    if (!fresh) {
        complain("Failed to open new log file: ", fresh.error());
        return;
    }
    current = std::move(*fresh);
}

}  // namespace

Expected<OpenLog> open_log_file(const fs::path& dir, const Clock& clock) {
    auto file = open_append(dir);
    if (!file) return std::unexpected(file.error());
    return OpenLog{std::move(*file), hour_stamp(clock.wall())};
}

Expected<OpenLog> open_log_file(const fs::path& dir) { return open_log_file(dir, *system_clock()); }

void clean_old_logs(const fs::path& dir, std::uint64_t retention_hours, const Clock& clock) {
    const std::time_t now = std::chrono::system_clock::to_time_t(clock.wall());
    // A cutoff before the earliest representable time deletes nothing.
    if (now < 0 || retention_hours > static_cast<std::uint64_t>(now) / 3600) return;
    const auto cutoff_time =
        std::chrono::system_clock::from_time_t(now - static_cast<std::time_t>(retention_hours) * 3600);
    const std::string cutoff = hour_stamp(cutoff_time);
    if (cutoff.size() != 10) return;

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (!is_rotated_name(name)) continue;
        // unlink, not remove: a directory that happens to bear such a name is left alone.
        if (std::string_view(name).substr(8) < cutoff) ::unlink(it->path().c_str());
    }
}

void clean_old_logs(const fs::path& dir, std::uint64_t retention_hours) {
    clean_old_logs(dir, retention_hours, *system_clock());
}

void writer_thread(LineReceiver rx, fs::path dir, std::string name, std::uint64_t retention_hours,
                   std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const Clock> clock) {
    pthread_setname_np(pthread_self(), thread_name(name).c_str());
    create_private_dirs(dir);
    auto opened = open_log_file(dir, *clock);
    if (!opened) {
        complain("Cannot open log file: ", opened.error());
        return;
    }
    OpenLog current = std::move(*opened);
    clean_old_logs(dir, retention_hours, *clock);
    auto last_clean = clock->monotonic();

    for (;;) {
        auto item = rx.recv();
        if (!item || std::holds_alternative<StopMessage>(*item)) break;
        if (hour_stamp(clock->wall()) != current.stamp) {
            rotate(dir, current, *clock);
            clean_old_logs(dir, retention_hours, *clock);
            last_clean = clock->monotonic();
        }
        if (clock->monotonic() - last_clean > kCleanInterval) {
            clean_old_logs(dir, retention_hours, *clock);
            last_clean = clock->monotonic();
        }
        current.file.write(std::get<std::string>(*item));
        current.file.flush();
        if (stop->load()) break;
    }
    current.file.flush();
}

}  // namespace filelog
