// One-shot remote commands and scripts on SSH "exec" channels, without a terminal: on the connection of a
// live terminal session, or on a connection dialled for the one run and dropped afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/ssh/ssh_connection.hpp"
#include "services/ssh/ssh_service.hpp"
#include "services/terminal/terminal_stream.hpp"

namespace orv {

// What happens to collected output that grows past `count` bytes.
struct OutputLimit {
    enum class Kind { KeepTail, FailAbove };
    Kind kind = Kind::KeepTail;
    std::uint64_t count = 0;

    static OutputLimit keep_tail(std::uint64_t n) { return {Kind::KeepTail, n}; }
    static OutputLimit fail_above(std::uint64_t n) { return {Kind::FailAbove, n}; }
};

// Standard output and error merged in arrival order (raw bytes, or text in the text forms).
struct ExecOutput {
    std::optional<std::uint32_t> exit_status;
    std::string output;
};

struct ExecTimings {
    std::chrono::milliseconds channel_open{15000};
    std::chrono::milliseconds oneshot{10000};
    std::chrono::milliseconds staged_script{15000};
};

inline constexpr std::uint64_t kScriptTail = 2048;

// Collects output under a limit. Appending returns false once `FailAbove` is exceeded.
class OutputCollector {
public:
    explicit OutputCollector(OutputLimit limit) : limit_(limit) {}
    bool append(std::string_view chunk);
    std::string take() { return std::move(out_); }
    const std::string& output() const { return out_; }

private:
    OutputLimit limit_;
    std::string out_;
};

// Raw output as text; every invalid sequence becomes U+FFFD.
std::string exec_output_text(std::string_view bytes);

// A new session channel on a connection, at most `limit` for the opening.
rt::Task<Result<std::shared_ptr<SshChannel>>> open_channel_on(std::shared_ptr<SshConnection> connection,
                                                              std::chrono::milliseconds limit);
// A session channel on the live session's connection.
rt::Task<Result<std::shared_ptr<SshChannel>>> open_session_channel(std::shared_ptr<SshService> ssh,
                                                                   std::string session_id, ExecTimings timings = {});

// Reads until the channel closes; the exit status is the last one reported. Output is discarded.
// `limit_text` is the error when the limit passes before end-of-file; after end-of-file the status seen so far
// (0 when none) is the result.
rt::Task<Result<std::uint32_t>> wait_exit_status(std::shared_ptr<SshChannel> channel, std::chrono::milliseconds limit,
                                                 std::string limit_text);

// Runs `command` with `script` on its standard input, collecting the output for at most `timeout`.
rt::Task<Result<ExecOutput>> run_script_on(std::shared_ptr<SshChannel> channel, std::string command, std::string script,
                                           std::chrono::milliseconds timeout, OutputLimit limit, ExecOutputSink sink);

rt::Task<Result<ExecOutput>> exec_script(std::shared_ptr<SshService> ssh, std::string session_id, std::string command,
                                         std::string script, std::chrono::milliseconds timeout, OutputLimit limit,
                                         ExecOutputSink sink = {}, ExecTimings timings = {});
// `exec_script` keeping the last 2048 bytes, as text.
rt::Task<Result<ExecOutput>> exec_script_timed(std::shared_ptr<SshService> ssh, std::string session_id,
                                               std::string command, std::string script,
                                               std::chrono::milliseconds timeout, ExecOutputSink sink = {},
                                               ExecTimings timings = {});
// The exit code of `command` (0 when the server reports none).
rt::Task<Result<std::uint32_t>> exec_oneshot(std::shared_ptr<SshService> ssh, std::string session_id,
                                             std::string command, ExecTimings timings = {});

// The dialled forms: connect under `session_id`, run once on the staged connection, remove it again.
rt::Task<Result<std::uint32_t>> exec_oneshot_staging(std::shared_ptr<SshService> ssh, std::string session_id,
                                                     SshConnectParams params, std::string command,
                                                     ExecTimings timings = {});
rt::Task<Result<ExecOutput>> exec_script_staging(std::shared_ptr<SshService> ssh, std::string session_id,
                                                 SshConnectParams params, std::string script, ExecTimings timings = {});

}  // namespace orv
