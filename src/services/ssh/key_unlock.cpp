#include "services/ssh/key_unlock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>

namespace orv {
namespace {

namespace asio = boost::asio;

std::atomic<std::size_t> g_in_progress{0};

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

// Runs on the pool. The counter drops only after the key (if unused) is freed.
void run_decode(const std::shared_ptr<Pending>& pending, const std::function<Result<SshKeyPtr>()>& decode) {
    struct Done {
        ~Done() { g_in_progress.fetch_sub(1); }
    } done;
    if (pending->abandoned.load()) return;
    auto key = decode();
    if (pending->abandoned.load()) return;
    Result<SharedSshKey> out = fail("");
    if (key)
        out = SharedSshKey(key->release(), SshKeyDeleter{});
    else
        out = fail(key.error());
    pending->box.try_send(boost::system::error_code{}, std::move(out));
}

}  // namespace

rt::Task<Result<SharedSshKey>> unlock_key_off_thread(std::function<Result<SshKeyPtr>()> decode,
                                                     std::optional<rt::CancelToken> cancel) {
    auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
    std::optional<rt::CancelToken::Registration> registration;
    if (cancel) registration.emplace(cancel->on_cancel([pending] { pending->give_up(); }));
    g_in_progress.fetch_add(1);
    asio::post(rt::Runtime::global().blocking_pool(),
               [pending, decode = std::move(decode)] { run_decode(pending, decode); });
    auto [ec, key] = co_await pending->box.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        pending->abandoned.store(true);
        co_return fail("cancelled");
    }
    co_return std::move(key);
}

std::size_t key_unlocks_in_progress() { return g_in_progress.load(); }

}  // namespace orv
