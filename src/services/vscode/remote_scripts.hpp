// The two shell scripts the VS Code feature sends to "sh -s" on a host, and the readers of their marker
// lines: the preparation (authorize the feature's key once, report the host's facts) and the stop (end the
// account's VS Code server processes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orv::vscode_service {

inline constexpr std::string_view kUserMarker = "OT_VSCODE_USER:";
inline constexpr std::string_view kHomeMarker = "OT_VSCODE_HOME:";
inline constexpr std::string_view kSshdMarker = "OT_VSCODE_SSHD:";
inline constexpr std::string_view kOsMarker = "OT_VSCODE_OS:";
inline constexpr std::string_view kMemMarker = "OT_VSCODE_MEM_KB:";
inline constexpr std::string_view kPreparedLine = "OT_VSCODE_PREPARED:1";
inline constexpr std::string_view kKilledMarker = "OT_VSCODE_KILLED:";

struct VscodeRemoteInfo {
    std::optional<std::string> user;
    std::optional<std::string> home;
    std::optional<std::uint64_t> mem_total_kb;
    std::optional<std::string> sshd_addr;
    std::optional<std::uint16_t> sshd_port;
    std::optional<std::string> os_name;
    bool prepared = false;

    // The keys in the order the front end reads them.
    json::Ordered to_json() const;
};

// The preparation script carrying `public_key`, or the key check's error.
Result<std::string> prepare_script(std::string_view public_key);
std::string stop_script();

VscodeRemoteInfo parse_prepare_output(std::string_view output);
std::optional<std::uint32_t> parse_killed_count(std::string_view output);

}  // namespace orv::vscode_service

namespace orv::vscode {

// The output with white space runs collapsed to one blank, at most 400 bytes, never splitting a character.
std::string output_summary(std::string_view output);

// "Some(<n>)" or "None".
std::string exit_text(std::optional<std::uint32_t> status);

}  // namespace orv::vscode
