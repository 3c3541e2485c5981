// A real sshd, a signed-in account's known-hosts store and the SSH service, plus the terminal stream a shell's
// actor writes to: what the shell and remote-command tests share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/runtime.hpp"
#include "paths/paths.hpp"
#include "services/known_hosts/known_hosts.hpp"
#include "services/ssh/ssh_connect.hpp"
#include "services/ssh/ssh_shell.hpp"
#include "services/terminal/terminal_stream.hpp"
#include "support/ssh_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_recorder.hpp"

namespace orv::testing {

using namespace std::chrono_literals;

using CollectingChannel = RecordingTerminalChannel;

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return wait_for(done, limit, 5ms);
}

// Copies the characters as they are and adds no newline or terminator, so a command for a shell
// must carry its own line end.
inline std::vector<std::uint8_t> bytes_of_text(std::string_view s) { return {s.begin(), s.end()}; }

// All shells of one test share the stream, the sink, the end channel and the ready count. Recorded
// output is told apart by its sessionId, but end reasons and ready calls carry no session.
class SshdShell : public SshEnv {
protected:
    void SetUp() override {
        SshEnv::SetUp();
        // A skip or a failed ASSERT in the base returns only from the base's SetUp, so control
        // still comes back here and has to be stopped again.
        if (IsSkipped() || HasFatalFailure()) return;
        stream->register_channel(sink);
    }
    SshdOptions sshd_options() override {
        SshdOptions o;
        // sshd drops client environment variables that no AcceptEnv line names, so without this a
        // shell would not see these three.
        o.extra_config = {"AcceptEnv COLORTERM TERM_PROGRAM TERM_PROGRAM_VERSION"};
        return o;
    }

    Status connect(const std::string& id, std::optional<std::uint32_t> keepalive = std::nullopt) {
        return rt::block_on(ssh_client_connect(ssh, id, params(), keepalive));
    }

    // Connects and opens a shell; the reason the actor reports ends up in `end`.
    void open_shell(const std::string& id, std::optional<std::uint32_t> keepalive = std::nullopt) {
        auto c = connect(id, keepalive);
        // ASSERT returns from open_shell alone; the calling test runs on unless it checks
        // HasFatalFailure itself.
        ASSERT_TRUE(c) << c.error();
        pty::TerminalContext ctx{stream, flow, std::make_shared<EventEmitter>()};
        auto ready = [this] { ++ready_calls; };
        auto opened = rt::block_on(ssh_v2_open_shell(ssh, id, 80, 24, ctx, end, ready, ShellOpenTimings{50ms, {}}));
        ASSERT_TRUE(opened) << opened.error();
    }

    std::vector<json::Value> events(const std::string& id) const {
        std::vector<json::Value> out;
        for (auto& m : sink->messages())
            if (m.value("sessionId", "") == id) out.push_back(m);
        return out;
    }
    std::string text(const std::string& id) const {
        std::string t;
        // Joins the data in recorded order and skips other events, so text split as "hel" and "lo"
        // is still found as "hello".
        for (auto& e : events(id))
            if (e["event"] == "ssh_data") t += e["data"].get<std::string>();
        return t;
    }
    bool wait_text(const std::string& id, const std::string& needle, std::chrono::milliseconds limit = 10s) {
        // Each poll searches the whole output since the start, so a needle that was printed before
        // the call matches at once.
        return eventually([&] { return text(id).find(needle) != std::string::npos; }, limit);
    }
    std::optional<std::string> end_reason(std::chrono::milliseconds limit = 10s) {
        auto receive = [](std::shared_ptr<ShellEndChannel> e) -> rt::Task<std::string> {
            auto got = co_await e->async_receive(rt::asio::as_tuple(rt::asio::use_awaitable));
            // A channel error becomes "<closed>" instead of an exception. A received reason is
            // consumed, so a second call waits for another one.
            co_return std::get<0>(got) ? std::string("<closed>") : std::get<1>(got);
        };
        return rt::block_on(rt::with_timeout(limit, receive(end)));
    }
    Status write(const std::string& id, std::string_view s) { return rt::block_on(ssh->write(id, bytes_of_text(s))); }

    std::shared_ptr<TerminalStream> stream = std::make_shared<TerminalStream>();
    std::shared_ptr<TerminalFlow> flow = std::make_shared<TerminalFlow>();
    std::shared_ptr<CollectingChannel> sink = std::make_shared<CollectingChannel>();
    // Room for one message lets a reason be stored before end_reason starts to receive.
    std::shared_ptr<ShellEndChannel> end = std::make_shared<ShellEndChannel>(rt::executor(), 1);
    std::atomic<int> ready_calls{0};
};

}  // namespace orv::testing
