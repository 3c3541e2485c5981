// A staged connection with a scripted channel, the terminal stream the actor writes to, and helpers to wait
// for what it emits.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "scripted_channel.hpp"
#include "services/ssh/ssh_shell.hpp"
#include "services/terminal/terminal_stream.hpp"
#include "support/terminal_recorder.hpp"

namespace orv::testing {

using namespace std::chrono_literals;

struct ShellFixture {
    std::shared_ptr<SshService> ssh = std::make_shared<SshService>();
    std::shared_ptr<TerminalStream> stream = std::make_shared<TerminalStream>();
    std::shared_ptr<TerminalFlow> flow = std::make_shared<TerminalFlow>(200ms);
    std::shared_ptr<RecordingTerminalChannel> sink = std::make_shared<RecordingTerminalChannel>();
    std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
    std::shared_ptr<ScriptedChannel> ch = std::make_shared<ScriptedChannel>();
    std::shared_ptr<ShellEndChannel> end = std::make_shared<ShellEndChannel>(rt::executor(), 1);
    std::atomic<int> ready_calls{0};
    ShellOpenTimings timings{20ms, {}};

    ShellFixture() {
        stream->register_channel(sink);
        conn->add(ch);
        ssh->set_close_grace(50ms);
    }

    void stage(const std::string& id, std::shared_ptr<SshConnection> connection = nullptr) {
        auto slot = std::make_shared<ConnectionSlot>();
        slot->connection = connection ? std::move(connection) : conn;
        SshConnectParams p;
        p.host = "h-" + id;
        p.username = "u";
        ssh->insert_staged(id, StagedConnection{p, slot});
    }

    Status open(const std::string& id, std::uint16_t cols = 80, std::uint16_t rows = 24) {
        pty::TerminalContext ctx{stream, flow, std::make_shared<EventEmitter>()};
        auto ready = [this] { ++ready_calls; };
        return rt::block_on(ssh_v2_open_shell(ssh, id, cols, rows, ctx, end, ready, timings));
    }

    // Stages and opens; fails the test when the opening fails.
    void start(const std::string& id) {
        stage(id);
        auto opened = open(id);
        ASSERT_TRUE(opened) << opened.error();
    }

    std::vector<json::Value> events() const { return sink->messages(); }
    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e["event"].get<std::string>());
        return out;
    }
    std::vector<std::string> data_events() const {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e["event"] == "ssh_data") out.push_back(e["data"].get<std::string>());
        return out;
    }
    std::string text() const {
        std::string t;
        for (const auto& d : data_events()) t += d;
        return t;
    }
    std::optional<std::string> disconnected_reason() const {
        for (const auto& e : events())
            if (e["event"] == "ssh_disconnected") return e["reason"].get<std::string>();
        return std::nullopt;
    }
    // The reason delivered to the lifecycle, waiting for it.
    std::optional<std::string> end_reason(std::chrono::milliseconds limit = 5s) {
        auto receive = [](std::shared_ptr<ShellEndChannel> e) -> rt::Task<std::string> {
            auto got = co_await e->async_receive(rt::asio::as_tuple(rt::asio::use_awaitable));
            co_return std::get<0>(got) ? std::string("<closed>") : std::get<1>(got);
        };
        return rt::block_on(rt::with_timeout(limit, receive(end)));
    }
};

}  // namespace orv::testing
