// The texts the MCP server shows agents: the instructions and each tool's description.
#pragma once

#include <string_view>

namespace orv::mcp_texts {

// Server-wide text, returned by mcp_tools::instructions() and not tied to a catalogue entry.
extern const std::string_view kInstructions;

// One description per tool, named after it: add_host uses kAddHost. A new tool needs its text
// declared here, defined in mcp_texts.cpp and placed in build_catalogue().
extern const std::string_view kAddHost;
extern const std::string_view kAttachTmuxSession;
extern const std::string_view kCreatePortForward;
extern const std::string_view kCreateTmuxSession;
extern const std::string_view kDeleteHost;
extern const std::string_view kDeletePortForward;
extern const std::string_view kDeleteTmuxSession;
extern const std::string_view kListHosts;
extern const std::string_view kListPortForwards;
extern const std::string_view kListTerminals;
extern const std::string_view kListTmuxSessions;
extern const std::string_view kOpenTerminalTab;
extern const std::string_view kReadTerminalBuffer;
extern const std::string_view kRenameTmuxSession;
extern const std::string_view kSendKeys;
extern const std::string_view kUpdateHost;
extern const std::string_view kUpdatePortForward;
extern const std::string_view kUpdateTerminalLabel;

// Field descriptions longer than one line of the tables.
extern const std::string_view kStartupCommandsAdd;
extern const std::string_view kStartupCommandsUpdate;
// This text and kSingleton go into the shared McpStartupCommand schema definition, not into a
// Field, so add_host and update_host show the same wording for an entry.
extern const std::string_view kStartupCommand;
extern const std::string_view kSingleton;
extern const std::string_view kSendKeysText;
extern const std::string_view kAppendNewline;
extern const std::string_view kLaunchPi;
extern const std::string_view kAutoApprovePermissions;
extern const std::string_view kOrvcodePureAsync;

}  // namespace orv::mcp_texts
