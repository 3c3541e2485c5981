// The command families of local files, the clipboard, the front-end log relay and SFTP; registered together
// through register_files_commands (families.hpp).
#pragma once

#include <string_view>

#include "commands/command.hpp"
#include "filelog/log.hpp"

namespace orv::commands {

void register_log_commands(CommandTable& t);
void register_clipboard_commands(CommandTable& t);
void register_sftp_commands(CommandTable& t);

// "error", "warn" and "debug" (exactly); every other text is info.
log::Level frontend_log_level(std::string_view level);

}  // namespace orv::commands
