#include "flows/session_lifecycle.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "flows/session_bootstrap.hpp"
#include "flows/session_lifecycle_dial.hpp"
#include "services/sessions/ssh_status.hpp"
#include "services/ssh/ssh_connect.hpp"
#include "services/ssh/ssh_shell.hpp"

namespace orv {

namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kRemoteExit = "remote exit status:";
constexpr std::string_view kHostKeyChanged = "HOST_KEY_CHANGED:";

// The server refused the login itself (the password or the key): trying it again only adds to the failures a
// server that locks accounts counts, so such a failure ends the attempts at once, as a changed host key does.
bool login_refused(std::string_view reason) {
    return reason.find("Password auth failed: result=") != std::string_view::npos ||
           reason.find("Key auth failed: result=") != std::string_view::npos;
}

// A key that the program cannot open with what it was given (no passphrase, a wrong one, a damaged or
// unsupported file): the same text comes back however often it is tried, so the attempts end at once.
bool key_unusable(std::string_view reason) { return reason.starts_with("Failed to parse private key: "); }

// Where the detached unlock of the session's key leaves it.
using KeyBox = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<SharedSshKey>)>;

rt::Task<void> unlock_job(std::string session_id, SshConnectParams params, rt::CancelToken stop,
                          std::shared_ptr<KeyBox> box) {
    auto key = co_await unlock_connect_key(std::move(session_id), std::move(params), std::move(stop));
    box->try_send(boost::system::error_code{}, std::move(key));
}

// What a dial or a shell opening came to.
using Outcome = std::expected<void, DialFailure>;

// Where a detached dial or shell opening leaves its outcome for the task, which may have stopped waiting.
using OutcomeBox = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

// None when the cancel signal won the race (it is checked first when both are ready).
rt::Task<std::optional<Outcome>> race_cancel(const cancel_signal::Receiver& cancel, std::shared_ptr<OutcomeBox> box) {
    auto raced = co_await rt::on_strand(cancel.changed() || box->async_receive(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 0 || cancel_signal::is_down_now(*cancel.state())) co_return std::nullopt;
    auto [ec, outcome] = std::get<1>(std::move(raced));
    if (ec) co_return std::unexpected(DialFailure{ec.message()});
    co_return outcome;
}

// Dials on its own; stages the connection only while the task still wants it, so an abandoned dial never
// lands in the session table (over a newer session's connection or otherwise).
// `stop` ends the dial where it waits, once the task has given up on it.
rt::Task<void> dial_job(std::shared_ptr<cancel_signal::State> signal, std::shared_ptr<SshService> ssh,
                        std::shared_ptr<MeshService> mesh, std::string session_id, SessionConfig config,
                        SharedSshKey key, rt::CancelToken stop, std::shared_ptr<OutcomeBox> box) {
    auto dialled = co_await dial_session(ssh, std::move(mesh), session_id, config, std::move(key), std::move(stop));
    if (!dialled) {
        box->try_send(boost::system::error_code{}, std::unexpected(std::move(dialled.error())));
        co_return;
    }
    auto handle = std::make_shared<ConnectionSlot>();
    handle->connection = dialled->connection;
    auto params = dialled->params;
    auto stage = [&] { ssh->insert_staged(session_id, StagedConnection{params, handle}); };
    if (!cancel_signal::run_if_live(*signal, stage)) {
        auto connection = dialled->connection;
        co_await connection->disconnect();
    }
    box->try_send(boost::system::error_code{}, Outcome{});
}

// Opens the shell on its own; when the task gave up on it meanwhile, the shell it registered is removed
// again (only that one: a newer session under the id keeps its entry).
rt::Task<void> open_job(std::shared_ptr<cancel_signal::State> signal, std::shared_ptr<SshService> ssh,
                        std::string session_id, std::uint16_t cols, std::uint16_t rows, pty::TerminalContext terminal,
                        std::shared_ptr<ShellEndChannel> end, std::function<void()> ready,
                        std::shared_ptr<OutcomeBox> box) {
    auto opened =
        co_await ssh_v2_open_shell(ssh, session_id, cols, rows, std::move(terminal), std::move(end), std::move(ready));
    if (opened) {
        auto mine = ssh->live(session_id);
        if (mine && cancel_signal::is_down_now(*signal)) {
            // Dropping the last sender ends the actor, which closes its connection.
            ssh->remove_live_if(session_id, mine->handle);
        }
    }
    box->try_send(boost::system::error_code{},
                  opened ? Outcome{} : Outcome(std::unexpected(DialFailure{std::move(opened.error())})));
}

pty::TerminalContext terminal_of(const App& app) { return {app.terminal_stream, app.terminal_flow, app.handle.events}; }

// Records a usage event when the tracker runs; silently nothing otherwise. Never waits for it.
void track_usage(const App& app, std::string_view name, std::optional<bool> is_mesh = std::nullopt) {
    if (!app.state) return;
    json::Value properties = is_mesh ? json::Value{{"is_mesh", *is_mesh}} : json::Value(nullptr);
    rt::spawn(tracking::track_in(app.state->tracking, std::string(name), std::move(properties)));
}

class Lifecycle {
public:
    explicit Lifecycle(LifecycleInputs in) : in_(std::move(in)), is_mesh_(in_.config.socks5_proxy.has_value()) {}

    rt::Task<void> run() {
        const auto& id = in_.session_id;
        session_log::info(id, "lifecycle started host:{}:{} instance:{}", in_.config.host, in_.config.port,
                          in_.instance);
        for (;;) {
            auto next = co_await one_attempt();
            if (!next) break;
        }
        remove_if_current(*in_.sessions, id, in_.instance);
        if (ever_connected_)
            track_usage(in_.app, "ssh_disconnect");
        else if (gave_up_connecting_)
            track_usage(in_.app, "ssh_connect_failed", is_mesh_);
        session_log::info(id, "lifecycle ended instance:{}", in_.instance);
    }

private:
    const EventEmitter& events() const { return *in_.app.handle.events; }
    // A newer start of the id owns its events and its connection from now on: it told us so when it
    // cancelled us, or its entry is in the map already.
    bool superseded_now() const {
        return in_.cancel.replaced() || superseded(*in_.sessions, in_.session_id, in_.instance);
    }

    rt::Task<void> disconnect() {
        if (superseded_now()) co_return;
        co_await ssh_client_disconnect(in_.ssh, in_.session_id);
    }

    void emit_disconnected(std::string reason) {
        if (!superseded_now()) emit_status_disconnected(events(), in_.session_id, std::move(reason));
    }

    // True to go round again.
    rt::Task<bool> one_attempt() {
        const auto& id = in_.session_id;
        if (in_.cancel.value()) {
            session_log::info(id, "cancelled before connect");
            co_return false;
        }
        if (!superseded_now()) emit_status_connecting(events(), id, attempt_, "tcp_handshake");
        session_log::info(id, "connecting host:{}:{} attempt:{}", in_.config.host, in_.config.port, attempt_);
        if (in_.config.private_key && !key_) {
            auto key = co_await unlock_key();
            if (!key) {
                co_await disconnect();
                co_return false;
            }
            if (!*key) {
                session_log::warn(id, "connect failed attempt:{} error:{}", attempt_, key->error());
                const bool final = key_unusable(key->error());
                auto again = co_await after_failure(std::move(key->error()), final);
                co_return again;
            }
            key_ = std::move(**key);
        }
        auto dialled = co_await connect();
        if (!dialled) {
            co_await disconnect();
            co_return false;
        }
        if (!*dialled) {
            auto failure = std::move(dialled->error());
            session_log::warn(id, "connect failed attempt:{} error:{}", attempt_, failure.reason);
            auto again = co_await after_failure(std::move(failure.reason), failure.final);
            co_return again;
        }
        if (!superseded_now()) emit_status_connecting(events(), id, attempt_, "open_shell");
        session_log::info(id, "opening shell attempt:{}", attempt_);
        auto end = std::make_shared<ShellEndChannel>(co_await asio::this_coro::executor, 1);
        auto opened = co_await open_shell(end);
        if (!opened) {
            co_await disconnect();
            co_return false;
        }
        if (!*opened) {
            session_log::warn(id, "open shell failed attempt:{} error:{}", attempt_, opened->error().reason);
            co_await disconnect();
            auto again = co_await after_failure(std::move(opened->error().reason));
            co_return again;
        }
        if (!superseded_now()) emit_status_connected(events(), id, attempt_);
        attempt_ = 0;
        if (!ever_connected_) {
            ever_connected_ = true;
            track_usage(in_.app, "ssh_connect", is_mesh_);
        }
        auto again = co_await while_connected(end);
        co_return again;
    }

    // The session's private key, opened once for all of its attempts: its derivation may take a minute. The
    // tab hears of it ("connecting" in phase "unlock_key") when it takes longer than a glance, and hears of the
    // dial again once it is done. None when the session was cancelled meanwhile: the wait ends at once, and the
    // derivation, which nothing can stop midway, drops its key when it ends.
    rt::Task<std::optional<Result<SharedSshKey>>> unlock_key() {
        const auto& id = in_.session_id;
        auto box = std::make_shared<KeyBox>(co_await asio::this_coro::executor, 1);
        rt::CancelToken stop;
        rt::spawn(unlock_job(id, connect_params_of(in_.config), stop, box));
        auto receive = [box]() { return box->async_receive(asio::as_tuple(asio::use_awaitable)); };
        auto first = co_await rt::on_strand(in_.cancel.changed() || receive() || rt::sleep(in_.timings.unlock_notice));
        std::optional<std::tuple<boost::system::error_code, Result<SharedSshKey>>> got;
        if (first.index() == 1) got = std::get<1>(std::move(first));
        if (first.index() == 2 && !cancel_signal::is_down_now(*in_.cancel.state())) {
            if (!superseded_now()) emit_status_connecting(events(), id, attempt_, "unlock_key");
            session_log::info(id, "unlocking private key attempt:{}", attempt_);
            auto second = co_await rt::on_strand(in_.cancel.changed() || receive());
            if (second.index() == 1) got = std::get<1>(std::move(second));
            if (got && !cancel_signal::is_down_now(*in_.cancel.state()) && !superseded_now())
                emit_status_connecting(events(), id, attempt_, "tcp_handshake");
        }
        if (!got || cancel_signal::is_down_now(*in_.cancel.state())) {
            stop.cancel();
            session_log::info(id, "cancelled while unlocking the private key");
            co_return std::nullopt;
        }
        auto [ec, key] = std::move(*got);
        if (ec) co_return Result<SharedSshKey>(fail(ec.message()));
        co_return std::move(key);
    }

    // None when the session was stopped meanwhile: the dial is stopped too, wherever it waits (its socket is
    // shut down and closed, its thread ends), rather than left to wait on a server that may never answer.
    rt::Task<std::optional<Outcome>> connect() {
        auto box = std::make_shared<OutcomeBox>(co_await asio::this_coro::executor, 1);
        auto mesh = in_.app.state ? in_.app.state->mesh : nullptr;
        rt::CancelToken stop;
        rt::spawn(dial_job(in_.cancel.state(), in_.ssh, std::move(mesh), in_.session_id, in_.config, key_, stop, box));
        auto outcome = co_await race_cancel(in_.cancel, box);
        if (!outcome) stop.cancel();
        co_return outcome;
    }

    rt::Task<std::optional<Outcome>> open_shell(std::shared_ptr<ShellEndChannel> end) {
        auto box = std::make_shared<OutcomeBox>(co_await asio::this_coro::executor, 1);
        auto ready = session_bootstrap::build_ready_callback(attempt_, in_.session_id, in_.config, in_.ssh, in_.app,
                                                             in_.timings.bootstrap);
        std::function<void()> callback;
        if (ready) callback = std::move(*ready);
        rt::spawn(open_job(in_.cancel.state(), in_.ssh, in_.session_id, in_.config.cols, in_.config.rows,
                           terminal_of(in_.app), std::move(end), std::move(callback), box));
        auto outcome = co_await race_cancel(in_.cancel, box);
        co_return outcome;
    }

    rt::Task<bool> while_connected(std::shared_ptr<ShellEndChannel> end) {
        const auto& id = in_.session_id;
        auto raced =
            co_await rt::on_strand(in_.cancel.changed() || end->async_receive(asio::as_tuple(asio::use_awaitable)));
        if (raced.index() == 0) {
            session_log::info(id, "cancelled while connected orphaned:{} user_stopped:{}", in_.cancel.closed(),
                              in_.cancel.value());
            co_await disconnect();
            emit_disconnected("user_stopped");
            co_return false;
        }
        auto [ec, reason] = std::get<1>(std::move(raced));
        if (ec) reason = "channel closed";
        session_log::info(id, "disconnected reason:{}", reason);
        co_await disconnect();
        if (reason.starts_with(kRemoteExit)) {
            session_log::info(id, "remote shell exited — skipping reconnect reason:{}", reason);
            emit_disconnected(reason);
            const bool removed = remove_if_current(*in_.sessions, id, in_.instance);
            auto n = co_await cleanup_forwards(removed);
            if (n > 0) session_log::info(id, "cleaned {} port forward(s) after remote exit", n);
            co_return false;
        }
        auto again = co_await after_failure(std::move(reason));
        co_return again;
    }

    rt::Task<std::size_t> cleanup_forwards(bool removed) {
        if (!removed || !in_.app.state || !in_.app.state->port_forwards) co_return 0;
        auto n = co_await in_.app.state->port_forwards->disconnect_session(in_.session_id);
        co_return n;
    }

    // `final` when no retry can help, whatever the attempt.
    rt::Task<bool> after_failure(std::string reason, bool final = false) {
        auto decision = co_await on_connection_lost(std::move(reason), final);
        if (decision.retry) {
            attempt_ = decision.next_attempt;
            co_return true;
        }
        if (!ever_connected_ && attempt_ > 2) gave_up_connecting_ = true;
        co_return false;
    }

    rt::Task<RetryDecision> on_connection_lost(std::string reason, bool final) {
        const auto& id = in_.session_id;
        if (final || attempt_ > 2 || reason.find(kHostKeyChanged) != std::string::npos || login_refused(reason)) {
            session_log::warn(id, "max retries reached attempt:{}", attempt_);
            if (!superseded_now()) emit_status_error(events(), id, attempt_, reason);
            const bool removed = remove_if_current(*in_.sessions, id, in_.instance);
            auto n = co_await cleanup_forwards(removed);
            if (n > 0) session_log::info(id, "cleaned {} port forward(s) after giving up reconnect", n);
            co_return RetryDecision{false, 0};
        }
        const auto wait = in_.timings.retry_waits[attempt_];
        const auto wait_ms = static_cast<std::uint64_t>(wait.count());
        if (!superseded_now()) emit_status_reconnecting(events(), id, attempt_, wait_ms, reason);
        session_log::info(id, "will retry attempt:{} wait_ms:{}", attempt_, wait_ms);
        auto raced = co_await rt::on_strand(rt::sleep(wait) || in_.cancel.changed());
        if (raced.index() == 0) co_return RetryDecision{true, attempt_ + 1};
        session_log::info(id, "cancelled during backoff orphaned:{} user_stopped:{}", in_.cancel.closed(),
                          in_.cancel.value());
        emit_disconnected("user_stopped");
        co_return RetryDecision{false, 0};
    }

    LifecycleInputs in_;
    SharedSshKey key_;
    std::uint32_t attempt_ = 0;
    const bool is_mesh_;
    bool ever_connected_ = false;
    bool gave_up_connecting_ = false;
};

}  // namespace

rt::Task<void> ssh_connect_task(LifecycleInputs in) {
    auto lifecycle = std::make_shared<Lifecycle>(std::move(in));
    co_await lifecycle->run();
}

rt::Task<Status> start_managed_session(App app, std::string session_id, SessionConfig config) {
    if (session_bootstrap::is_sealed_body(config.startup_command) ||
        session_bootstrap::is_sealed_body(config.bootstrap_script))
        co_return fail(std::string(session_bootstrap::kCommandBodyUnavailable));
    if (config.startup_command || config.bootstrap_script) {
        auto gate = co_await session_bootstrap::command_bodies_usable(app.state);
        if (!gate) co_return fail(gate.error());
        if (!*gate) co_return fail(std::string(session_bootstrap::kCommandBodyUnavailable));
    }
    auto manager = app.state->sessions;
    session_log::info(session_id, "start host:{}:{} user:{} cols:{} rows:{}", config.host, config.port, config.username,
                      config.cols, config.rows);
    co_await manager->stop_entry(session_id, true);
    auto [instance, receiver] = manager->insert_new(session_id);
    LifecycleInputs in{
        app,      session_id,        std::move(config), std::move(receiver), manager->sessions(), manager->ssh(),
        instance, manager->timings()};
    rt::spawn(ssh_connect_task(std::move(in)));
    session_log::info(session_id, "start spawned_lifecycle instance:{}", instance);
    co_return Status{};
}

}  // namespace orv
