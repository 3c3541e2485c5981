/*
 * Writes the first occurrence of a line, counts those that follow within its interval, and has one
 * background thread write a count that no later occurrence picks up. The thread works through a
 * list of deadlines ordered by time, whose entries share ownership of the line's state and so may
 * outlive the line. Each state has its own mutex and the list has another; no code here holds both
 * at once, and lines are emitted with neither held, so a sink is not called under these locks.
 */
#include "filelog/log_repeats.hpp"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace orv::log {

using Clock = std::chrono::steady_clock;

namespace detail {

// Level, target and interval are const, so emit reads them without the lock; the fields after m
// are guarded by it. A count exists only after a line was written, so last_written is set whenever
// pending is above 0.
struct RepeatState {
    RepeatState(Level l, std::string_view t, std::chrono::milliseconds i) : level(l), target(t), interval(i) {}

    // The count as its line, resetting it; none when nothing is counted. Under `m`.
    std::optional<std::string> take_locked(Clock::time_point now) {
        if (pending == 0) return std::nullopt;
        auto line = fmt::format("{} repeated:{}", newest, pending);
        pending = 0;
        newest.clear();
        // Writing a count starts a new interval, just as a plain line does.
        last_written = now;
        return line;
    }
    void emit(const std::optional<std::string>& line) const {
        if (line) log::write(level, target, *line);
    }

    const Level level;
    const std::string target;
    const std::chrono::milliseconds interval;
    std::mutex m;
    std::optional<Clock::time_point> last_written;
    std::uint64_t pending = 0;
    std::string newest;
    // Whether the flusher holds a deadline for this line.
    bool scheduled = false;
};

}  // namespace detail

namespace {

using StatePtr = std::shared_ptr<detail::RepeatState>;

// Writes the counts whose interval has ended while nothing else came to write them: one thread for the
// process, started by the first count held.
class Flusher {
public:
    static Flusher& get() {
        static Flusher flusher;
        return flusher;
    }

    ~Flusher() {
        {
            std::lock_guard l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void add(StatePtr state, Clock::time_point due) {
        std::lock_guard l(m_);
        // After the stop no thread may be started, because nothing would join it.
        if (stop_) return;
        due_.emplace(due, std::move(state));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        // The new deadline may be earlier than the one the thread is waiting for.
        cv_.notify_one();
    }

    // Every line that holds a count, taken off the list.
    std::vector<StatePtr> take_all() {
        std::lock_guard l(m_);
        std::vector<StatePtr> out;
        for (auto& [_, s] : due_) out.push_back(std::move(s));
        due_.clear();
        return out;
    }

private:
    Flusher() = default;

    void run() {
        pthread_setname_np(pthread_self(), "filelog/repeats");
        std::unique_lock l(m_);
        while (!stop_) {
            if (due_.empty()) {
                cv_.wait(l);
                continue;
            }
            const auto now = Clock::now();
            // A copy: the wait lets go of the lock, and the entry may be taken meanwhile.
            if (const auto next = due_.begin()->first; next > now) {
                cv_.wait_until(l, next);
                continue;
            }
            auto state = std::move(due_.begin()->second);
            due_.erase(due_.begin());
            // write_if_due may call add, which takes m_ itself, so it must run with the lock
            // released.
            l.unlock();
            write_if_due(state, now);
            l.lock();
        }
    }

    void write_if_due(const StatePtr& s, Clock::time_point now) {
        std::optional<std::string> line;
        std::optional<Clock::time_point> later;
        {
            std::lock_guard l(s->m);
            s->scheduled = false;
            if (s->pending == 0) return;
            // A line written meanwhile started a new interval.
            if (s->last_written && now < *s->last_written + s->interval) {
                s->scheduled = true;
                later = *s->last_written + s->interval;
            } else {
                line = s->take_locked(now);
            }
        }
        if (later) add(s, *later);
        s->emit(line);
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, StatePtr> due_;
    std::thread thread_;
    bool stop_ = false;
};

bool flush_state(const StatePtr& s) {
    std::optional<std::string> line;
    {
        std::lock_guard l(s->m);
        // A deadline may stay in the list after this; write_if_due looks at the count and the
        // interval afresh when it comes up.
        s->scheduled = false;
        line = s->take_locked(Clock::now());
    }
    s->emit(line);
    return line.has_value();
}

}  // namespace

RepeatedLine::RepeatedLine(Level level, std::string_view target, std::chrono::milliseconds interval)
    : level_(level), state_(std::make_shared<detail::RepeatState>(level, target, interval)) {}

RepeatedLine::~RepeatedLine() { flush(); }

void RepeatedLine::flush() {
    // state_ is null after a move, so the moved-from object writes nothing.
    if (state_) (void)flush_state(state_);
}

void RepeatedLine::occur(std::string message) {
    auto& s = *state_;
    std::optional<std::string> line;
    std::optional<Clock::time_point> due;
    {
        std::lock_guard l(s.m);
        const auto now = Clock::now();
        const bool quiet = !s.last_written || now >= *s.last_written + s.interval;
        if (s.pending == 0 && quiet) {
            s.last_written = now;
            line = std::move(message);
        } else {
            s.pending += 1;
            s.newest = std::move(message);
            if (quiet) {
                // The interval ended before the thread wrote the count, so this occurrence joins
                // it: 2 held go out as repeated:3.
                line = s.take_locked(now);
            } else if (!s.scheduled) {
                s.scheduled = true;
                // Not being quiet implies that last_written is set, so it can be dereferenced
                // here.
                due = *s.last_written + s.interval;
            }
        }
    }
    if (due) Flusher::get().add(state_, *due);
    s.emit(line);
}

std::size_t flush_repeated_lines() {
    std::size_t written = 0;
    // Only entries that still hold a count add to the result.
    for (const auto& s : Flusher::get().take_all()) written += flush_state(s) ? 1 : 0;
    return written;
}

}  // namespace orv::log
