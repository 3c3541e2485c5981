#include "services/known_hosts/known_hosts.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace orv {

std::optional<std::filesystem::path> known_hosts_store_path(const Paths& paths) {
    if (!paths.current_account_id()) return std::nullopt;
    return paths.user_data_dir() / "known-hosts.json";
}

bool KnownHostsWorker::submit(KnownHostRequest req, Reply reply) {
    {
        std::lock_guard l(m_);
        if (closed_) return false;
        queue_.push_back(Job{std::move(req), std::move(reply)});
        if (running_) return true;
        running_ = true;
    }
    auto self = shared_from_this();
    auto job = [self] { self->drain(); };
    rt::asio::post(rt::Runtime::global().blocking_pool(), std::move(job));
    return true;
}

void KnownHostsWorker::close() {
    std::deque<Job> dropped;
    {
        std::lock_guard l(m_);
        closed_ = true;
        dropped.swap(queue_);
    }
    for (auto& job : dropped) job.reply(std::nullopt);
}

// Runs on the blocking pool until the queue is empty; only one drain runs at a time.
void KnownHostsWorker::drain() {
    for (;;) {
        Job job;
        {
            std::lock_guard l(m_);
            if (queue_.empty()) {
                running_ = false;
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        std::optional<Status> verdict;
        try {
            verdict = op_(job.req);
        } catch (...) {
            // A job that ends abnormally is answered with nothing.
        }
        job.reply(std::move(verdict));
    }
}

std::shared_ptr<KnownHostsWorker> KnownHostsService::ensure_worker() {
    if (auto w = worker_.get()) return w;
    worker_.set(std::make_shared<KnownHostsWorker>());
    return worker_.get();
}

rt::Task<Status> KnownHostsService::request(KnownHostRequest req) {
    namespace asio = rt::asio;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Status)>;
    auto worker = ensure_worker();
    auto ex = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(ex, 1);
    // Answers once; a job destroyed unanswered answers "unavailable" on its way out.
    struct Answer {
        explicit Answer(std::shared_ptr<Channel> ch) : channel(std::move(ch)) {}
        Answer(const Answer&) = delete;
        Answer& operator=(const Answer&) = delete;
        std::shared_ptr<Channel> channel;
        bool sent = false;
        void send(std::optional<Status> verdict) {
            if (sent) return;
            sent = true;
            if (verdict)
                channel->try_send(boost::system::error_code{}, std::move(*verdict));
            else
                channel->try_send(asio::error::broken_pipe, Status{});
        }
        ~Answer() { send(std::nullopt); }
    };
    auto answer = std::make_shared<Answer>(channel);
    auto reply = [answer](std::optional<Status> verdict) { answer->send(std::move(verdict)); };
    if (!worker->submit(std::move(req), std::move(reply))) co_return fail(std::string(kKnownHostsWorkerUnavailable));
    auto [ec, verdict] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(std::string(kKnownHostsWorkerUnavailable));
    co_return verdict;
}

}  // namespace orv
