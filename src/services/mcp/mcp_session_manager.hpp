// The MCP sessions of the streamable-HTTP transport: the store of live sessions, their event streams (one per
// request, the standalone ones, and the replay a client resumes from), and the cap on sessions per client
// name and in total.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "filelog/log_repeats.hpp"

namespace orv {

// One server-sent event written out: "data: ...\n", then "id: ...\n" and "retry: ...\n" when given, then an
// empty line.
std::string sse_frame(std::string_view data, std::optional<std::string_view> id = std::nullopt,
                      std::optional<int> retry_ms = std::nullopt);
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

// The events of one HTTP reply, read by the connection that writes them. Producers may be on any thread; the
// reader waits on the connection's own executor.
class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    explicit EventStream(rt::Executor ex) : ex_(ex), timer_(ex) {}

    void push(std::string frame);
    // No more events: the reply's body ends after what is queued.
    void end();
    // The client went away: nothing more is written.
    void client_gone();
    bool is_client_gone() const;
    bool is_ended() const;

    // The next frame, or none when the stream ended (or the client went); waits at most `idle`, giving an
    // empty string when that passed with nothing to write.
    rt::Task<std::optional<std::string>> next(rt::Duration idle);
    // A frame already queued, without waiting.
    std::optional<std::string> try_next();
    // Ended with nothing left to write (and the client still there).
    bool drained() const;

private:
    void wake();
    rt::Executor ex_;
    rt::asio::steady_timer timer_;
    mutable std::mutex m_;
    std::deque<std::string> queue_;
    bool ended_ = false;
    bool gone_ = false;
};

// What serves one session's requests: answers a JSON-RPC request with the full response message.
class McpHandler {
public:
    virtual ~McpHandler() = default;
    virtual rt::Task<json::Value> handle(json::Value request) = 0;
};

// The events of one request, kept for a client that resumes after a break.
class RequestStream {
public:
    explicit RequestStream(std::uint64_t number) : number_(number) {}
    std::uint64_t number() const { return number_; }
    // Appends the next message (its id is "<index>/<number>") and hands it to every reader.
    void add_message(std::string_view json_text);
    void add_priming(int retry_ms);
    // Copies the events after `index` into `into`, then follows the stream until it finishes.
    void follow_from(std::size_t index, const std::shared_ptr<EventStream>& into);
    std::optional<std::chrono::steady_clock::time_point> finished_at() const;

private:
    friend class McpSession;
    // Ends the stream and its readers, finished at `at`; false when it had finished before.
    bool finish(std::chrono::steady_clock::time_point at);
    std::uint64_t number_;
    mutable std::mutex m_;
    std::vector<std::string> frames_;
    std::vector<std::weak_ptr<EventStream>> readers_;
    std::optional<std::chrono::steady_clock::time_point> finished_;
};

struct McpStoreSettings {
    int retry_ms = 3000;
    std::chrono::milliseconds resume_keep = std::chrono::seconds(60);
    std::size_t max_secondary_streams = 32;
    // The clock that the keeping of finished request streams runs on.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// One live session.
class McpSession {
public:
    McpSession(std::string id, std::shared_ptr<McpHandler> handler, McpStoreSettings settings)
        : id_(std::move(id)), handler_(std::move(handler)), settings_(settings) {}

    const std::string& id() const { return id_; }
    const std::shared_ptr<McpHandler>& handler() const { return handler_; }

    // A new request stream (numbered 0, 1, ...), its priming event already in; none once closed.
    std::shared_ptr<RequestStream> open_request_stream();
    // Ends a request's stream: it stays resumable for the keep time from now, then goes with the next purge.
    void finish_request(const std::shared_ptr<RequestStream>& r);
    // Adds a standalone stream: the primary when none is open, otherwise a secondary (the oldest of the
    // secondaries is ended when the cap is reached). False once the session is closed.
    bool add_standalone(const std::shared_ptr<EventStream>& s);
    // Continues the stream the event id belongs to; the error text when it cannot.
    Status resume(const std::string& last_event_id, const std::shared_ptr<EventStream>& into);
    // Ends every stream of the session.
    void close();
    bool closed() const;
    std::size_t open_secondaries() const;
    // Finished request streams that the purges have looked at so far.
    std::uint64_t purge_visits() const;

private:
    struct Finished {
        std::chrono::steady_clock::time_point at;
        std::uint64_t number;
    };
    // Drops the request streams finished longer than the keep time ago, looking only at those and one more.
    void purge_finished_locked();
    std::string id_;
    std::shared_ptr<McpHandler> handler_;
    McpStoreSettings settings_;
    mutable std::mutex m_;
    bool closed_ = false;
    std::uint64_t next_stream_ = 0;
    std::map<std::uint64_t, std::shared_ptr<RequestStream>> requests_;
    // The finished request streams in the order they finished, which is the order they expire in.
    std::deque<Finished> finished_;
    std::uint64_t purge_visits_ = 0;
    std::shared_ptr<EventStream> primary_;
    std::deque<std::shared_ptr<EventStream>> secondaries_;
};

struct McpSessionCaps {
    std::size_t per_client = 16;
    // Live sessions across every client name.
    std::size_t total = 256;
};

class McpSessionManager {
public:
    using HandlerFactory = std::function<std::shared_ptr<McpHandler>()>;

    explicit McpSessionManager(HandlerFactory factory, McpSessionCaps caps = {}, McpStoreSettings settings = {});

    // A new session in the store, not yet recorded under a client name.
    std::shared_ptr<McpSession> create_session();
    // Answers the initialize request, then records the session under the client name (the empty name when the
    // request gives none) and closes the sessions beyond the caps, oldest first.
    rt::Task<json::Value> initialize_session(const std::shared_ptr<McpSession>& session, json::Value request);
    std::shared_ptr<McpSession> find(const std::string& id) const;
    bool has_session(const std::string& id) const { return find(id) != nullptr; }
    // Forgets the id's record, removes it from the store and ends its streams; an unknown id is no error.
    void close_session(const std::string& id);

    // Sessions recorded under a client name.
    std::size_t live_total() const;
    // Records the id at the back of the key's queue; the ids beyond the caps, oldest first.
    std::vector<std::string> record_client_session(const std::string& key, const std::string& id);
    void forget_session(const std::string& id);

    const McpStoreSettings& settings() const { return settings_; }

private:
    void forget_locked(const std::string& id);
    void close_in_store(const std::string& id);

    HandlerFactory factory_;
    McpSessionCaps caps_;
    McpStoreSettings settings_;
    mutable std::shared_mutex store_m_;
    std::map<std::string, std::shared_ptr<McpSession>> store_;
    mutable std::mutex m_;
    std::map<std::string, std::deque<std::string>> client_sessions_;
    std::map<std::string, std::string> session_clients_;
    // Every recorded id, oldest first, for the cap across names.
    std::deque<std::string> order_;
    // A client that opens session after session evicts one with each: its warnings come with a count.
    log::RepeatedLine evictions_;
};

}  // namespace orv
