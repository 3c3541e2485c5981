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
#include "paths.hpp"
#include "services/known_hosts.hpp"
#include "services/ssh_connect.hpp"
#include "services/ssh_shell.hpp"
#include "services/terminal_stream.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_dir.hpp"

namespace orv::testing {

using namespace std::chrono_literals;

class CollectingChannel : public TerminalChannel {
public:
    Status send(const json::Value& message) override {
        std::lock_guard l(m_);
        messages_.push_back(message);
        return {};
    }
    std::vector<json::Value> messages() const {
        std::lock_guard l(m_);
        return messages_;
    }

private:
    mutable std::mutex m_;
    std::vector<json::Value> messages_;
};

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline std::vector<std::uint8_t> bytes_of_text(std::string_view s) { return {s.begin(), s.end()}; }

class SshdShell : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
        paths = std::make_shared<Paths>(data.path());
        paths->set_user("acc-1", "acc-1");
        known_hosts = std::make_shared<KnownHostsService>(paths);
        ssh->set_known_hosts(known_hosts);
        SshdOptions o;
        o.extra_config = {"AcceptEnv COLORTERM TERM_PROGRAM TERM_PROGRAM_VERSION"};
        server = std::make_unique<SshdServer>(o);
        key = make_key_pair(keys.path(), "client", "ed25519");
        server->set_authorized_keys({key.public_line});
        ASSERT_EQ(server->start(), std::nullopt);
        stream->register_channel(sink);
    }

    SshConnectParams params() const {
        SshConnectParams p;
        p.host = "127.0.0.1";
        p.port = server->port();
        p.username = server->user().name;
        p.private_key_pem = key.private_text;
        return p;
    }

    Status connect(const std::string& id, std::optional<std::uint32_t> keepalive = std::nullopt) {
        return rt::block_on(ssh_client_connect(ssh, id, params(), keepalive));
    }

    // Connects and opens a shell; the reason the actor reports ends up in `end`.
    void open_shell(const std::string& id, std::optional<std::uint32_t> keepalive = std::nullopt) {
        auto c = connect(id, keepalive);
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
        for (auto& e : events(id))
            if (e["event"] == "ssh_data") t += e["data"].get<std::string>();
        return t;
    }
    bool wait_text(const std::string& id, const std::string& needle, std::chrono::milliseconds limit = 10s) {
        return eventually([&] { return text(id).find(needle) != std::string::npos; }, limit);
    }
    std::optional<std::string> end_reason(std::chrono::milliseconds limit = 10s) {
        auto receive = [](std::shared_ptr<ShellEndChannel> e) -> rt::Task<std::string> {
            auto got = co_await e->async_receive(rt::asio::as_tuple(rt::asio::use_awaitable));
            co_return std::get<0>(got) ? std::string("<closed>") : std::get<1>(got);
        };
        return rt::block_on(rt::with_timeout(limit, receive(end)));
    }
    Status write(const std::string& id, std::string_view s) { return rt::block_on(ssh->write(id, bytes_of_text(s))); }

    TempDir data;
    TempDir keys;
    std::shared_ptr<Paths> paths;
    std::shared_ptr<KnownHostsService> known_hosts;
    std::shared_ptr<SshService> ssh = std::make_shared<SshService>();
    std::unique_ptr<SshdServer> server;
    TestKeyPair key;
    std::shared_ptr<TerminalStream> stream = std::make_shared<TerminalStream>();
    std::shared_ptr<TerminalFlow> flow = std::make_shared<TerminalFlow>();
    std::shared_ptr<CollectingChannel> sink = std::make_shared<CollectingChannel>();
    std::shared_ptr<ShellEndChannel> end = std::make_shared<ShellEndChannel>(rt::executor(), 1);
    std::atomic<int> ready_calls{0};
};

}  // namespace orv::testing
