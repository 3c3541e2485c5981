// The writer thread: the only code that touches the log files, so rotation and cleaning need no locks.
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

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

struct RotatedFile {
    std::string name;
    std::uint64_t size;  // 0 when it cannot be read
};

// The `app.log.<ten digits>` entries of `dir`, oldest stamp first.
std::vector<RotatedFile> rotated_files(const fs::path& dir) {
    std::vector<RotatedFile> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!is_rotated_name(name)) continue;
        std::error_code size_ec;
        const std::uint64_t size = it->file_size(size_ec);
        out.push_back({std::move(name), size_ec ? 0 : size});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

// Whether `bytes` more may go into the open file. An empty file takes any line, so that an oversized line
// cannot stop the log.
bool has_room(const OpenLog& log, std::size_t bytes, const SizeLimits& limits) {
    return log.file.size() == 0 || log.file.size() + bytes <= limits.file_bytes;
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

    for (const auto& f : rotated_files(dir)) {
        // unlink, not remove: a directory that happens to bear such a name is left alone.
        if (std::string_view(f.name).substr(8) < cutoff) ::unlink((dir / f.name).c_str());
    }
}

void clean_old_logs(const fs::path& dir, std::uint64_t retention_hours) {
    clean_old_logs(dir, retention_hours, *system_clock());
}

void trim_log_folder(const fs::path& dir, const SizeLimits& limits) {
    // Room is kept for app.log to grow to its own limit before the next trim.
    const std::uint64_t budget = limits.folder_bytes > limits.file_bytes ? limits.folder_bytes - limits.file_bytes : 0;
    const auto files = rotated_files(dir);
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    for (const auto& f : files) {
        if (total <= budget) break;
        if (::unlink((dir / f.name).c_str()) == 0) total -= f.size;
    }
}

void writer_thread(LineReceiver rx, fs::path dir, std::string name, std::uint64_t retention_hours,
                   std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const Clock> clock, SizeLimits limits) {
    pthread_setname_np(pthread_self(), thread_name(name).c_str());
    create_private_dirs(dir);
    auto opened = open_log_file(dir, *clock);
    if (!opened) {
        complain("Cannot open log file: ", opened.error());
        return;
    }
    OpenLog current = std::move(*opened);
    auto last_clean = clock->monotonic();
    const auto clean = [&] {
        clean_old_logs(dir, retention_hours, *clock);
        trim_log_folder(dir, limits);
        last_clean = clock->monotonic();
    };
    clean();

    for (;;) {
        auto item = rx.recv();
        if (!item || std::holds_alternative<StopMessage>(*item)) break;
        const std::string& line = std::get<std::string>(*item);
        // A full file is moved aside like an hour's; within one hour it replaces the hour's earlier rotation,
        // so the newest lines are the ones kept.
        if (hour_stamp(clock->wall()) != current.stamp || !has_room(current, line.size(), limits)) {
            rotate(dir, current, *clock);
            clean();
        }
        if (clock->monotonic() - last_clean > kCleanInterval) clean();
        // A full file that could not be moved aside drops the line rather than outgrow its bound.
        if (has_room(current, line.size(), limits)) {
            current.file.write(line);
            current.file.flush();
        }
        if (stop->load()) break;
    }
    current.file.flush();
}

}  // namespace filelog
