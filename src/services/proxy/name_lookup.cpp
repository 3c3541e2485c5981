#include "services/proxy/name_lookup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>

#include "core/env_number.hpp"
#include "core/io_error.hpp"
#include "filelog/log.hpp"
#include "services/proxy/startup_gate.hpp"

namespace orv {

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "orvantix_terminal::services::proxy_server";

void add_endpoint(Endpoints& out, const sockaddr* addr, std::size_t len, std::uint16_t port) {
    if (addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) return;
    tcp::endpoint ep;
    if (len > ep.capacity()) return;
    std::memcpy(ep.data(), addr, len);
    ep.resize(len);
    ep.port(port);
    out.push_back(ep);
}

// Every address of a getaddrinfo answer, with `port`, in its order; the answer is freed.
Endpoints take_endpoints(addrinfo* found, std::uint16_t port) {
    Endpoints out;
    for (auto* ai = found; ai != nullptr; ai = ai->ai_next) add_endpoint(out, ai->ai_addr, ai->ai_addrlen, port);
    if (found != nullptr) ::freeaddrinfo(found);
    return out;
}

// The address `host` spells in any form the system's resolver reads without asking anyone (inet_aton's
// numbers, IPv6 with a zone); none for a name. Never blocks.
std::optional<Endpoints> literal(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    return take_endpoints(found, port);
}

// The system resolver's answer for `host`, or its own text for the failure. Blocks as long as it takes.
Result<Endpoints> system_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc == EAI_SYSTEM) return fail(fmt::format("name lookup: {}", std::strerror(errno)));
    if (rc != 0) return fail(std::string(::gai_strerror(rc)));
    auto out = take_endpoints(found, port);
    if (out.empty()) return fail(std::string(::gai_strerror(EAI_NODATA)));
    return out;
}

// Where a lookup's thread leaves its answer: the eventfd it then writes lives as long as either side holds
// the box, so a thread that ends after its waiter left writes to nothing else.
struct AnswerBox {
    AnswerBox() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~AnswerBox() {
        if (fd >= 0) ::close(fd);
    }
    AnswerBox(const AnswerBox&) = delete;
    AnswerBox& operator=(const AnswerBox&) = delete;

    void put(Result<Endpoints> found) {
        {
            std::lock_guard l(m);
            answer = std::move(found);
        }
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
    std::optional<Result<Endpoints>> take() {
        std::lock_guard l(m);
        return std::exchange(answer, std::nullopt);
    }

    int fd;
    std::mutex m;
    std::optional<Result<Endpoints>> answer;
};

// The waiter's side: the answer's arrival, the deadline or the caller's cancellation, whichever comes first.
struct AnswerWait {
    AnswerWait(const rt::Executor& ex, int fd) : arrival(ex), timer(ex) {
        boost::system::error_code ec;
        const int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (mine >= 0) arrival.assign(mine, ec);
        if (mine < 0 || ec) {
            if (mine >= 0) ::close(mine);
            error = "name lookup: " + (mine < 0 ? std::string(std::strerror(errno)) : io_error_text(ec));
        }
    }
    asio::posix::stream_descriptor arrival;
    asio::steady_timer timer;
    std::string error;
};

rt::Task<Result<Endpoints>> await_answer(std::shared_ptr<AnswerBox> box, Clock::time_point due,
                                         std::chrono::milliseconds deadline) {
    using namespace asio::experimental::awaitable_operators;
    AnswerWait wait(co_await asio::this_coro::executor, box->fd);
    if (!wait.error.empty()) co_return fail(wait.error);
    wait.timer.expires_at(due);
    // The eventfd's count is read, not merely waited for: the reactor may report a descriptor ready when it is
    // not, and a read that finds nothing goes back to waiting, while one started after the answer's write
    // finds the count at once. Both waits start together, so an answer that comes while the timer's wait is
    // being set up ends it all the same.
    std::uint64_t count = 0;
    co_await (wait.arrival.async_read_some(asio::buffer(&count, sizeof count), asio::as_tuple(asio::use_awaitable)) ||
              wait.timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (auto found = box->take()) co_return std::move(*found);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return fail(std::string("name lookup cancelled"));
    co_return fail(fmt::format("name lookup timed out after {:g}s", deadline.count() / 1000.0));
}

// The number after `key` ("timeout:") in a line of options, if any.
std::optional<unsigned> option_value(std::string_view options, std::string_view key) {
    std::optional<unsigned> found;
    for (std::size_t at = options.find(key); at != std::string_view::npos; at = options.find(key, at + 1)) {
        if (at > 0 && options[at - 1] != ' ' && options[at - 1] != '\t') continue;
        unsigned v = 0;
        const char* begin = options.data() + at + key.size();
        auto [ptr, ec] = std::from_chars(begin, options.data() + options.size(), v);
        if (ec == std::errc() && ptr != begin) found = v;
    }
    return found;
}

struct ResolverSettings {
    unsigned timeout = 5;
    unsigned attempts = 2;
    unsigned servers = 0;
    // The domains of the last `search` or `domain` line.
    unsigned domains = 0;

    void read_options(std::string_view options) {
        if (auto t = option_value(options, "timeout:")) timeout = *t;
        if (auto a = option_value(options, "attempts:")) attempts = *a;
    }
};

std::string read_small_file(const char* path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text, '\0');
    return text;
}

// The number of words in `text`.
unsigned words(std::string_view text) {
    unsigned n = 0;
    bool in_word = false;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\r';
        if (!blank && !in_word) ++n;
        in_word = !blank;
    }
    return n;
}

ResolverSettings read_settings(std::string_view resolv_conf, std::string_view res_options) {
    ResolverSettings s;
    std::size_t at = 0;
    while (at < resolv_conf.size()) {
        auto end = resolv_conf.find('\n', at);
        if (end == std::string_view::npos) end = resolv_conf.size();
        auto line = resolv_conf.substr(at, end - at);
        at = end + 1;
        const auto word_end = line.find_first_of(" \t");
        const auto word = line.substr(0, word_end);
        if (word_end == std::string_view::npos) continue;
        if (word == "nameserver") ++s.servers;
        if (word == "options") s.read_options(line.substr(word_end));
        if (word == "search" || word == "domain") s.domains = words(line.substr(word_end));
    }
    s.read_options(" " + std::string(res_options));
    return s;
}

std::chrono::milliseconds budget_of(const ResolverSettings& s) {
    // The C library's bounds (RES_MAXRETRANS, RES_MAXRETRY, MAXNS); no server line means the local one.
    const auto timeout = std::clamp(s.timeout, 1u, 30u);
    const auto attempts = std::clamp(s.attempts, 1u, 5u);
    const auto servers = std::clamp(s.servers, 1u, 3u);
    return std::chrono::seconds(timeout * attempts * servers);
}

std::string system_res_options() {
    const char* env = std::getenv("RES_OPTIONS");
    return env != nullptr ? env : "";
}

// Starts `work` on a thread of its own with a stack of `kLookupStack`, detached.
Status start_thread(std::function<void()> work) {
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) return fail(std::string(std::strerror(rc)));
    ::pthread_attr_setstacksize(&attr, kLookupStack);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* job = new std::function<void()>(std::move(work));
    pthread_t thread{};
    const int rc = ::pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<std::function<void()>> mine(static_cast<std::function<void()>*>(arg));
            (*mine)();
            return nullptr;
        },
        job);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete job;
        return fail(std::string(std::strerror(rc)));
    }
    return Status{};
}

}  // namespace

std::chrono::milliseconds resolver_budget(std::string_view resolv_conf, std::string_view res_options) {
    return budget_of(read_settings(resolv_conf, res_options));
}

std::chrono::milliseconds lookup_bound(std::string_view resolv_conf, std::string_view res_options,
                                       std::chrono::milliseconds shortest) {
    const auto s = read_settings(resolv_conf, res_options);
    const auto longest = budget_of(s) * (std::min(s.domains, 64u) + 1) * 2;
    return std::max(shortest, std::chrono::duration_cast<std::chrono::milliseconds>(longest * 4));
}

std::chrono::milliseconds system_resolver_budget() {
    return resolver_budget(read_small_file("/etc/resolv.conf"), system_res_options());
}

std::chrono::milliseconds system_lookup_bound(std::chrono::milliseconds shortest) {
    return lookup_bound(read_small_file("/etc/resolv.conf"), system_res_options(), shortest);
}

LookupLimits lookup_limits_from_env() {
    LookupLimits l;
    if (auto ms = positive_from_env("ORVTERMINAL_TEST_PROXY_LOOKUP_MS")) l.deadline = std::chrono::milliseconds(*ms);
    return l;
}

LookupPlace::LookupPlace(std::shared_ptr<NameLookups> owner, asio::ip::address source)
    : owner_(std::move(owner)), source_(std::move(source)) {}

LookupPlace::~LookupPlace() {
    if (owner_) owner_->give_back(source_);
}

LookupPlace::LookupPlace(LookupPlace&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), source_(std::move(other.source_)) {}

std::shared_ptr<NameLookups> NameLookups::create(LookupLimits limits) {
    return std::shared_ptr<NameLookups>(new NameLookups(std::move(limits)));
}

std::shared_ptr<NameLookups> NameLookups::process() {
    static const auto lookups = create(lookup_limits_from_env());
    return lookups;
}

rt::Task<Result<Endpoints>> NameLookups::resolve(std::string host, std::uint16_t port, asio::ip::address client) {
    if (auto numbers = literal(host, port)) co_return std::move(*numbers);
    auto place = take(client);
    if (!place) co_return fail(std::move(place.error()));
    const auto deadline = system_lookup_bound(limits_.deadline);
    const auto due = Clock::now() + deadline;
    auto box = std::make_shared<AnswerBox>();
    if (box->fd < 0) co_return fail(fmt::format("name lookup: {}", std::strerror(errno)));
    // The thread holds the place until the resolver returns, however long after its waiter has gone.
    auto held = std::make_shared<LookupPlace>(std::move(*place));
    auto started = start_thread([box, host, port, held]() mutable {
        box->put(system_lookup(host, port));
        held.reset();
    });
    if (!started) co_return fail(fmt::format("name lookup: {}", started.error()));
    co_return co_await await_answer(std::move(box), due, deadline);
}

Result<LookupPlace> NameLookups::take(const asio::ip::address& client) {
    const auto source = proxy_server::StartupGate::source_of(client);
    std::lock_guard l(m_);
    std::string refused;
    if (proxy_server::StartupGate::this_machine(source)) {
        // This machine's programs: places of their own, which no other address's lookups take.
        if (local_in_flight_ < limits_.max_local) {
            ++local_in_flight_;
            return LookupPlace(shared_from_this(), source);
        }
        refused = fmt::format("too many name lookups in flight from {}", source.to_string());
    } else {
        auto& mine = per_source_[source];
        const bool room = in_flight_ < limits_.max_in_flight ||
                          (mine == 0 && in_flight_ < limits_.max_in_flight + limits_.first_lookup_room);
        if (!room)
            refused = "too many name lookups in flight";
        else if (mine >= limits_.max_per_source)
            refused = fmt::format("too many name lookups in flight from {}", source.to_string());
        if (refused.empty()) {
            ++mine;
            ++in_flight_;
            return LookupPlace(shared_from_this(), source);
        }
        if (mine == 0) per_source_.erase(source);
    }
    if (!full_logged_) log::at(log::Level::Warn, kTarget, "[VPN] proxy name lookup refused: {}", refused);
    full_logged_ = true;
    return fail(std::move(refused));
}

void NameLookups::give_back(const asio::ip::address& source) {
    std::lock_guard l(m_);
    if (proxy_server::StartupGate::this_machine(source))
        --local_in_flight_;
    else
        --in_flight_;
    // One warning for a run of refusals: the next is written once every lookup has ended.
    if (in_flight_ + local_in_flight_ == 0) full_logged_ = false;
    auto it = per_source_.find(source);
    if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
}

std::size_t NameLookups::in_flight() const {
    std::lock_guard l(m_);
    return in_flight_ + local_in_flight_;
}

}  // namespace orv
