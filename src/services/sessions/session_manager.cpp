/*
 * Keeps the table of running sessions and the signal that tells each one to end. Starting an id
 * puts the sending half into the table under a fresh instance number and returns the receiving
 * half; stopping takes the entry out and fires the signal. Dropping the last owner of a sender
 * also closes the signal, so a receiver sees the end either way. Entries are taken out under the
 * table lock but signalled after its release, and instance numbers keep an old run from removing
 * its successor's entry.
 */
#include "services/sessions/session_manager.hpp"

#include "core/utf8.hpp"

namespace orv {

std::string short_session_id(std::string_view session_id) { return std::string(utf8::truncate(session_id, 8)); }

namespace cancel_signal {

// Takes no lock itself, so the caller must already hold the state's mutex.
bool is_down(const State& s) { return s.value || s.closed; }

Sender::~Sender() {
    // A moved-from sender has no state and must not close the signal its successor now owns.
    if (!s_) return;
    std::lock_guard l(s_->m);
    s_->closed = true;
    s_->bump();
}

Status Sender::cancel(bool replaced) const {
    std::lock_guard l(s_->m);
    if (!s_->receiver_alive) return fail("channel closed");
    s_->value = true;
    // Sticky: a later plain cancel does not clear an earlier replacement mark.
    s_->replaced = s_->replaced || replaced;
    s_->bump();
    return {};
}

// Wakes nobody; a waiter learns of the mark when the signal is next cancelled or closed.
void Sender::mark_replaced() const {
    std::lock_guard l(s_->m);
    s_->replaced = true;
}

Receiver::~Receiver() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    s_->receiver_alive = false;
}

bool Receiver::value() const {
    std::lock_guard l(s_->m);
    return s_->value;
}

bool Receiver::closed() const {
    std::lock_guard l(s_->m);
    return s_->closed;
}

bool Receiver::replaced() const {
    std::lock_guard l(s_->m);
    return s_->replaced;
}

rt::Task<void> Receiver::changed() const {
    // This copy keeps the state alive across the wait even if the receiver is destroyed meanwhile.
    auto s = s_;
    for (;;) {
        std::unique_lock l(s->m);
        if (is_down(*s)) co_return;
        auto ec = co_await s->waiters.wait(l);
        // A failed or cancelled wait also ends normally, so the caller has to look at value() or
        // closed() to know why it returned.
        if (ec) co_return;
    }
}

bool Receiver::run_if_live(const std::function<void()>& fn) const { return cancel_signal::run_if_live(*s_, fn); }

bool is_down_now(const State& s) {
    std::lock_guard l(s.m);
    return is_down(s);
}

bool run_if_live(const State& s, const std::function<void()>& fn) {
    std::lock_guard l(s.m);
    if (is_down(s)) return false;
    // The mutex is not recursive: fn must not cancel this signal or query it through the receiver,
    // or it deadlocks.
    fn();
    return true;
}

std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
}

}  // namespace cancel_signal

SessionManager::SessionManager(std::shared_ptr<SshService> ssh) : ssh_(std::move(ssh)) {}

rt::Task<void> SessionManager::stop_entry(std::string session_id, bool replacing) {
    std::optional<ManagedSession> entry;
    {
        std::unique_lock l(sessions_->m);
        auto node = sessions_->map.extract(session_id);
        if (!node.empty()) entry = std::move(node.mapped());
    }
    const bool had_entry = entry.has_value();
    if (entry) {
        auto cancelled = entry->cancel->cancel(replacing);
        if (!cancelled) session_log::warn(session_id, "stop cancel_signal failed error:{}", cancelled.error());
        // Gives up this reference to the sender before the disconnect is awaited, so it is not
        // held for as long as that takes.
        entry.reset();
    }
    // Runs even when no entry was found, so an id the table does not know is still disconnected.
    co_await ssh_client_disconnect(ssh_, session_id);
    ssh_->clear_initial_size(session_id);
    session_log::info(session_id, "stopped had_entry:{}", had_entry);
}

std::size_t SessionManager::cancel_all() {
    std::vector<std::pair<std::string, ManagedSession>> drained;
    {
        std::unique_lock l(sessions_->m);
        drained.reserve(sessions_->map.size());
        for (auto& kv : sessions_->map) drained.emplace_back(kv.first, std::move(kv.second));
        sessions_->map.clear();
    }
    // Works on the drained list, so an entry inserted after the table lock was released is left
    // alone.
    for (auto& [id, entry] : drained) {
        auto cancelled = entry.cancel->cancel();
        if (!cancelled) session_log::warn(id, "cancel_all cancel_signal failed error:{}", cancelled.error());
        ssh_->clear_initial_size(id);
    }
    const std::size_t n = drained.size();
    if (n > 0) log::at(log::Level::Info, session_log::kTarget, "[SessionMgr] cancel_all cancelled:{}", n);
    drained.clear();
    return n;
}

bool SessionManager::remove_if_current(const std::string& session_id, std::uint64_t instance) {
    return orv::remove_if_current(*sessions_, session_id, instance);
}

std::optional<std::uint64_t> SessionManager::current_instance(const std::string& session_id) const {
    std::shared_lock l(sessions_->m);
    auto it = sessions_->map.find(session_id);
    if (it == sessions_->map.end()) return std::nullopt;
    return it->second.instance;
}

std::pair<std::uint64_t, cancel_signal::Receiver> SessionManager::insert_new(const std::string& session_id) {
    const std::uint64_t instance = next_instance_->fetch_add(1);
    auto [sender, receiver] = cancel_signal::make();
    std::optional<ManagedSession> displaced;
    {
        std::unique_lock l(sessions_->m);
        auto& slot = sessions_->map[session_id];
        // operator[] creates an empty slot for a new id, and its null cancel tells that apart from
        // a running session being displaced.
        if (slot.cancel) displaced = std::move(slot);
        slot = ManagedSession{std::make_shared<cancel_signal::Sender>(std::move(sender)), instance};
    }
    // Destroyed outside the lock: that closes the displaced lifecycle's signal.
    if (displaced) displaced->cancel->mark_replaced();
    displaced.reset();
    return {instance, std::move(receiver)};
}

bool remove_if_current(SessionTable& table, const std::string& session_id, std::uint64_t instance) {
    // Declared outside the locked block so that the entry, and possibly its sender, is destroyed
    // after the table lock is released.
    std::optional<ManagedSession> removed;
    {
        std::unique_lock l(table.m);
        auto it = table.map.find(session_id);
        // If instance 4 finishes after instance 5 took the id, 5 != 4 and the newer entry stays.
        if (it == table.map.end() || it->second.instance != instance) return false;
        removed = std::move(it->second);
        table.map.erase(it);
    }
    return true;
}

bool superseded(SessionTable& table, const std::string& session_id, std::uint64_t instance) {
    std::shared_lock l(table.m);
    auto it = table.map.find(session_id);
    // An id with no entry gives false: a stopped session was not taken over.
    return it != table.map.end() && it->second.instance != instance;
}

}  // namespace orv
