/*
 * Carries server-sent events from their producers to HTTP connections and keeps them for a while,
 * so that a client can pick up after a break. A RequestStream numbers and stores each frame, then
 * passes it to the EventStreams following it, whose reader sleeps on a timer that producers
 * cancel. McpSession finds, expires and ends these streams; McpSessionManager counts a session
 * toward the caps only once initialize_session has its answer. Locks nest one way, session, then
 * request stream, then event stream, and the manager releases its own mutexes before closing a
 * session.
 */
#include "services/mcp/mcp_session_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "filelog/log.hpp"
#include "services/mcp/opencode_mcp_bridge.hpp"

namespace orv {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::opencode_mcp_server";

// The whole text must be digits that fit 64 bits: 12x, -1 and an empty text give none, so a
// malformed event id is not taken for its leading number.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::string sse_frame(std::string_view data, std::optional<std::string_view> id, std::optional<int> retry_ms) {
    std::string out = "data: ";
    out.append(data);
    out.push_back('\n');
    if (id) out.append("id: ").append(*id).push_back('\n');
    if (retry_ms) out.append("retry: ").append(std::to_string(*retry_ms)).push_back('\n');
    out.push_back('\n');
    return out;
}

// ---- EventStream

void EventStream::wake() {
    // A producer already on the reader's executor (a request's handler runs on its connection's) cancels the
    // wait at once instead of handing it over to another thread.
    rt::asio::dispatch(ex_, [weak = weak_from_this()] {
        // Runs on ex_ because an asio timer must not be used from two threads at once. The weak
        // pointer lets the stream go while a cancel is still queued.
        if (auto self = weak.lock()) self->timer_.cancel();
    });
}

void EventStream::push(std::string frame) {
    {
        std::lock_guard l(m_);
        if (ended_ || gone_) return;
        queue_.push_back(std::move(frame));
    }
    wake();
}

void EventStream::end() {
    {
        std::lock_guard l(m_);
        if (ended_) return;
        ended_ = true;
    }
    wake();
}

void EventStream::client_gone() {
    {
        std::lock_guard l(m_);
        gone_ = true;
    }
    wake();
}

bool EventStream::is_client_gone() const {
    std::lock_guard l(m_);
    return gone_;
}

bool EventStream::is_ended() const {
    std::lock_guard l(m_);
    return ended_ || gone_;
}

rt::Task<std::optional<std::string>> EventStream::next(rt::Duration idle) {
    // Fixed once, so a wake that finds nothing to write does not lengthen the idle time.
    const auto deadline = std::chrono::steady_clock::now() + idle;
    for (;;) {
        {
            std::lock_guard l(m_);
            // gone_ abandons whatever is queued, while ended_ is looked at only after the queue,
            // so frames pushed before end() still go out.
            if (gone_) co_return std::nullopt;
            if (!queue_.empty()) {
                auto f = std::move(queue_.front());
                queue_.pop_front();
                co_return f;
            }
            if (ended_) co_return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) co_return std::string();
        timer_.expires_at(deadline);
        // A cancelled wait returns an error code instead of throwing. The code is ignored because
        // the loop reads the state again either way.
        co_await timer_.async_wait(rt::asio::as_tuple(rt::asio::use_awaitable));
    }
}

std::optional<std::string> EventStream::try_next() {
    std::lock_guard l(m_);
    if (gone_ || queue_.empty()) return std::nullopt;
    auto f = std::move(queue_.front());
    queue_.pop_front();
    return f;
}

bool EventStream::drained() const {
    std::lock_guard l(m_);
    return ended_ && !gone_ && queue_.empty();
}

// ---- RequestStream

void RequestStream::add_priming(int retry_ms) {
    std::lock_guard l(m_);
    // The index is fixed at 0, so this must be the first frame. A client that saw only this event
    // can resume from it and get every message.
    frames_.push_back(sse_frame("", fmt::format("0/{}", number_), retry_ms));
}

void RequestStream::add_message(std::string_view json_text) {
    std::vector<std::shared_ptr<EventStream>> readers;
    std::string frame;
    {
        std::lock_guard l(m_);
        if (finished_) return;
        // The index is the frame's position in frames_, which follow_from relies on: after
        // priming, stream 4 numbers its messages 1/4, 2/4 and so on.
        frame = sse_frame(json_text, fmt::format("{}/{}", frames_.size(), number_));
        frames_.push_back(frame);
        for (auto& w : readers_)
            if (auto r = w.lock()) readers.push_back(std::move(r));
    }
    for (auto& r : readers) r->push(frame);
}

bool RequestStream::finish(std::chrono::steady_clock::time_point at) {
    std::vector<std::shared_ptr<EventStream>> readers;
    {
        std::lock_guard l(m_);
        // The first finish wins; the false returned later keeps finish_request from queueing the
        // stream twice.
        if (finished_) return false;
        finished_ = at;
        for (auto& w : readers_)
            if (auto r = w.lock()) readers.push_back(std::move(r));
        readers_.clear();
    }
    for (auto& r : readers) r->end();
    return true;
}

void RequestStream::follow_from(std::size_t index, const std::shared_ptr<EventStream>& into) {
    std::lock_guard l(m_);
    // Replay and registration share one hold of the lock, so a message added meanwhile is either
    // replayed or delivered through readers_, not both. With frames 0 to 3 and index 1, frames 2
    // and 3 are pushed.
    for (std::size_t i = index + 1; i < frames_.size(); ++i) into->push(frames_[i]);
    if (finished_)
        into->end();
    else
        readers_.push_back(into);
}

std::optional<std::chrono::steady_clock::time_point> RequestStream::finished_at() const {
    std::lock_guard l(m_);
    return finished_;
}

// ---- McpSession

void McpSession::purge_finished_locked() {
    const auto now = settings_.now();
    while (!finished_.empty()) {
        ++purge_visits_;
        const auto& oldest = finished_.front();
        // The queue is in finishing order, so the first entry within the keep time ends the scan.
        // With 60 s and streams finished at 0, 10 and 50 s, a purge at 65 s drops the first, stops
        // at the second and counts two visits.
        if (now - oldest.at <= settings_.resume_keep) return;
        requests_.erase(oldest.number);
        finished_.pop_front();
    }
}

void McpSession::finish_request(const std::shared_ptr<RequestStream>& r) {
    // The time is taken under the session's lock so that the queue stays in order of finishing.
    std::lock_guard l(m_);
    const auto at = settings_.now();
    // finish() is tested first so that readers are ended even on a closed session; only the expiry
    // entry is skipped then, as close() has already emptied requests_.
    if (r->finish(at) && !closed_) finished_.push_back({at, r->number()});
}

std::shared_ptr<RequestStream> McpSession::open_request_stream() {
    std::lock_guard l(m_);
    if (closed_) return nullptr;
    // Purging happens here and in resume(), not on a timer, so an idle session holds its finished
    // streams until one of these is called.
    purge_finished_locked();
    auto s = std::make_shared<RequestStream>(next_stream_++);
    s->add_priming(settings_.retry_ms);
    requests_[s->number()] = s;
    return s;
}

bool McpSession::add_standalone(const std::shared_ptr<EventStream>& s) {
    std::shared_ptr<EventStream> pushed_out;
    {
        std::lock_guard l(m_);
        if (closed_) return false;
        // The newcomer replaces an ended primary; no secondary is promoted.
        if (!primary_ || primary_->is_ended()) {
            primary_ = s;
            return true;
        }
        // Cleared before the cap is checked, so that ended streams do not cost a live one its
        // place.
        std::erase_if(secondaries_, [](const auto& e) { return e->is_ended(); });
        if (secondaries_.size() >= settings_.max_secondary_streams) {
            pushed_out = secondaries_.front();
            secondaries_.pop_front();
        }
        secondaries_.push_back(s);
    }
    if (pushed_out) pushed_out->end();
    return true;
}

Status McpSession::resume(const std::string& last_event_id, const std::shared_ptr<EventStream>& into) {
    std::string_view id = last_event_id;
    auto slash = id.find('/');
    if (slash == std::string_view::npos) {
        // An event of a standalone stream: carry on as a new standalone stream.
        if (!parse_number(id)) return fail(fmt::format("Invalid event id: {}", last_event_id));
        if (!add_standalone(into)) return fail(fmt::format("Session not found: {}", id_));
        return {};
    }
    // 2/5 names frame 2 of request stream 5, so replay starts at frame 3. Only the first slash
    // splits, so 1/2/3 is rejected for its second part.
    auto index = parse_number(id.substr(0, slash));
    auto number = parse_number(id.substr(slash + 1));
    if (!index || !number) return fail(fmt::format("Invalid event id: {}", last_event_id));
    std::shared_ptr<RequestStream> stream;
    {
        std::lock_guard l(m_);
        if (closed_) return fail(fmt::format("Session not found: {}", id_));
        purge_finished_locked();
        if (auto it = requests_.find(*number); it != requests_.end()) stream = it->second;
    }
    if (!stream) return fail(fmt::format("Session error: no stream {} to resume", *number));
    // If close() comes in between, it finishes the stream: follow_from either sees that and ends
    // the reader, or has registered it in time to be ended.
    stream->follow_from(*index, into);
    return {};
}

void McpSession::close() {
    std::vector<std::shared_ptr<EventStream>> streams;
    std::map<std::uint64_t, std::shared_ptr<RequestStream>> requests;
    {
        std::lock_guard l(m_);
        if (closed_) return;
        closed_ = true;
        if (primary_) streams.push_back(std::move(primary_));
        for (auto& s : secondaries_) streams.push_back(std::move(s));
        secondaries_.clear();
        requests.swap(requests_);
        finished_.clear();
    }
    const auto now = settings_.now();
    for (auto& s : streams) s->end();
    // Streams that had finished keep their time; the others drop messages added from now on.
    for (auto& [_, r] : requests) r->finish(now);
}

bool McpSession::closed() const {
    std::lock_guard l(m_);
    return closed_;
}

std::uint64_t McpSession::purge_visits() const {
    std::lock_guard l(m_);
    return purge_visits_;
}

std::size_t McpSession::open_secondaries() const {
    std::lock_guard l(m_);
    // Ended secondaries stay in the deque until add_standalone next clears them, hence the filter.
    return static_cast<std::size_t>(
        std::count_if(secondaries_.begin(), secondaries_.end(), [](const auto& e) { return !e->is_ended(); }));
}

// ---- McpSessionManager

McpSessionManager::McpSessionManager(HandlerFactory factory, McpSessionCaps caps, McpStoreSettings settings)
    : factory_(std::move(factory)), caps_(caps), settings_(settings), evictions_(log::Level::Warn, kTarget) {}

std::shared_ptr<McpSession> McpSessionManager::create_session() {
    auto s = std::make_shared<McpSession>(opencode_mcp_bridge::new_uuid(), factory_(), settings_);
    {
        std::unique_lock l(store_m_);
        store_[s->id()] = s;
    }
    log::at(log::Level::Info, kTarget, "[OpencodeMcp] create new session session_id:{}", s->id());
    return s;
}

std::shared_ptr<McpSession> McpSessionManager::find(const std::string& id) const {
    std::shared_lock l(store_m_);
    auto it = store_.find(id);
    return it == store_.end() ? nullptr : it->second;
}

// The session is held by reference, so the caller's pointer must outlive the coroutine.
rt::Task<json::Value> McpSessionManager::initialize_session(const std::shared_ptr<McpSession>& session,
                                                            json::Value request) {
    // A client that names itself nowhere is recorded under the empty name: every session counts toward the caps.
    std::string key;
    if (const auto* p = request.contains("params") ? &request["params"] : nullptr;
        p && p->is_object() && p->contains("clientInfo") && (*p)["clientInfo"].is_object() &&
        (*p)["clientInfo"].contains("name") && (*p)["clientInfo"]["name"].is_string())
        key = (*p)["clientInfo"]["name"].get<std::string>();
    auto answer = co_await session->handler()->handle(std::move(request));
    // Recorded only after the answer: if the handler throws, nothing is recorded and nobody is
    // evicted.
    auto evicted = record_client_session(key, session->id());
    if (!evicted.empty())
        evictions_.write("[OpencodeMcp] session_cap_evict client:{} evicted:{} live_total:{}", key, evicted.size(),
                         live_total());
    // Their records are already gone, so only the store entry and the streams are left to drop.
    for (const auto& id : evicted) close_in_store(id);
    co_return answer;
}

std::vector<std::string> McpSessionManager::record_client_session(const std::string& key, const std::string& id) {
    std::lock_guard l(m_);
    std::vector<std::string> evicted;
    auto& queue = client_sessions_[key];
    queue.push_back(id);
    session_clients_[id] = key;
    order_.push_back(id);
    // With caps of 2 per client and 3 in total and a1, a2, b1 recorded, adding a3 evicts a1 here,
    // which also brings the total back to 3. Adding c1 next passes this loop and evicts a2 in the
    // second.
    while (queue.size() > caps_.per_client) {
        // A copy, because forget_locked erases the queue element while still using the id.
        auto old = queue.front();
        forget_locked(old);
        evicted.push_back(std::move(old));
    }
    while (order_.size() > caps_.total) {
        auto old = order_.front();
        forget_locked(old);
        evicted.push_back(std::move(old));
    }
    return evicted;
}

// Needs m_ held, and keeps the three indexes in step. An unknown id changes nothing.
void McpSessionManager::forget_locked(const std::string& id) {
    auto it = session_clients_.find(id);
    if (it == session_clients_.end()) return;
    auto key = it->second;
    session_clients_.erase(it);
    std::erase(order_, id);
    auto q = client_sessions_.find(key);
    if (q == client_sessions_.end()) return;
    std::erase(q->second, id);
    // Without this, client_sessions_ would keep an entry for every name whose sessions have gone.
    if (q->second.empty()) client_sessions_.erase(q);
}

void McpSessionManager::forget_session(const std::string& id) {
    std::lock_guard l(m_);
    forget_locked(id);
}

void McpSessionManager::close_in_store(const std::string& id) {
    std::shared_ptr<McpSession> s;
    {
        std::unique_lock l(store_m_);
        if (auto it = store_.find(id); it != store_.end()) {
            // Taken out under the lock but closed after it, so ending the streams does not hold up
            // find().
            s = std::move(it->second);
            store_.erase(it);
        }
    }
    if (s) s->close();
}

void McpSessionManager::close_session(const std::string& id) {
    forget_session(id);
    close_in_store(id);
}

std::size_t McpSessionManager::live_total() const {
    std::lock_guard l(m_);
    // Sessions created but not yet recorded are in store_ and not in this count.
    return session_clients_.size();
}

}  // namespace orv
