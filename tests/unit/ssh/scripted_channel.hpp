// A channel and a connection that play back what a test scripts, for the orderings a real server cannot be
// made to produce on demand (an exit status after end-of-file, a connection lost mid-stream, a stalled
// window). The end-to-end tests run the same code against sshd.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/sync.hpp"
#include "services/ssh/ssh_connection.hpp"

namespace orv::testing {

// Test double for the actor's channel: a test pushes messages into a queue and the code under test
// takes them out, either by awaiting recv or by polling with try_recv and notify_when_ready. What
// that code sends back is recorded and can be read by the test at any time. An empty optional in
// the queue stands for the end of the stream, so it arrives in order, after the messages pushed
// before it.
class ScriptedChannel : public SshChannel {
public:
    using Incoming = std::optional<ChannelMessage>;

    // The large buffer lets a test queue a whole script before anything reads. try_send does not
    // wait, so a message past 100000 unread ones would be dropped.
    ScriptedChannel() : queue_(rt::executor(), 100000) {}

    // What the server sends next.
    void push(ChannelMessage m) {
        // The message must be in the queue before the listener is told, since the listener may
        // poll at once.
        queue_.try_send(boost::system::error_code{}, Incoming(std::move(m)));
        tell_ready();
    }
    void data(std::string_view s) { push(ChannelData{std::vector<std::uint8_t>(s.begin(), s.end())}); }
    // The 1 is the SSH data type code for standard error.
    void stderr_data(std::string_view s) {
        push(ChannelExtendedData{1, std::vector<std::uint8_t>(s.begin(), s.end())});
    }
    // The connection is gone: the message stream ends.
    void end() {
        queue_.try_send(boost::system::error_code{}, Incoming());
        tell_ready();
    }

    rt::Task<std::optional<ChannelMessage>> recv() override {
        // The end marker is taken from the queue only once, so ended_ remembers it. Without this
        // check a second receive after the end would wait for a message that never comes.
        if (ended_) co_return std::nullopt;
        auto got = co_await queue_.async_receive(rt::asio::as_tuple(rt::asio::use_awaitable));
        // Both an error from the queue, as after close, and the empty marker count as the end.
        if (std::get<0>(got) || !std::get<1>(got)) {
            ended_ = true;
            co_return std::nullopt;
        }
        co_return std::move(std::get<1>(got));
    }

    Poll try_recv(ChannelMessage& out) override {
        if (ended_) return Poll::Ended;
        // Two optionals are nested here: the outer one is empty when nothing could be taken, the
        // inner one is empty when the end marker was taken. The first gives Pending, the second
        // Ended.
        std::optional<Incoming> got;
        queue_.try_receive([&](boost::system::error_code ec, Incoming m) {
            if (!ec) got = std::move(m);
        });
        if (!got) return Poll::Pending;
        if (!*got) {
            ended_ = true;
            return Poll::Ended;
        }
        out = std::move(**got);
        return Poll::Message;
    }

    // Calls ready once, when there is something to poll for: at once if a message, the end or a
    // close is already there, otherwise at the next change. A later call replaces a listener still
    // waiting.
    void notify_when_ready(std::function<void()> ready) override {
        {
            std::lock_guard l(ready_m_);
            // The check and the storing share one lock with tell_ready, which runs after the queue
            // has changed. So a message pushed at the same moment is either seen here or finds the
            // listener stored; no wake-up is lost.
            if (!ended_ && !closed_ && !queue_.ready()) {
                ready_ = std::move(ready);
                return;
            }
            ready_ = nullptr;
        }
        // Called with the lock released, because the listener may poll and register itself again,
        // which takes the same mutex.
        ready();
    }

    rt::Task<Status> write(std::vector<std::uint8_t> bytes, std::optional<rt::CancelToken> cancel) override {
        // Plays a window that never opens: the write hangs until its token is cancelled, or for an
        // hour without one, and then fails. The stalled bytes are not recorded.
        if (stall_writes) {
            // Counted before the wait, so a test that sees stalled() rise knows a write is now
            // being held. The count does not go down again.
            ++stalled_;
            if (cancel)
                co_await cancel->cancelled();
            else
                co_await rt::sleep(std::chrono::hours(1));
            co_return fail("cancelled");
        }
        if (write_error) co_return fail(*write_error);
        std::lock_guard l(m_);
        // The same bytes are kept twice: joined in written_, and one entry per call in writes_,
        // which shows where one write ended and the next began.
        written_.append(bytes.begin(), bytes.end());
        writes_.emplace_back(bytes.begin(), bytes.end());
        co_return Status{};
    }

    rt::Task<Status> request_pty(std::string term, std::uint16_t cols, std::uint16_t rows) override {
        // Recorded before the answer is chosen, so a refused request shows up in requests() too.
        record(fmt::format("pty {} {}x{}", term, cols, rows));
        co_return answer(pty_error);
    }
    rt::Task<Status> request_env(std::string name, std::string value) override {
        record("env " + name + "=" + value);
        co_return answer(env_error);
    }
    rt::Task<Status> request_shell() override {
        record("shell");
        co_return answer(shell_error);
    }
    rt::Task<Status> request_exec(std::string command) override {
        record("exec " + command);
        co_return answer(exec_error);
    }
    rt::Task<Status> request_subsystem(std::string name) override {
        record("subsystem " + name);
        co_return Status{};
    }
    rt::Task<Status> window_change(std::uint16_t cols, std::uint16_t rows) override {
        record(fmt::format("window {}x{}", cols, rows));
        co_return answer(resize_error);
    }
    rt::Task<Status> send_eof() override {
        record("eof");
        co_return Status{};
    }
    // As a real channel: the message stream ends, and a receive waiting for it returns.
    rt::Task<void> close() override {
        // Set before the listener is told, so that a listener registering again finds the channel
        // closed and is called at once.
        closed_ = true;
        queue_.close();
        tell_ready();
        co_return;
    }

    std::vector<std::string> requests() const {
        std::lock_guard l(m_);
        return requests_;
    }
    std::string written() const {
        std::lock_guard l(m_);
        return written_;
    }
    std::vector<std::string> writes() const {
        std::lock_guard l(m_);
        return writes_;
    }
    bool closed() const { return closed_; }
    int stalled() const { return stalled_; }

    std::atomic<bool> stall_writes{false};
    // An empty optional means success; a text makes the matching call fail with that text. No lock
    // guards these, so set them before the code under test starts.
    std::optional<std::string> write_error, pty_error, env_error, shell_error, exec_error, resize_error;

private:
    // After the queue changed: the polling reader's listener, once.
    void tell_ready() {
        std::function<void()> ready;
        {
            std::lock_guard l(ready_m_);
            // Taking the listener out under the lock makes sure that two changes at once cannot
            // both call it.
            ready = std::exchange(ready_, nullptr);
        }
        if (ready) ready();
    }
    void record(std::string r) {
        std::lock_guard l(m_);
        requests_.push_back(std::move(r));
    }
    static Status answer(const std::optional<std::string>& error) {
        if (error) return fail(*error);
        return {};
    }

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Incoming)> queue_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> closed_{false};
    std::atomic<int> stalled_{0};
    // Guards only ready_; the records of requests and writes have their own mutex, m_.
    std::mutex ready_m_;
    std::function<void()> ready_;
    mutable std::mutex m_;
    std::vector<std::string> requests_;
    std::string written_;
    std::vector<std::string> writes_;
};

// Hands out the channels given to add, in that order and each one once. When none is left, opening
// a session fails.
class ScriptedConnection : public SshConnection {
public:
    rt::Task<Result<std::shared_ptr<SshChannel>>> open_session() override {
        // Counts attempts, including those that fail.
        ++opened;
        if (open_error) co_return fail(*open_error);
        if (open_delay.count() > 0) co_await rt::sleep(open_delay);
        // Locked only after the delay, so the mutex is not held while the coroutine is suspended.
        std::lock_guard l(m_);
        if (channels_.empty()) co_return fail("no scripted channel");
        auto ch = channels_.front();
        channels_.erase(channels_.begin());
        co_return std::shared_ptr<SshChannel>(ch);
    }
    rt::Task<Result<std::shared_ptr<SshChannel>>> open_direct_tcpip(std::string, std::uint16_t, std::string,
                                                                    std::uint16_t) override {
        co_return fail("not scripted");
    }
    rt::Task<void> disconnect() override {
        ++disconnects;
        co_return;
    }
    // Becomes true with the first disconnect. The channels handed out are not touched by it; a
    // test ends those itself.
    bool is_closed() const override { return disconnects > 0; }
    rt::Task<void> wait_closed() override { co_return; }
    std::optional<std::string> close_reason() const override { return std::nullopt; }
    // The function is dropped without being called, as there is no real ssh_session to give it.
    rt::Task<void> run_on_owner(std::function<void(ssh_session)>) override { co_return; }

    void add(std::shared_ptr<ScriptedChannel> ch) {
        std::lock_guard l(m_);
        channels_.push_back(std::move(ch));
    }

    std::atomic<int> opened{0};
    std::atomic<int> disconnects{0};
    std::optional<std::string> open_error;
    std::chrono::milliseconds open_delay{0};

private:
    std::mutex m_;
    std::vector<std::shared_ptr<ScriptedChannel>> channels_;
};

}  // namespace orv::testing
