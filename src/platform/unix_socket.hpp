// Client connections to a local (AF_UNIX) stream socket, the Linux counterpart of a named pipe: a connect that
// tells a missing or busy endpoint apart, and the user id of the process at the other end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <variant>

#include "platform/pty.hpp"

namespace orv::platform {

struct UnixConnected {
    UniqueFd fd;  // non-blocking, close-on-exec
};
// Nobody listens there: no socket file, or one left behind with nothing behind it.
struct UnixMissing {
    int error = 0;
};
// The listener's queue is full: worth another try shortly.
struct UnixBusy {};
struct UnixFailed {
    int error = 0;
};
using UnixConnect = std::variant<UnixConnected, UnixMissing, UnixBusy, UnixFailed>;

UnixConnect connect_unix(const std::filesystem::path& path);
// The user id of the peer of a connected socket; none when the system cannot tell.
std::optional<uid_t> peer_uid(int fd);

// A folder for this user's sockets: `$XDG_RUNTIME_DIR/orvantix-terminal`, else `/tmp/orvantix-terminal-<uid>`,
// created 0700; an existing one must be a real folder of this user that nobody else may enter. Error: the
// system's text, or "runtime folder <path> is not private".
Result<std::filesystem::path> private_runtime_dir();
// Where that folder is, without making it.
std::filesystem::path runtime_dir_path();

}  // namespace orv::platform
