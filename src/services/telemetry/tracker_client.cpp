#include "services/telemetry/tracker_client.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <ctime>
#include <deque>
#include <mutex>

#include "env/service_environment.hpp"
#include "filelog/log.hpp"

namespace orv::ovx_track {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string default_endpoint() {
    const auto& s = default_service_settings();
    return std::string(default_web_origin(s, ServiceEnvironment::primary)) + "/api/tracking/events";
}

json::Ordered TrackingEvent::to_json() const {
    json::Ordered o = json::Ordered::object();
    o["product"] = product;
    o["event_name"] = event_name;
    if (event_time) o["event_time"] = *event_time;
    if (platform) o["platform"] = *platform;
    if (properties) o["properties"] = json::Ordered(*properties);
    return o;
}

std::string batch_body(const std::vector<TrackingEvent>& events) {
    json::Ordered list = json::Ordered::array();
    for (const auto& e : events) list.push_back(e.to_json());
    json::Ordered body = json::Ordered::object();
    body["events"] = std::move(list);
    return json::compact(body);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
    const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        auto digits = fmt::format("{:09}", nanos);
        std::size_t keep = 9;
        if (digits.ends_with("000000"))
            keep = 3;
        else if (digits.ends_with("000"))
            keep = 6;
        out += "." + digits.substr(0, keep);
    }
    return out + "+00:00";
}

// The channel between the handles and the worker: events in arrival order, bounded (oldest dropped and
// counted), and the flags the worker reads before each wait. A ring wakes the worker's timer wait; both run
// on the worker's strand, so a ring never falls between the worker's look and its wait.
struct Inbox : std::enable_shared_from_this<Inbox> {
    Inbox(rt::Executor ex, std::size_t cap) : strand(asio::make_strand(ex)), timer(strand), cap(cap) {}

    asio::strand<rt::Executor> strand;
    asio::steady_timer timer;
    std::mutex m;
    std::deque<TrackingEvent> events;
    std::size_t dropped = 0;
    bool closed = false;
    // Flushes asked for, and the last of them the worker has sent; one is waiting while the two differ, and an
    // exit waits for its own.
    std::uint64_t flushes_asked = 0;
    std::uint64_t flushes_done = 0;
    const std::size_t cap;

    void ring() {
        asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
    }
    void push(TrackingEvent e) {
        {
            std::lock_guard l(m);
            if (closed) return;
            events.push_back(std::move(e));
            while (events.size() > cap) {
                events.pop_front();
                ++dropped;
            }
        }
        ring();
    }
    void close() {
        {
            std::lock_guard l(m);
            closed = true;
        }
        ring();
    }
    std::uint64_t ask_flush() {
        std::uint64_t ticket = 0;
        {
            std::lock_guard l(m);
            ticket = ++flushes_asked;
        }
        ring();
        return ticket;
    }
    bool flushed(std::uint64_t ticket) {
        std::lock_guard l(m);
        return flushes_done >= ticket || closed;
    }
    bool pending() {
        std::lock_guard l(m);
        return !events.empty() || closed || flushes_asked > flushes_done;
    }
};

// Closes the channel when the last handle copy is gone.
struct Sender {
    explicit Sender(std::shared_ptr<Inbox> in) : inbox(std::move(in)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { inbox->close(); }
    std::shared_ptr<Inbox> inbox;
};

std::optional<std::pair<std::uint64_t, std::uint64_t>> read_batch_reply(std::string_view body, std::string& error) {
    auto v = json::parse_strict(body);
    if (!v) {
        error = v.error();
        return std::nullopt;
    }
    auto count = [](const json::Value& x) -> std::optional<std::uint64_t> {
        if (!x.is_number_unsigned() || x.get<std::uint64_t>() > 0xffffffffu) return std::nullopt;
        return x.get<std::uint64_t>();
    };
    std::optional<std::uint64_t> accepted, dropped;
    if (v->is_object() && v->contains("accepted") && v->contains("dropped")) {
        accepted = count((*v)["accepted"]);
        dropped = count((*v)["dropped"]);
    } else if (v->is_array() && v->size() == 2) {
        accepted = count((*v)[0]);
        dropped = count((*v)[1]);
    }
    if (!accepted || !dropped) {
        error = "expected an object with accepted and dropped counts";
        return std::nullopt;
    }
    return std::pair{*accepted, *dropped};
}

namespace {

struct Taken {
    std::deque<TrackingEvent> events;
    std::size_t dropped = 0;
    bool closed = false;
    bool flush_asked = false;
    std::uint64_t flush_ticket = 0;
};

Taken take(Inbox& in) {
    std::lock_guard l(in.m);
    Taken t{std::move(in.events), in.dropped, in.closed, in.flushes_asked > in.flushes_done, in.flushes_asked};
    in.events.clear();
    in.dropped = 0;
    return t;
}

struct Worker {
    std::shared_ptr<Inbox> inbox;
    std::shared_ptr<HttpClient> client;
    std::string endpoint;
    http::Headers headers;
    std::chrono::milliseconds period;
    std::chrono::milliseconds timeout;
    std::size_t batch_size;
    std::size_t max_queue;
};

rt::Task<void> post_chunk(const Worker& w, std::vector<TrackingEvent> chunk) {
    http::Request req{.method = "POST", .url = w.endpoint, .headers = w.headers, .body = batch_body(chunk)};
    req.timeout = w.timeout;
    http::set_header(req.headers, "Content-Type", "application/json");
    auto reply = co_await w.client->send(std::move(req));
    if (!reply) {
        log::at(log::Level::Warn, kLogTarget, "tracking flush error: {}", reply.error());
        co_return;
    }
    if (reply->status < 200 || reply->status > 299) {
        log::at(log::Level::Warn, kLogTarget, "tracking flush failed status:{}", reply->status);
        co_return;
    }
    std::string error = reply->body_error.value_or("");
    auto counts = error.empty() ? read_batch_reply(reply->body, error) : std::nullopt;
    if (!counts) {
        log::at(log::Level::Warn, kLogTarget, "failed to parse tracking response: {}", error);
        co_return;
    }
    log::at(log::Level::Debug, kLogTarget, "flush ok accepted:{} dropped:{}", counts->first, counts->second);
}

// Sends the whole queue in chunks of at most fifty, one after the other; nothing is retried.
rt::Task<void> flush(const Worker& w, std::vector<TrackingEvent>& queue) {
    if (queue.empty()) co_return;
    auto taken = std::move(queue);
    queue.clear();
    for (std::size_t at = 0; at < taken.size(); at += kMaxBatch) {
        const auto end = std::min(taken.size(), at + kMaxBatch);
        std::vector<TrackingEvent> chunk(std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(at)),
                                         std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(end)));
        co_await post_chunk(w, std::move(chunk));
    }
}

// Ticks fall on whole periods from the start; missed ones are not made up.
Clock::time_point next_tick_after(Clock::time_point start, std::chrono::milliseconds period, Clock::time_point now) {
    const auto periods = (now - start) / period + 1;
    return start + periods * period;
}

rt::Task<void> run(Worker w) {
    auto& in = *w.inbox;
    const auto start = Clock::now();
    auto next_tick = start;
    std::vector<TrackingEvent> queue;
    for (;;) {
        auto t = take(in);
        std::size_t dropped = t.dropped;
        // All that arrived is queued and trimmed before any flush, so the bound holds while a flush waits.
        for (auto& e : t.events) queue.push_back(std::move(e));
        if (queue.size() > w.max_queue) {
            dropped += queue.size() - w.max_queue;
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - w.max_queue));
        }
        if (queue.size() >= w.batch_size) co_await flush(w, queue);
        if (dropped > 0)
            log::at(log::Level::Warn, kLogTarget, "tracking queue full, dropped {} oldest events", dropped);
        const auto now = Clock::now();
        const bool tick = now >= next_tick;
        if (tick) next_tick = next_tick_after(start, w.period, now);
        if (tick || t.flush_asked || t.closed) co_await flush(w, queue);
        if (t.flush_asked) {
            std::lock_guard l(in.m);
            in.flushes_done = std::max(in.flushes_done, t.flush_ticket);
        }
        if (t.closed) co_return;
        if (in.pending()) continue;
        in.timer.expires_at(next_tick);
        co_await in.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

Tracker Tracker::create(TrackerConfig config) {
    const auto batch = static_cast<std::size_t>(std::min<std::uint64_t>(config.batch_size, kMaxBatch));
    const auto cap = static_cast<std::size_t>(std::max<std::uint64_t>(config.max_queue_size, 1));
    auto inbox = std::make_shared<Inbox>(rt::executor(), cap);
    Tracker t;
    t.inbox_ = inbox;
    t.sender_ = std::make_shared<Sender>(inbox);

    HttpClient::Options opts;
    if (auto ua = http::header(config.headers, "User-Agent")) opts.user_agent = *ua;
    opts.timeout = config.request_timeout;
    auto client = HttpClient::build(std::move(opts));
    if (!client) {
        log::at(log::Level::Error, kLogTarget, "tracking worker ended: HTTP client (libcurl) could not be built: {}",
                client.error());
        inbox->close();
        return t;
    }
    http::remove_header(config.headers, "User-Agent");
    Worker w{inbox,
             std::move(*client),
             std::move(config.endpoint),
             std::move(config.headers),
             std::chrono::milliseconds(std::max<std::uint64_t>(config.flush_interval_ms, 1)),
             config.request_timeout,
             std::max<std::size_t>(batch, 1),
             cap};
    asio::co_spawn(inbox->strand, run(std::move(w)), asio::detached);
    return t;
}

void Tracker::track(std::string product, std::string event_name, std::optional<json::Value> properties) const {
    if (!sender_) return;
    TrackingEvent e{std::move(product), std::move(event_name), rfc3339_utc(std::chrono::system_clock::now()),
                    std::nullopt, std::move(properties)};
    inbox_->push(std::move(e));
}

void Tracker::request_flush() const {
    if (inbox_) (void)inbox_->ask_flush();
}

rt::Task<void> Tracker::flush_and_wait() const {
    if (!inbox_) co_return;
    const auto ticket = inbox_->ask_flush();
    while (!inbox_->flushed(ticket)) co_await rt::sleep(std::chrono::milliseconds(10));
}

rt::Task<void> Tracker::shutdown(Tracker tracker) {
    tracker.sender_.reset();
    co_await rt::sleep(std::chrono::milliseconds(100));
}

}  // namespace orv::ovx_track
