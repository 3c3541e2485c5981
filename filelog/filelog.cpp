// The logger object, its start and the one process-wide installation.
#include "filelog/filelog.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "filelog/log_repeats.hpp"

namespace filelog {

Logger::Logger(const LoggerConfig& config, LineSender sender, std::shared_ptr<std::atomic<bool>> stop,
               std::shared_ptr<const Clock> clock)
    : sender_(std::move(sender)),
      level_(config.level),
      name_(config.name),
      dir_(config.dir),
      stop_(std::move(stop)),
      console_(config.console),
      clock_(clock ? std::move(clock) : system_clock()) {}

Logger::~Logger() {
    if (!writer_.joinable()) return;
    request_stop();
    writer_.join();
}

bool Logger::enabled(Level level) const { return level != Level::Off && level <= level_; }

void Logger::log(const orv::log::Record& record) {
    if (!enabled(record.level)) return;
    std::string line = format_line(record, name_, clock_->wall());
    if (console_) std::fwrite(line.data(), 1, line.size(), stderr);
    sender_.try_send(std::move(line));
}

bool Logger::request_stop() {
    if (stop_) stop_->store(true);
    return request_stop_after_queued();
}

bool Logger::request_stop_after_queued() { return sender_.send(StopMessage{}); }

bool Logger::wait_writer_end(std::chrono::milliseconds timeout) const { return sender_.wait_receiver_gone(timeout); }

Logger start(LoggerConfig config, std::shared_ptr<const Clock> clock) {
    if (!clock) clock = system_clock();
    auto [sender, receiver] = make_queue(kQueueCapacity);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    Logger logger(config, std::move(sender), stop, clock);
    try {
        logger.writer_ = std::thread(writer_thread, std::move(receiver), std::move(config.dir), std::move(config.name),
                                     config.retention_hours, std::move(stop), std::move(clock), config.limits);
    } catch (const std::system_error& e) {
        fmt::print(stderr, "failed to spawn logger thread: {}\n", e.what());
        std::abort();
    }
    return logger;
}

namespace {
std::mutex g_install_mutex;
// Never destroyed: the facade keeps pointing at it until the process ends.
Logger* g_logger = nullptr;
}  // namespace

Status logger_install(LoggerConfig config, std::shared_ptr<const Clock> clock) {
    Logger* logger = nullptr;
    {
        std::lock_guard l(g_install_mutex);
        if (!g_logger) {
            g_logger = new Logger(start(std::move(config), std::move(clock)));
            g_logger->writer_.detach();  // lives as long as the process; shutdown() stops it
        }
        logger = g_logger;
    }
    if (!orv::log::set_sink(logger)) return std::unexpected(std::string("a log sink is already registered"));
    orv::log::set_max_level(logger->level());
    return {};
}

Logger* installed_logger() {
    std::lock_guard l(g_install_mutex);
    return g_logger;
}

void shutdown(std::chrono::milliseconds grace) {
    Logger* logger = installed_logger();
    if (!logger) return;
    // The stop flag would drop the counts written just now while the writer is busy with an earlier line:
    // then the stop message goes behind them instead (both fail at once when the writer has already ended).
    if (orv::log::flush_repeated_lines() > 0)
        logger->request_stop_after_queued();
    else
        logger->request_stop();
    std::this_thread::sleep_for(grace);
}

void drain(std::chrono::milliseconds limit) {
    Logger* logger = installed_logger();
    if (!logger) return;
    orv::log::flush_repeated_lines();
    if (logger->request_stop_after_queued()) logger->wait_writer_end(limit);
}

void write_after_drain(Level level, std::string_view message) {
    Logger* logger = installed_logger();
    if (!logger || !logger->enabled(level)) return;
    auto file = open_append(logger->dir());
    if (!file) return;
    file->write(format_line({level, "", message}, logger->name()));
    file->flush();
}

}  // namespace filelog
