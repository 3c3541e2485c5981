// The process logger: callers format a line on their own thread and offer it to a bounded queue; one writer
// thread appends the lines to `app.log`, moves the file aside once per local hour as `app.log.<YYYYMMDDHH>`
// and deletes such rotated files once they are older than the retention period.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "filelog/line_queue.hpp"
#include "filelog/log.hpp"
#include "filelog/log_file.hpp"

namespace filelog {

using Level = orv::log::Level;
using Status = std::expected<void, std::string>;

inline constexpr std::size_t kQueueCapacity = 8192;
// The cleaner runs again when a line arrives more than this long after its last run.
inline constexpr std::chrono::seconds kCleanInterval{1800};
inline constexpr std::chrono::milliseconds kShutdownGrace{2000};
// A message longer than this (in bytes as written, escapes included) is cut, so that no single call can
// flood the log.
inline constexpr std::size_t kMaxMessageBytes = 8192;

// How much disk the log may take. `app.log` is moved aside before a line would take it past `file_bytes`;
// the oldest rotated files are deleted so that `app.log` and its rotations stay within `folder_bytes`.
struct SizeLimits {
    std::uint64_t file_bytes = 10 * 1024 * 1024;
    std::uint64_t folder_bytes = 100 * 1024 * 1024;
};

struct LoggerConfig {
    Level level = Level::Info;
    std::string name;
    std::filesystem::path dir;
    std::uint64_t retention_hours = 72;
    bool console = false;  // also echo every line to standard error
    SizeLimits limits{};
};

// Local wall time names the lines and the hours; monotonic time paces the cleaner. Tests inject their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point wall() const = 0;
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};
std::shared_ptr<const Clock> system_clock();

// The message as one line: the escape character and control characters are escaped (\\, \n, \r, \t, \xNN).
// When the escaped form is longer than `limit` bytes, what fits is kept, cut on a whole character or escape,
// followed by "…[truncated, <original length> bytes]".
std::string escape_message(std::string_view message, std::size_t limit = kMaxMessageBytes);

// "[%Y-%m-%d %H:%M:%S.mmm] [LEVEL] <name> - <escaped message>\n" in local time.
std::string format_line(const orv::log::Record& record, std::string_view name,
                        std::chrono::system_clock::time_point when);
std::string format_line(const orv::log::Record& record, std::string_view name);
// Local "%Y%m%d%H".
std::string hour_stamp(std::chrono::system_clock::time_point when);
std::string hour_stamp();

// Opens (creating, 0600) `app.log` in `dir` for appending, paired with the hour stamp of the moment.
Expected<OpenLog> open_log_file(const std::filesystem::path& dir, const Clock& clock);
Expected<OpenLog> open_log_file(const std::filesystem::path& dir);

// Deletes `app.log.<ten digits>` files whose stamp sorts before the hour `retention_hours` ago.
void clean_old_logs(const std::filesystem::path& dir, std::uint64_t retention_hours, const Clock& clock);
void clean_old_logs(const std::filesystem::path& dir, std::uint64_t retention_hours);
// Deletes rotated files, oldest stamp first, until they leave room for a full `app.log` within
// `limits.folder_bytes`. Other names are neither counted nor touched.
void trim_log_folder(const std::filesystem::path& dir, const SizeLimits& limits);

// The writer loop; returns when the stop message arrives, the stop flag is seen after a line, or the first
// open fails.
void writer_thread(LineReceiver rx, std::filesystem::path dir, std::string name, std::uint64_t retention_hours,
                   std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const Clock> clock = system_clock(),
                   SizeLimits limits = {});

// "filelog/<name>" cut to the 15 bytes Linux keeps for a thread name.
std::string thread_name(std::string_view name);

class Logger final : public orv::log::Sink {
public:
    // A logger over an existing queue, without a writer of its own (start() adds the writer thread).
    Logger(const LoggerConfig& config, LineSender sender, std::shared_ptr<std::atomic<bool>> stop,
           std::shared_ptr<const Clock> clock);
    Logger(Logger&&) noexcept = default;
    Logger& operator=(Logger&&) = delete;
    // Stops and joins an owned writer.
    ~Logger() override;

    bool enabled(Level level) const override;
    // Never blocks: when the queue is full or the writer has ended the line is dropped.
    void log(const orv::log::Record& record) override;
    void flush() override {}

    Level level() const { return level_; }
    const std::string& name() const { return name_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Raises the stop flag and queues the stop message, waiting while the queue is full. False when the
    // writer has already ended.
    bool request_stop();
    // Queues the stop message without raising the flag, so the writer takes every line queued before it.
    bool request_stop_after_queued();
    // True once the writer has ended, waiting at most `timeout`.
    bool wait_writer_end(std::chrono::milliseconds timeout) const;

private:
    friend Logger start(LoggerConfig config, std::shared_ptr<const Clock> clock);
    friend Status logger_install(LoggerConfig config, std::shared_ptr<const Clock> clock);

    LineSender sender_;
    Level level_;
    std::string name_;
    std::filesystem::path dir_;
    std::shared_ptr<std::atomic<bool>> stop_;
    bool console_;
    std::shared_ptr<const Clock> clock_;
    std::thread writer_;
};

// Creates the queue and spawns the writer thread. The process stops when the thread cannot be spawned.
Logger start(LoggerConfig config, std::shared_ptr<const Clock> clock = system_clock());

// Installs the process logger once (later configurations are dropped), registers it as the log sink and
// then sets the facade's maximum level. Fails only when a sink is already registered.
Status logger_install(LoggerConfig config, std::shared_ptr<const Clock> clock = system_clock());
// The installed logger, or null.
Logger* installed_logger();
// Writes the counts of repeated lines still held, stops the installed logger's writer (flag, stop message;
// only the stop message, behind them, when there were counts) and then sleeps `grace`; returns at once when
// no logger is installed.
void shutdown(std::chrono::milliseconds grace = kShutdownGrace);
// Writes the counts of repeated lines still held, then lets the installed logger's writer take every line
// queued so far and end, waiting at most `limit`.
void drain(std::chrono::milliseconds limit);
// Appends one line to the installed logger's `app.log` on the caller's thread: the last words of a process
// whose writer `drain` has already ended (nothing else writes the file then). Does nothing without a logger.
void write_after_drain(Level level, std::string_view message);

}  // namespace filelog
