// The feedback bundle: the program's log files, a system-information text and the newest crash report, packed
// into one zip archive in the user's private temporary folder. Crash reports are text (signal, address,
// backtrace); a memory image is never taken, whatever lies in the report folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orv::feedback_service {

// A crash report larger than this is skipped.
inline constexpr std::uint64_t kLargestReport = 209'715'200;
// A report is taken only while the log bytes and its own stay within this.
inline constexpr std::uint64_t kTotalCap = 262'144'000;

inline constexpr std::string_view kArchivePrefix = "orvantix-terminal-logs-";
inline constexpr std::string_view kSystemInfoEntry = "system-info.txt";
inline constexpr std::string_view kLogEntryFolder = "logs/";
inline constexpr std::string_view kReportEntryFolder = "dumps/";

struct BundleResult {
    std::filesystem::path zip_path;
    // 1 when a crash report went into the archive.
    std::uint64_t dump_count = 0;
    std::uint64_t log_file_count = 0;
};

// "app.log" and its rotations, and any "*.log" or "*.txt" (case-sensitive).
bool is_log_file_name(std::string_view name);

// The regular files of `log_dir` whose names are log names, in listing order; "read_dir failed: {}" when the
// folder cannot be listed.
Result<std::vector<std::filesystem::path>> list_log_files(const std::filesystem::path& log_dir);

// The text of "system-info.txt"; a description that is not blank follows it under "# user description".
std::string system_info_text(const std::optional<std::string>& description);

// Writes the archive into `temp_dir`: every log file, the system information, then at most one crash report of
// `report_dir` (the newest that passes the caps and opens). The error is the I/O error's text; a partly
// written archive stays.
Result<BundleResult> feedback_build_bundle(const std::vector<std::filesystem::path>& log_files,
                                           const std::optional<std::filesystem::path>& report_dir,
                                           const std::optional<std::string>& description,
                                           const std::filesystem::path& temp_dir);

// The whole gathering for a feedback: finds the log files under `<data dir>/logs` and the crash report folder,
// calls `before_build`, builds the archive in the private temporary folder and checks it. Errors are the texts
// the feedback result carries: "read_dir failed: {}", "Compress failed: {}", "No log files or crash dumps
// found".
Result<BundleResult> gather_bundle(const std::filesystem::path& data_dir, const std::string& description,
                                   const std::function<void()>& before_build = {});

}  // namespace orv::feedback_service
