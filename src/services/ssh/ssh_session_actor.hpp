// The actor of one SSH shell session: the only owner of the shell channel. It writes keystrokes, forwards
// size changes, batches the shell's output into terminal events, stops reading while the front end has paused
// the session, and when the shell or the connection ends cleans the session up and reports why.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/ssh/ssh_connection.hpp"
#include "services/ssh/ssh_service.hpp"
#include "services/terminal/pty_output.hpp"
#include "services/terminal/terminal_flow.hpp"

namespace orv {

// Where the actor delivers its end reason once (the session lifecycle makes it with capacity 1).
using ShellEndChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

struct SessionActorTimings {
    // A batch is cut once it holds more than this many bytes.
    std::size_t batch_cut = 65535;
    // At most one receive log line per this interval.
    std::chrono::milliseconds rx_log_interval{1000};
    // After an end-of-file without an exit status, how long the exit status or the close may take.
    std::chrono::milliseconds eof_status_grace{500};
};

struct SessionActorParts {
    std::string session_id;
    pty::TerminalContext terminal;
    std::shared_ptr<FlowGate> gate;
    std::shared_ptr<SessionCommandChannel> commands;
    // Rung by the command senders; the actor also rings it for its own receives and pause watch.
    std::shared_ptr<SessionDoorbell> doorbell;
    // Fired by a disconnect that must not wait for a stalled write.
    rt::CancelToken interrupt;
    std::shared_ptr<SshChannel> channel;
    std::shared_ptr<SshService> ssh;
    ConnectionHandle handle;
    std::shared_ptr<ShellEndChannel> end_sender;
    std::function<void()> ready_callback;
    SessionActorTimings timings;
};

// Runs until the session ends; spawn it detached. Never fails.
rt::Task<void> ssh_session_actor(SessionActorParts parts);

}  // namespace orv
