// The file panel's SFTP commands: connecting, reuse and teardown, browsing, file changes and transfers.
#include "commands/files.hpp"
#include "commands/logged_call.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/sftp/sftp_service.hpp"
#include "services/ssh/ssh_exec.hpp"
#include "services/ssh/ssh_service.hpp"

namespace orv::commands {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::commands::sftp";
using Reply = rt::Task<Result<json::Value>>;

template <typename... A>
void info(fmt::format_string<A...> f, A&&... args) {
    log::at(log::Level::Info, kTarget, f, std::forward<A>(args)...);
}
template <typename... A>
void warn(fmt::format_string<A...> f, A&&... args) {
    log::at(log::Level::Warn, kTarget, f, std::forward<A>(args)...);
}

Reply connect_with_host(App& app, const Args& a) {
    ORV_CO_TRY(sftp_id, a.get<std::string>("sftpId"));
    SshConnectParams p;
    ORV_CO_TRY(host, a.get<std::string>("host"));
    ORV_CO_TRY(port, a.get<std::uint16_t>("port"));
    ORV_CO_TRY(username, a.get<std::string>("username"));
    ORV_CO_TRY(password, a.opt<std::string>("password"));
    ORV_CO_TRY(key, a.opt<std::string>("privateKeyPem"));
    ORV_CO_TRY(passphrase, a.opt<std::string>("passphrase"));
    ORV_CO_TRY(proxy, a.opt<std::string>("socks5Proxy"));
    ORV_CO_TRY(identity, a.opt<std::string>("hostKeyIdentity"));
    p.host = host;
    p.port = port;
    p.username = username;
    p.password = password;
    p.private_key_pem = key;
    p.passphrase = passphrase;
    p.socks5_proxy = proxy;
    // A mesh peer's files are reached through this device's own daemon (see ssh_session_start).
    if (proxy)
        if (auto own = mesh_service::own_daemon_socks5(*app.state->mesh, *proxy)) p.socks5_proxy = std::move(*own);
    p.host_key_identity = identity;
    auto signed_in = co_await auth_service::require_authenticated(app.state->auth);
    if (!signed_in) co_return fail(signed_in.error());
    const CallLines lines{fmt::format("[SFTP] [{}] sftp_connect_with_host host:{} port:{} user:{} via:{}", sftp_id,
                                      p.host, p.port, p.username, p.socks5_proxy.value_or("direct")),
                          fmt::format("[SFTP] [{}] sftp_connect_with_host failed", sftp_id),
                          fmt::format("[SFTP] [{}] sftp_connect_with_host ok", sftp_id)};
    auto connected = co_await logged_await(kTarget, lines, app.state->sftp->connect_with_host(sftp_id, p));
    if (!connected) co_return fail(connected.error());
    co_return json::Value(sftp_id);
}

Reply connect(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("sshSessionId"));
    auto signed_in = co_await auth_service::require_authenticated(app.state->auth);
    if (!signed_in) co_return fail(signed_in.error());
    info("[SFTP] [{}] sftp_connect", id);
    auto params = app.state->ssh->connect_params(id);
    if (!params) co_return fail("SSH session not found");
    auto connected = co_await app.state->sftp->connect_with_host(id, *params);
    if (!connected) {
        warn("[SFTP] [{}] sftp_connect failed error:{}", id, connected.error());
        co_return fail(connected.error());
    }
    info("[SFTP] [{}] sftp_connect ok", id);
    co_return json::Value(id);
}

Reply connect_if_needed(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("sshSessionId"));
    auto signed_in = co_await auth_service::require_authenticated(app.state->auth);
    if (!signed_in) co_return fail(signed_in.error());
    auto sftp = app.state->sftp;
    auto present = co_await sftp->has_session(id);
    if (present) {
        auto probe = co_await rt::with_timeout(sftp->timings().probe_limit, sftp->probe(id));
        if (probe && *probe) {
            info("[SFTP] [{}] sftp_connect_if_needed reuse", id);
            co_return json::Value(id);
        }
        if (probe)
            info("[SFTP] [{}] sftp_connect_if_needed probe failed error:{}", id, probe->error());
        else
            info("[SFTP] [{}] sftp_connect_if_needed probe timed_out_secs:{}", id,
                 std::chrono::duration_cast<std::chrono::seconds>(sftp->timings().probe_limit).count());
        info("[SFTP] [{}] sftp_connect_if_needed stale entry, reconnecting", id);
        co_await sftp->disconnect(id);
    }
    auto channel = co_await open_session_channel(app.state->ssh, id);
    if (channel) {
        auto connected = co_await sftp->connect_multiplexed(id, *channel);
        if (!connected) {
            warn("[SFTP] [{}] sftp_connect_if_needed multiplex failed error:{}", id, connected.error());
            co_return fail(connected.error());
        }
        info("[SFTP] [{}] sftp_connect_if_needed ok (multiplexed)", id);
        co_return json::Value(id);
    }
    info("[SFTP] [{}] no live SSH session to multiplex ({}), dialing fresh", id, channel.error());
    auto params = app.state->ssh->connect_params(id);
    if (!params) co_return fail("SSH session not found");
    auto connected = co_await sftp->connect_with_host(id, *params);
    if (!connected) {
        warn("[SFTP] [{}] sftp_connect_if_needed failed error:{}", id, connected.error());
        co_return fail(connected.error());
    }
    info("[SFTP] [{}] sftp_connect_if_needed ok", id);
    co_return json::Value(id);
}

Reply disconnect(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("sftpId"));
    const CallLines lines{fmt::format("[SFTP] [{}] sftp_disconnect", id), "",
                          fmt::format("[SFTP] [{}] sftp_disconnect ok", id)};
    co_await logged_await(kTarget, lines, app.state->sftp->disconnect(id));
    co_return json::Value(nullptr);
}

Reply list(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("sftpId"));
    ORV_CO_TRY(path, a.get<std::string>("path"));
    const CallLines lines{fmt::format("[SFTP] [{}] sftp_list path:{}", id, path),
                          fmt::format("[SFTP] [{}] sftp_list failed path:{}", id, path), ""};
    auto entries = co_await logged_await(kTarget, lines, app.state->sftp->list_dir(id, path));
    if (!entries) co_return fail(entries.error());
    info("[SFTP] [{}] sftp_list ok count:{}", id, entries->size());
    json::Value out = json::Value::array();
    for (const auto& e : *entries) out.push_back(to_json(e));
    co_return out;
}

Reply home(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("sftpId"));
    const CallLines lines{fmt::format("[SFTP] [{}] sftp_home", id), fmt::format("[SFTP] [{}] sftp_home failed", id),
                          ""};
    auto path = co_await logged_await(kTarget, lines, app.state->sftp->home(id));
    if (!path) co_return fail(path.error());
    info("[SFTP] [{}] sftp_home ok path:{}", id, *path);
    co_return json::Value(*path);
}

Reply drives(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("sftpId"));
    const CallLines lines{fmt::format("[SFTP] [{}] sftp_drives", id), fmt::format("[SFTP] [{}] sftp_drives failed", id),
                          ""};
    auto roots = co_await logged_await(kTarget, lines, app.state->sftp->drives(id));
    if (!roots) co_return fail(roots.error());
    info("[SFTP] [{}] sftp_drives ok count:{}", id, roots->size());
    co_return json::Value(*roots);
}

Reply mkdir(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("sftpId"));
    ORV_CO_TRY(path, a.get<std::string>("path"));
    const CallLines lines{fmt::format("[SFTP] [{}] sftp_mkdir path:{}", id, path),
                          fmt::format("[SFTP] [{}] sftp_mkdir failed path:{}", id, path),
                          fmt::format("[SFTP] [{}] sftp_mkdir ok path:{}", id, path)};
    auto made = co_await logged_await(kTarget, lines, app.state->sftp->mkdir(id, path));
    if (!made) co_return fail(made.error());
    co_return json::Value(nullptr);
}

Reply remove(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("sftpId"));
    ORV_CO_TRY(path, a.get<std::string>("path"));
    const CallLines lines{fmt::format("[SFTP] [{}] sftp_delete path:{}", id, path),
                          fmt::format("[SFTP] [{}] sftp_delete failed path:{}", id, path),
                          fmt::format("[SFTP] [{}] sftp_delete ok path:{}", id, path)};
    auto removed = co_await logged_await(kTarget, lines, app.state->sftp->remove(id, path));
    if (!removed) co_return fail(removed.error());
    co_return json::Value(nullptr);
}

Reply rename(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("sftpId"));
    ORV_CO_TRY(old_path, a.get<std::string>("oldPath"));
    ORV_CO_TRY(new_path, a.get<std::string>("newPath"));
    const CallLines lines{fmt::format("[SFTP] [{}] sftp_rename old:{} new:{}", id, old_path, new_path),
                          fmt::format("[SFTP] [{}] sftp_rename failed", id),
                          fmt::format("[SFTP] [{}] sftp_rename ok", id)};
    auto moved = co_await logged_await(kTarget, lines, app.state->sftp->rename(id, old_path, new_path));
    if (!moved) co_return fail(moved.error());
    co_return json::Value(nullptr);
}

// The lines around one transfer; `paths` ends the start line.
CallLines transfer_lines(const std::string& id, const std::string& task, std::string_view command, std::string paths) {
    return {fmt::format("[SFTP] [{}] {} task:{} {}", id, command, task, paths),
            fmt::format("[SFTP] [{}] {} task:{} failed", id, command, task),
            fmt::format("[SFTP] [{}] {} task:{} ok", id, command, task)};
}

Reply upload(App& app, const Args& a) {
    ORV_CO_TRY(task, a.get<std::string>("taskId"));
    ORV_CO_TRY(id, a.get<std::string>("sftpId"));
    ORV_CO_TRY(local, a.get<std::string>("localPath"));
    ORV_CO_TRY(remote, a.get<std::string>("remotePath"));
    auto lines = transfer_lines(id, task, "sftp_upload", fmt::format("local:{} remote:{}", local, remote));
    auto transfer = app.state->sftp->upload(app.handle.events, id, task, local, remote);
    auto done = co_await logged_await(kTarget, lines, std::move(transfer));
    if (!done) co_return fail(done.error());
    co_return json::Value(nullptr);
}

Reply download(App& app, const Args& a) {
    ORV_CO_TRY(task, a.get<std::string>("taskId"));
    ORV_CO_TRY(id, a.get<std::string>("sftpId"));
    ORV_CO_TRY(remote, a.get<std::string>("remotePath"));
    ORV_CO_TRY(local, a.get<std::string>("localPath"));
    ORV_CO_TRY(replace, a.opt<bool>("replace"));
    auto lines = transfer_lines(id, task, "sftp_download", fmt::format("remote:{} local:{}", remote, local));
    auto transfer = app.state->sftp->download(app.handle.events, id, task, remote, local, replace.value_or(true));
    auto done = co_await logged_await(kTarget, lines, std::move(transfer));
    if (!done) co_return fail(done.error());
    co_return json::Value(nullptr);
}

Reply cancel_transfer(App& app, const Args& a) {
    ORV_CO_TRY(task, a.get<std::string>("taskId"));
    info("[SFTP] sftp_cancel_transfer task:{}", task);
    co_await app.state->sftp->cancel_transfer(task);
    co_return json::Value(nullptr);
}

}  // namespace

void register_sftp_commands(CommandTable& t) {
    t.add_async("sftp_connect_with_host",
                {"sftpId", "host", "port", "username", "password?", "privateKeyPem?", "passphrase?", "socks5Proxy?",
                 "hostKeyIdentity?"},
                connect_with_host);
    t.add_async("sftp_connect", {"sshSessionId"}, connect);
    t.add_async("sftp_connect_if_needed", {"sshSessionId"}, connect_if_needed);
    t.add_async("sftp_disconnect", {"sftpId"}, disconnect);
    t.add_async("sftp_list", {"sftpId", "path"}, list);
    t.add_async("sftp_home", {"sftpId"}, home);
    t.add_async("sftp_drives", {"sftpId"}, drives);
    t.add_async("sftp_mkdir", {"sftpId", "path"}, mkdir);
    t.add_async("sftp_delete", {"sftpId", "path"}, remove);
    t.add_async("sftp_rename", {"sftpId", "oldPath", "newPath"}, rename);
    t.add_async("sftp_upload", {"taskId", "sftpId", "localPath", "remotePath"}, upload);
    t.add_async("sftp_download", {"taskId", "sftpId", "remotePath", "localPath", "replace?"}, download);
    t.add_async("sftp_cancel_transfer", {"taskId"}, cancel_transfer);
}

}  // namespace orv::commands
