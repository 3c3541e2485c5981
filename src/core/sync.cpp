/*
 * Grants permits, locks and cancellation to tasks by changing counters and flags under a plain
 * mutex, and parks a task in a wait queue when it cannot go on. Waiting gives that mutex up, so a
 * resumed task holds no lock. Whoever frees a resource books it for the next waiter before the
 * mutex is released, and the waiter resumes already owning it. AsyncMutex is built on a semaphore
 * of one permit, and its guards give the permit back.
 */
#include "core/sync.hpp"

namespace orv::rt {

bool Semaphore::try_acquire() {
    std::lock_guard l(m_);
    // Tasks already queued go first, so a newcomer is refused even if a permit is free.
    if (permits_ == 0 || !waiters_.empty()) return false;
    --permits_;
    return true;
}

Task<bool> Semaphore::acquire() {
    std::unique_lock l(m_);
    if (permits_ > 0 && waiters_.empty()) {
        --permits_;
        co_return true;
    }
    // A woken waiter receives the permit directly from release().
    auto ec = co_await waiters_.wait(l);
    co_return !ec;
}

void Semaphore::release() {
    std::lock_guard l(m_);
    // A handed-over permit never enters the count: with 0 permits and one waiter, the count stays
    // 0 and no newcomer can take it.
    if (!waiters_.wake_one()) ++permits_;
}

std::size_t Semaphore::available() const {
    std::lock_guard l(m_);
    return permits_;
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    auto* self = this;
    bool ok = co_await self->sem_.acquire();
    co_return ok ? Guard(self) : Guard();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (sem_.try_acquire()) return Guard(this);
    return std::nullopt;
}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    std::unique_lock l(m_);
    // A task holding a read guard must not ask for a second one: with a writer queued between,
    // each would wait for the other.
    if (!writer_ && writers_waiting_ == 0) {
        ++readers_;
        co_return ReadGuard(this);
    }
    // The waker counts us in before waking us.
    auto* self = this;
    auto ec = co_await self->readers_q_.wait(l);
    co_return ec ? ReadGuard() : ReadGuard(self);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    std::unique_lock l(m_);
    if (!writer_ && readers_ == 0) {
        writer_ = true;
        co_return WriteGuard(this);
    }
    ++writers_waiting_;
    auto ec = co_await writers_q_.wait(l);
    // A woken writer has nothing to update, as the unlocker has set `writer_` and lowered the
    // count. A cancelled one takes itself off the count, under a fresh lock because the wait
    // emptied `l`.
    if (ec) {
        std::lock_guard g(m_);
        --writers_waiting_;
        // Readers held back by this writer may go now.
        if (!writer_ && writers_waiting_ == 0)
            while (readers_q_.wake_one()) ++readers_;
        co_return WriteGuard();
    }
    co_return WriteGuard(this);
}

void AsyncRwLock::unlock_shared() {
    std::lock_guard l(m_);
    if (--readers_ == 0 && writers_waiting_ > 0) {
        writer_ = true;
        --writers_waiting_;
        // The writers still counted may all have been cancelled without having resumed yet. The
        // booking is then undone, and each lowers the count itself in `write`.
        if (!writers_q_.wake_one()) {
            writer_ = false;
            ++writers_waiting_;
        }
    }
}

void AsyncRwLock::unlock() {
    std::lock_guard l(m_);
    writer_ = false;
    if (writers_waiting_ > 0) {
        writer_ = true;
        --writers_waiting_;
        // `writer_` stays true across the hand-over, so neither a reader nor another writer gets
        // in between.
        if (writers_q_.wake_one()) return;
        writer_ = false;
        ++writers_waiting_;
    }
    while (readers_q_.wake_one()) ++readers_;
}

struct CancelToken::State {
    std::mutex m;
    bool cancelled = false;
    std::vector<std::weak_ptr<State>> children;
    detail::WaitQueue waiters;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    State() { waiters.set_guard(&m); }
};

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
    auto c = std::make_shared<State>();
    // Flag and list are handled under one lock, so a concurrent `cancel` either finds the child in
    // the list or the child starts out cancelled.
    std::lock_guard l(s_->m);
    if (s_->cancelled)
        c->cancelled = true;
    else
        s_->children.push_back(c);
    return CancelToken(c);
}

void CancelToken::cancel() const {
    std::vector<std::weak_ptr<State>> children;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    {
        std::lock_guard l(s_->m);
        if (s_->cancelled) return;
        s_->cancelled = true;
        // Taking the lists out under the lock lets callbacks and children run without it. Waiters
        // are woken first, then callbacks run, then children are cancelled.
        children.swap(s_->children);
        callbacks.swap(s_->callbacks);
        s_->waiters.wake_all();
    }
    // Outside the lock: a callback may drop its own registration or look at the token.
    for (auto& [id, fn] : callbacks) fn();
    for (auto& w : children)
        if (auto c = w.lock()) CancelToken(c).cancel();
}

bool CancelToken::is_cancelled() const {
    std::lock_guard l(s_->m);
    return s_->cancelled;
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> fn) const {
    Registration r;
    {
        std::lock_guard l(s_->m);
        if (!s_->cancelled) {
            r.s_ = s_;
            r.id_ = s_->next_id++;
            s_->callbacks.emplace_back(r.id_, std::move(fn));
            return r;
        }
    }
    // Called with the mutex free, since `fn` may query the token. The returned registration is
    // empty and its destructor does nothing.
    fn();
    return r;
}

CancelToken::Registration::~Registration() {
    auto s = s_.lock();
    if (!s) return;
    std::lock_guard l(s->m);
    std::erase_if(s->callbacks, [this](const auto& c) { return c.first == id_; });
}

Task<void> CancelToken::cancelled() const {
    // This reference keeps the mutex and queue alive if the token goes away during the wait.
    auto s = s_;
    for (;;) {
        std::unique_lock l(s->m);
        if (s->cancelled) co_return;
        auto ec = co_await s->waiters.wait(l);
        // Returning is no proof of cancellation: the wait also ends when the waiting task itself
        // is cancelled.
        if (ec) co_return;
    }
}

}  // namespace orv::rt
