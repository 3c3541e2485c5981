// Crash reports: a small text report (signal, fault address, version, backtrace) written under the data
// directory when the program crashes. Never a memory image: it would hold the unlocked vault key and the
// session cookie.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace orv::wer_setup {

inline constexpr const char* kExeName = "orvantix-terminal";
inline constexpr std::size_t kReportCount = 5;
// The first line of every report; anything without it is not one of ours.
inline constexpr std::string_view kReportHeader = "OrvTerminal crash report\n";

// The names the crash handler gives its reports: "crash-<time>-<pid>.txt" (ASCII case ignored).
bool is_report_name(std::string_view name);

// `<data dir>/CrashDumps`.
std::filesystem::path report_folder(const std::filesystem::path& data_dir);

// Installs the crash handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, switches core files off and
// keeps the newest reports only. Never fails its caller: problems are logged.
void register_local_dumps(const std::filesystem::path& data_dir, std::size_t keep = kReportCount);

// Removes the oldest reports until at most `keep` remain; returns how many were removed.
std::size_t prune_reports(const std::filesystem::path& folder, std::size_t keep);

}  // namespace orv::wer_setup
