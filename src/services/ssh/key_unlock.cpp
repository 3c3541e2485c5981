#include "services/ssh/key_unlock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <openssl/crypto.h>

#include <atomic>

namespace orv {
namespace {

namespace asio = boost::asio;

std::atomic<std::size_t> g_in_progress{0};
std::atomic<std::size_t> g_derivations_begun{0};

// Filled once: by the decode, or by the cancellation, whichever comes first (the other's value is dropped).
using KeyBox = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<SharedSshKey>)>;

struct Pending {
    explicit Pending(const rt::Executor& ex) : box(ex, 1) {}
    KeyBox box;
    std::atomic<bool> abandoned{false};
    void give_up() {
        abandoned.store(true);
        box.try_send(boost::system::error_code{}, fail("cancelled"));
    }
};

// One unlock as it goes from the blocking pool to the derivation pool. It is counted in progress until its
// last step has ended (or been dropped unrun), after any key it made unused is freed; its text is wiped then.
struct Job {
    Job(std::shared_ptr<Pending> p, KeySource s) : pending(std::move(p)), source(std::move(s)) {
        g_in_progress.fetch_add(1);
    }
    ~Job() {
        OPENSSL_cleanse(text.data(), text.size());
        g_in_progress.fetch_sub(1);
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    std::shared_ptr<Pending> pending;
    KeySource source;
    std::string text;
};

void run_decode(const std::shared_ptr<Job>& job) {
    if (job->pending->abandoned.load()) return;
    auto key = job->source.decode(job->text);
    if (job->pending->abandoned.load()) return;
    Result<SharedSshKey> out = fail("");
    if (key)
        out = SharedSshKey(key->release(), SshKeyDeleter{});
    else
        out = fail(key.error());
    job->pending->box.try_send(boost::system::error_code{}, std::move(out));
}

// On the derivation pool, once its memory is free: the decode, counted as begun unless stopped first.
void run_derivation(const std::shared_ptr<Job>& job) {
    if (job->pending->abandoned.load()) return;
    g_derivations_begun.fetch_add(1);
    run_decode(job);
}

// On the blocking pool: the text, then its decode here or, when it derives at cost, on the derivation pool
// once the memory it asks for is free there (a stopped unlock leaves that line unrun).
void run_read(const std::shared_ptr<Job>& job) {
    if (job->pending->abandoned.load()) return;
    auto text = job->source.read();
    if (!text) {
        job->pending->box.try_send(boost::system::error_code{}, fail(text.error()));
        return;
    }
    job->text = std::move(*text);
    if (job->source.derives) {
        if (auto memory_kib = costly_derivation_memory_kib(job->text)) {
            rt::Runtime::global().derivation_pool().post(
                *memory_kib, [job] { run_derivation(job); }, [job] { return !job->pending->abandoned.load(); });
            return;
        }
    }
    run_decode(job);
}

rt::Task<Result<SharedSshKey>> await_unlock(KeySource source, std::optional<rt::CancelToken> cancel) {
    auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
    std::optional<rt::CancelToken::Registration> registration;
    if (cancel) registration.emplace(cancel->on_cancel([pending] { pending->give_up(); }));
    auto job = std::make_shared<Job>(pending, std::move(source));
    asio::post(rt::Runtime::global().blocking_pool(), [job] { run_read(job); });
    job.reset();
    auto [ec, key] = co_await pending->box.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        pending->abandoned.store(true);
        co_return fail("cancelled");
    }
    co_return std::move(key);
}

}  // namespace

rt::Task<Result<SharedSshKey>> unlock_key_off_thread(KeySource source, std::optional<rt::CancelToken> cancel) {
    co_return co_await await_unlock(std::move(source), std::move(cancel));
}

std::size_t key_unlocks_in_progress() { return g_in_progress.load(); }

std::size_t key_derivations_begun() { return g_derivations_begun.load(); }

}  // namespace orv
