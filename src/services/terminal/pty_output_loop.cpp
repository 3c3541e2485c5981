#include "services/terminal/pty_output_loop.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>

#include "filelog/log.hpp"
#include "services/terminal/pty_utf8.hpp"

namespace orv::pty {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBatchGrowLimit = 65535;
constexpr std::chrono::nanoseconds kBatchWindow{8'000'000};
constexpr std::chrono::nanoseconds kBatchGap{1'000'000};
// A batch under the cut takes one more read of at most `kReadSize`.
constexpr std::size_t kBatchRoom = kBatchGrowLimit + 1 + kReadSize;

}  // namespace

struct OutputLoop::Session {
    explicit Session(ReaderSession s) : in(std::move(s)) {}
    ReaderSession in;
    // The batch: the first `filled` bytes of a buffer with room for one more read past the cut. Reads land in it
    // directly, and nothing clears the room a read may not fill.
    std::unique_ptr<char[]> batch = std::make_unique_for_overwrite<char[]>(kBatchRoom);
    std::size_t filled = 0;
    utf8::Carry carry;
    bool gathering = false;
    Clock::time_point first{}, last{};
    // Paused by the front end: nothing is read or emitted until it resumes, or until the safety limit.
    std::optional<Clock::time_point> held_since;
    // The end of the output: 0, or the read error.
    std::optional<int> end;
    bool watched = true;
    bool done = false;

    Clock::time_point batch_due() const { return std::min(last + kBatchGap, first + kBatchWindow); }
};

OutputLoop& OutputLoop::shared() {
    static auto* loop = new OutputLoop;  // never destroyed: sessions may still end while the program exits
    return *loop;
}

namespace {

void signal_fd(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

}  // namespace

OutputLoop::OutputLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(std::make_shared<platform::UniqueFd>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))) {
    if (epoll_ < 0 || !*wake_fd_) {
        log::error("[PTY] output loop unavailable error:{}", last_os_error());
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_->get(), &ev) != 0) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        log::error("[PTY] output loop thread spawn failed error:{}", e.what());
    }
}

OutputLoop::~OutputLoop() {
    {
        std::lock_guard l(m_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (epoll_ >= 0) ::close(epoll_);
}

bool OutputLoop::add(ReaderSession session) {
    if (!thread_.joinable() || !session.reader) return false;
    auto s = std::make_unique<Session>(std::move(session));
    // A resume wakes the loop, which then lets the held output go.
    s->in.gate->set_resume_hook([fd = wake_fd_] { signal_fd(fd->get()); });
    {
        std::lock_guard l(m_);
        added_.push_back(std::move(s));
        ++count_;
    }
    wake();
    return true;
}

std::size_t OutputLoop::sessions() const {
    std::lock_guard l(m_);
    return count_;
}

void OutputLoop::wake() { signal_fd(wake_fd_->get()); }

void OutputLoop::take_added() {
    std::vector<std::unique_ptr<Session>> added;
    {
        std::lock_guard l(m_);
        added.swap(added_);
    }
    for (auto& s : added) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = s.get();
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s->in.reader->fd(), &ev);
        if (s->in.reader->hangup_fd() >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s->in.reader->hangup_fd(), &ev);
        live_.push_back(std::move(s));
    }
}

void OutputLoop::watch(Session& s, bool reading) {
    if (s.watched == reading) return;
    s.watched = reading;
    epoll_event ev{};
    ev.events = reading ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    ev.data.ptr = &s;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, s.in.reader->fd(), &ev);
    if (s.in.reader->hangup_fd() >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_MOD, s.in.reader->hangup_fd(), &ev);
}

// Takes everything that is waiting into the batch, up to just past 64 KiB. A paused session with no batch
// begun reads nothing: its output waits in the terminal.
void OutputLoop::read_ready(Session& s) {
    if (s.end || s.held_since) return;
    if (!s.gathering && s.in.gate->paused()) return;
    while (s.filled <= kBatchGrowLimit) {
        auto r = s.in.reader->try_read(std::span<char>(s.batch.get() + s.filled, kReadSize));
        s.filled += r.bytes;
        if (r.waiting) return;
        if (r.bytes == 0) {
            s.end = r.error;
            return;
        }
        const auto now = Clock::now();
        if (!s.gathering) {
            s.gathering = true;
            s.first = now;
        }
        s.last = now;
        // A short read took all there was: the next comes when the terminal reports more.
        if (r.bytes < kReadSize) return;
    }
}

// Emits the batch; false when nothing was gathered.
bool OutputLoop::flush(Session& s) {
    if (!s.gathering) return false;
    const auto bytes = s.filled;
    auto text = s.carry.feed(std::string_view(s.batch.get(), s.filled));
    s.filled = 0;
    s.gathering = false;
    log::at(log::Level::Trace, log::kDefaultTarget, "[PTY] [{}] read bytes:{}", s.in.out->session_id(), bytes);
    if (text.empty()) return true;
    s.in.out->data(std::move(text));
    if (s.in.startup) send_startup_once(s.in.writer, *s.in.startup, s.in.out->session_id());
    return true;
}

void OutputLoop::finish(Session& s) {
    const auto& id = s.in.out->session_id();
    const auto& flow = s.in.out->context().flow;
    if (*s.end != 0) {
        log::warn("[PTY] [{}] read error err:{}", id, os_error_text(*s.end));
        flow_unregister(flow, id, s.in.gate);
        s.in.out->exit(-1);
    } else {
        log::info("[PTY] [{}] EOF", id);
        flow_unregister(flow, id, s.in.gate);
        if (!s.carry.empty()) s.in.out->data(s.carry.finish());
        s.in.out->exit(0);
    }
    s.in.gate->set_resume_hook({});
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.in.reader->fd(), nullptr);
    if (s.in.reader->hangup_fd() >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.in.reader->hangup_fd(), nullptr);
    s.done = true;
}

// Moves one session on: lets a held batch go once resumed (or at the safety limit), emits a batch that is due,
// and ends the session after its last batch.
void OutputLoop::settle(Session& s, Clock::time_point now) {
    if (s.held_since) {
        if (s.in.gate->paused()) {
            if (now - *s.held_since < s.in.gate->safety_timeout()) return;
            log::warn("[PTY] [{}] flow pause safety timeout expired, resuming read", s.in.out->session_id());
            s.in.gate->set_paused(false);
        }
        s.held_since.reset();
    }
    if (s.gathering) {
        const bool due = s.end || s.filled > kBatchGrowLimit || now >= s.batch_due();
        if (!due) return;
        // A batch gathered while the session got paused is held as well.
        if (s.in.gate->paused()) {
            s.held_since = now;
            watch(s, false);
            return;
        }
        flush(s);
    }
    if (s.end) {
        finish(s);
        return;
    }
    if (s.in.gate->paused()) {
        s.held_since = now;
        watch(s, false);
        return;
    }
    watch(s, true);
}

std::optional<Clock::time_point> OutputLoop::next_deadline() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
        if (!next || t < *next) next = t;
    };
    for (const auto& s : live_) {
        if (s->held_since)
            consider(*s->held_since + s->in.gate->safety_timeout());
        else if (s->gathering)
            consider(s->batch_due());
    }
    return next;
}

void OutputLoop::run() {
    ::pthread_setname_np(::pthread_self(), "pty-output");
    std::array<epoll_event, 64> events{};
    for (;;) {
        {
            std::lock_guard l(m_);
            if (stopping_) return;
        }
        take_added();
        const auto deadline = next_deadline();
        timespec wait{};
        timespec* limit = nullptr;
        if (deadline) {
            const auto left = std::max<Clock::duration>(*deadline - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            limit = &wait;
        }
        const int n = ::epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), limit, nullptr);
        if (n < 0 && errno != EINTR) {
            log::error("[PTY] output loop wait failed error:{}", last_os_error());
            return;
        }
        for (int i = 0; i < n; ++i) {
            auto* s = static_cast<Session*>(events[static_cast<std::size_t>(i)].data.ptr);
            if (s == nullptr) {
                std::uint64_t v = 0;
                [[maybe_unused]] auto r = ::read(wake_fd_->get(), &v, sizeof v);
                continue;
            }
            read_ready(*s);
        }
        const auto now = Clock::now();
        for (auto& s : live_) settle(*s, now);
        const auto before = live_.size();
        std::erase_if(live_, [](const auto& s) { return s->done; });
        if (const auto ended = before - live_.size(); ended > 0) {
            std::lock_guard l(m_);
            count_ -= ended;
        }
    }
}

}  // namespace orv::pty
