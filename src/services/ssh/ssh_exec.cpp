#include "services/ssh/ssh_exec.hpp"

#include <fmt/format.h>

#include <atomic>
#include <variant>

#include "core/utf8.hpp"
#include "services/ssh/ssh_connect.hpp"

namespace orv {

namespace {

constexpr std::size_t kStdinCopyBuffer = 8192;

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The bytes of a data or extended-data message; none for every other kind.
const std::vector<std::uint8_t>* output_bytes(const ChannelMessage& m) {
    if (auto* d = std::get_if<ChannelData>(&m)) return &d->bytes;
    if (auto* e = std::get_if<ChannelExtendedData>(&m)) return &e->bytes;
    return nullptr;
}

struct Collected {
    std::optional<std::uint32_t> exit_status;
    bool over_cap = false;
};

// Reads until close or the end of the stream, or until the collector refuses more.
rt::Task<Collected> collect(std::shared_ptr<SshChannel> channel, std::shared_ptr<OutputCollector> out,
                            ExecOutputSink sink) {
    Collected c;
    for (;;) {
        auto msg = co_await channel->recv();
        if (!msg || std::holds_alternative<ChannelClose>(*msg)) break;
        if (auto* s = std::get_if<ChannelExitStatus>(&*msg)) {
            c.exit_status = s->code;
            continue;
        }
        auto* bytes = output_bytes(*msg);
        if (!bytes) continue;
        if (sink) sink(as_text(*bytes));
        auto kept = out->append(as_text(*bytes));
        if (!kept) {
            c.over_cap = true;
            break;
        }
    }
    co_return c;
}

struct ExitWait {
    std::atomic<std::uint32_t> code{0};
    std::atomic<bool> eof{false};
};

rt::Task<void> read_exit_status(std::shared_ptr<SshChannel> channel, std::shared_ptr<ExitWait> state) {
    for (;;) {
        auto msg = co_await channel->recv();
        if (!msg || std::holds_alternative<ChannelClose>(*msg)) co_return;
        if (auto* s = std::get_if<ChannelExitStatus>(&*msg)) state->code = s->code;
        if (std::holds_alternative<ChannelEof>(*msg)) state->eof = true;
    }
}

rt::Task<Status> write_script(std::shared_ptr<SshChannel> channel, std::string script) {
    std::string_view rest(script);
    while (!rest.empty()) {
        auto piece = rest.substr(0, kStdinCopyBuffer);
        rest.remove_prefix(piece.size());
        std::vector<std::uint8_t> bytes(piece.begin(), piece.end());
        auto sent = co_await channel->write(std::move(bytes));
        if (!sent) co_return fail(fmt::format("script stdin write failed: {}", sent.error()));
    }
    auto eof = co_await channel->send_eof();
    if (!eof) co_return fail(fmt::format("script stdin eof failed: {}", eof.error()));
    co_return Status{};
}

std::uint64_t whole_seconds(std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

bool OutputCollector::append(std::string_view chunk) {
    out_.append(chunk);
    if (out_.size() <= limit_.count) return true;
    if (limit_.kind == OutputLimit::Kind::FailAbove) return false;
    out_.erase(0, out_.size() - static_cast<std::size_t>(limit_.count));
    return true;
}

std::string exec_output_text(std::string_view bytes) { return utf8::decode_lossy(bytes); }

rt::Task<Result<std::shared_ptr<SshChannel>>> open_channel_on(std::shared_ptr<SshConnection> connection,
                                                              std::chrono::milliseconds limit) {
    auto opened = co_await rt::with_timeout(limit, connection->open_session());
    if (!opened) co_return fail("channel_open_session timed out");
    if (!*opened) co_return fail(fmt::format("channel_open_session failed: {}", opened->error()));
    co_return std::move(**opened);
}

rt::Task<Result<std::shared_ptr<SshChannel>>> open_session_channel(std::shared_ptr<SshService> ssh,
                                                                   std::string session_id, ExecTimings timings) {
    auto session = ssh->live(session_id);
    if (!session) co_return fail(fmt::format("Session not found: {}", session_id));
    auto handle = std::move(session->handle);
    session.reset();
    auto guard = co_await handle->mutex.lock();
    auto connection = handle->connection;
    if (!connection) co_return fail("channel_open_session failed: connection closed");
    auto opened = co_await open_channel_on(std::move(connection), timings.channel_open);
    co_return opened;
}

rt::Task<Result<std::uint32_t>> wait_exit_status(std::shared_ptr<SshChannel> channel, std::chrono::milliseconds limit,
                                                 std::string limit_text) {
    auto state = std::make_shared<ExitWait>();
    auto finished = co_await rt::with_timeout(limit, read_exit_status(channel, state));
    // A server may keep the channel open after end-of-file: what it reported by the limit is the answer.
    if (!finished && !state->eof) co_return fail(std::move(limit_text));
    co_return state->code.load();
}

rt::Task<Result<ExecOutput>> run_script_on(std::shared_ptr<SshChannel> channel, std::string command, std::string script,
                                           std::chrono::milliseconds timeout, OutputLimit limit, ExecOutputSink sink) {
    auto exec = co_await channel->request_exec(std::move(command));
    if (!exec) co_return fail(fmt::format("exec failed: {}", exec.error()));
    auto written = co_await write_script(channel, std::move(script));
    if (!written) co_return fail(written.error());
    auto out = std::make_shared<OutputCollector>(limit);
    auto collected = co_await rt::with_timeout(timeout, collect(channel, out, std::move(sink)));
    if (!collected) co_return fail(fmt::format("exec_script timed out after {}s", whole_seconds(timeout)));
    if (collected->over_cap) co_return fail(fmt::format("exec_script output exceeded cap:{}", limit.count));
    co_return ExecOutput{collected->exit_status, out->take()};
}

rt::Task<Result<ExecOutput>> exec_script(std::shared_ptr<SshService> ssh, std::string session_id, std::string command,
                                         std::string script, std::chrono::milliseconds timeout, OutputLimit limit,
                                         ExecOutputSink sink, ExecTimings timings) {
    auto channel = co_await open_session_channel(ssh, std::move(session_id), timings);
    if (!channel) co_return fail(channel.error());
    auto ran = co_await run_script_on(*channel, std::move(command), std::move(script), timeout, limit, std::move(sink));
    co_await (*channel)->close();
    co_return ran;
}

rt::Task<Result<ExecOutput>> exec_script_timed(std::shared_ptr<SshService> ssh, std::string session_id,
                                               std::string command, std::string script,
                                               std::chrono::milliseconds timeout, ExecOutputSink sink,
                                               ExecTimings timings) {
    auto ran = co_await exec_script(std::move(ssh), std::move(session_id), std::move(command), std::move(script),
                                    timeout, OutputLimit::keep_tail(kScriptTail), std::move(sink), timings);
    if (!ran) co_return ran;
    ran->output = exec_output_text(ran->output);
    co_return ran;
}

rt::Task<Result<std::uint32_t>> exec_oneshot(std::shared_ptr<SshService> ssh, std::string session_id,
                                             std::string command, ExecTimings timings) {
    auto channel = co_await open_session_channel(ssh, std::move(session_id), timings);
    if (!channel) co_return fail(channel.error());
    auto exec = co_await (*channel)->request_exec(std::move(command));
    if (!exec) {
        co_await (*channel)->close();
        co_return fail(fmt::format("exec failed: {}", exec.error()));
    }
    std::string limit_text = "exec_oneshot timed out";
    auto code = co_await wait_exit_status(*channel, timings.oneshot, std::move(limit_text));
    co_await (*channel)->close();
    co_return code;
}

namespace {

// Dials under `session_id` (no keepalive) and opens a session channel on the staged connection. The staged
// entry is left in place; `found` tells the caller whether there is one to remove.
struct StagedChannel {
    Result<std::shared_ptr<SshChannel>> channel = fail("");
    bool found = false;
};

rt::Task<StagedChannel> dial_staged_channel(std::shared_ptr<SshService> ssh, std::string session_id,
                                            SshConnectParams params, ExecTimings timings) {
    StagedChannel out;
    auto dialled = co_await ssh_client_connect(ssh, session_id, std::move(params), std::nullopt);
    if (!dialled) {
        out.channel = fail(dialled.error());
        co_return out;
    }
    auto staged = ssh->staged(session_id);
    if (!staged) {
        out.channel = fail(fmt::format("Session not found in staging: {}", session_id));
        co_return out;
    }
    out.found = true;
    auto handle = std::move(staged->handle);
    staged.reset();
    auto guard = co_await handle->mutex.lock();
    auto connection = handle->connection;
    if (!connection) {
        out.channel = fail("staging handle already taken");
        co_return out;
    }
    out.channel = co_await open_channel_on(std::move(connection), timings.channel_open);
    co_return out;
}

// Removes the one-shot connection; it closes once nothing else holds it.
void drop_staged(SshService& ssh, const std::string& session_id) {
    auto removed = ssh.take_staged(session_id);
    removed.reset();
}

}  // namespace

rt::Task<Result<std::uint32_t>> exec_oneshot_staging(std::shared_ptr<SshService> ssh, std::string session_id,
                                                     SshConnectParams params, std::string command,
                                                     ExecTimings timings) {
    auto staged = co_await dial_staged_channel(ssh, session_id, std::move(params), timings);
    if (!staged.channel) {
        if (staged.found) drop_staged(*ssh, session_id);
        co_return fail(staged.channel.error());
    }
    auto& channel = staged.channel;
    Result<std::uint32_t> code = fail("");
    auto exec = co_await (*channel)->request_exec(std::move(command));
    if (!exec) {
        code = fail(fmt::format("exec failed: {}", exec.error()));
    } else {
        std::string limit_text = "exec_oneshot_staging timed out";
        code = co_await wait_exit_status(*channel, timings.oneshot, std::move(limit_text));
    }
    co_await (*channel)->close();
    drop_staged(*ssh, session_id);
    co_return code;
}

rt::Task<Result<ExecOutput>> exec_script_staging(std::shared_ptr<SshService> ssh, std::string session_id,
                                                 SshConnectParams params, std::string script, ExecTimings timings) {
    auto staged = co_await dial_staged_channel(ssh, session_id, std::move(params), timings);
    if (!staged.channel) {
        if (staged.found) drop_staged(*ssh, session_id);
        co_return fail(staged.channel.error());
    }
    auto& channel = staged.channel;
    std::string command = "sh -s";
    ExecOutputSink no_sink;
    auto ran = co_await run_script_on(*channel, std::move(command), std::move(script), timings.staged_script,
                                      OutputLimit::keep_tail(kScriptTail), std::move(no_sink));
    co_await (*channel)->close();
    drop_staged(*ssh, session_id);
    if (!ran) co_return ran;
    ran->output = exec_output_text(ran->output);
    co_return ran;
}

}  // namespace orv
