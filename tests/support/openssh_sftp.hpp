// OpenSSH's sftp timed in a session it has already opened, so that its connect is not counted.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/live_process.hpp"

namespace orv::testing {

// Runs `/usr/bin/sftp -b - <args>`, waits for its first `pwd` to be answered, then times `command`: from when it
// is sent until a `pwd` sent behind it is answered (one round trip more than the command). None when sftp did
// not connect, did not answer within `limit` or did not exit cleanly.
inline std::optional<double> openssh_sftp_in_session(std::vector<std::string> args, const std::string& command,
                                                     std::chrono::milliseconds limit = std::chrono::minutes(10)) {
    args.insert(args.begin(), {"-b", "-"});
    LiveProcess sftp("/usr/bin/sftp", args, {});
    auto answered_pwd = [&] {
        for (auto line = sftp.read_line(limit); line; line = sftp.read_line(limit))
            if (line->starts_with("Remote working directory:")) return true;
        return false;
    };
    sftp.write_line("pwd");
    if (!answered_pwd()) return std::nullopt;
    const auto t0 = std::chrono::steady_clock::now();
    sftp.write_line(command);
    sftp.write_line("pwd");
    if (!answered_pwd()) return std::nullopt;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sftp.close_input();
    if (sftp.wait_exit(std::chrono::seconds(30)) != 0) return std::nullopt;
    return took;
}

}  // namespace orv::testing
