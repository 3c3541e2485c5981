// The engine's packet side on one thread: TUN reads, the flow table that turns every TCP flow into one
// addressed to lwIP's own address, lwIP's timers, the proxied sessions, and the DNS answers.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>

#include "cli.hpp"
#include "result.hpp"

namespace ottun::engine {

class Stack {
public:
    // Takes the TUN descriptor (not its ownership); everything runs on `ioc`'s one thread.
    Stack(boost::asio::io_context& ioc, int tun_fd, const EngineSettings& settings);
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    Status start();
    // Ends every session and stops reading; `ioc` then runs out of work. On `ioc`'s thread.
    void stop();
    std::size_t sessions_total() const;
    // Set when the TUN failed under a running engine.
    const std::string& failure() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ottun::engine
