#include "services/vscode/vscode_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "platform/pty.hpp"
#include "services/ssh/ssh_exec.hpp"
#include "services/terminal/pty_service.hpp"
#include "services/vscode/code_cli.hpp"
#include "services/vscode/config_files.hpp"
#include "services/vscode/ordered_fields.hpp"
#include "utils/web_service_request.hpp"

namespace orv::vscode_service {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::vscode";

template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    log::at(log::Level::Info, kTarget, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    log::at(log::Level::Warn, kTarget, f, std::forward<Args>(args)...);
}

int ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

Status connect_loopback(platform::UniqueFd& s, std::uint16_t port, std::chrono::milliseconds limit) {
    s.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return fail(fmt::format("connect to 127.0.0.1:{} failed: {}", port, last_os_error()));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return {};
    if (errno != EINPROGRESS) return fail(fmt::format("connect to 127.0.0.1:{} failed: {}", port, last_os_error()));
    pollfd p{s.get(), POLLOUT, 0};
    int r = 0;
    while ((r = ::poll(&p, 1, ms(limit))) < 0 && errno == EINTR) {}
    if (r == 0) return fail(fmt::format("connect to 127.0.0.1:{} timed out", port));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (r < 0 || err != 0)
        return fail(fmt::format("connect to 127.0.0.1:{} failed: {}", port, os_error_text(r < 0 ? errno : err)));
    return {};
}

Result<std::string> read_once(const platform::UniqueFd& s, std::chrono::milliseconds limit) {
    pollfd p{s.get(), POLLIN, 0};
    int r = 0;
    while ((r = ::poll(&p, 1, ms(limit))) < 0 && errno == EINTR) {}
    if (r == 0) return fail("no data through the tunnel within 20s");
    char buf[256];
    ssize_t n = -1;
    while ((n = ::recv(s.get(), buf, sizeof buf, 0)) < 0 && errno == EINTR) {}
    if (n < 0) return fail(fmt::format("tunnel read failed: {}", last_os_error()));
    if (n == 0) return fail("tunnel closed before any data \u2014 the host could not reach the SSH endpoint");
    return std::string(buf, static_cast<std::size_t>(n));
}

Result<std::string> banner_of(std::string_view bytes) {
    auto text = utf8::decode_lossy(bytes);
    auto line = first_line(text);
    auto banner = line ? orv::text::trim(*line) : std::string_view();
    if (banner.size() >= 4 && banner.starts_with("SSH-")) return std::string(banner);
    return fail(fmt::format("tunnel endpoint is not an SSH server (got: {})",
                            orv::text::debug_quoted(utf8::truncate(text, 64))));
}

std::string short_id(std::string_view id) { return std::string(utf8::truncate(id, 8)); }

std::string dial_session_id() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return fmt::format("vscodestop-{}", ns.count() > 0 ? ns.count() : 0);
}

Result<std::uint32_t> count_or_fail(const ExecOutput& ran) {
    if (auto n = parse_killed_count(ran.output)) return *n;
    return fail(fmt::format("stop script did not complete exit:{} output:{}", vscode::exit_text(ran.exit_status),
                            vscode::output_summary(ran.output)));
}

rt::Task<Result<std::uint32_t>> stop_over_dial(std::shared_ptr<SshService> ssh, StopTarget t,
                                               std::chrono::milliseconds limit) {
    auto params = t.connect_params();
    const auto id = dial_session_id();
    info("[VSCode] stop dial host:{}:{} via:{}", params.host, params.port, t.socks5_proxy.value_or("direct"));
    auto ran = co_await rt::with_timeout(limit, exec_script_staging(ssh, id, std::move(params), stop_script()));
    co_await ssh_client_disconnect(ssh, id);
    Result<ExecOutput> out = ran ? std::move(*ran) : Result<ExecOutput>(fail("vscode stop dial timed out"));
    if (!out) {
        info("[VSCode] stop dial error:{}", out.error());
        co_return fail(std::move(out.error()));
    }
    auto n = parse_killed_count(out->output);
    info("[VSCode] stop dial exit:{} killed:{}", vscode::exit_text(out->exit_status), vscode::exit_text(n));
    co_return count_or_fail(*out);
}

constexpr std::string_view kExtension = "ms-vscode-remote.remote-ssh";

bool lists_extension(std::string_view out) {
    auto text = utf8::decode_lossy(out);
    std::string_view rest(text);
    for (;;) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (orv::text::ascii_lower(orv::text::trim(line)) == kExtension) return true;
        if (nl == std::string_view::npos) return false;
        rest.remove_prefix(nl + 1);
    }
}

void seed_platform(const std::filesystem::path& cli, const std::string& alias, const std::string& platform) {
    auto seeded = seed_remote_platform(cli, alias, platform);
    if (!seeded)
        warn("[VSCode] remotePlatform seed skipped alias:{} error:{}", alias, seeded.error());
    else if (*seeded)
        info("[VSCode] remotePlatform written alias:{} platform:{}", alias, platform);
}

bool extension_ok(const std::filesystem::path& cli, const VscodeTimings& t) {
    auto ok = ensure_remote_ssh_extension(cli, t);
    if (ok) return *ok;
    warn("[VSCode] extension check failed error:{}", ok.error());
    return false;
}

}  // namespace

json::Ordered VscodeLaunchResult::to_json() const {
    json::Ordered o;
    o["alias"] = alias;
    o["uri"] = uri;
    o["extensionOk"] = extension_ok;
    return o;
}

std::string folder_uri(std::string_view alias, std::string_view remote_path) {
    std::string path = remote_path.starts_with('/') ? std::string(remote_path) : "/" + std::string(remote_path);
    std::string out = "vscode-remote://ssh-remote+" + std::string(alias);
    std::string_view rest(path);
    for (bool first = true;; first = false) {
        auto slash = rest.find('/');
        if (!first) out += '/';
        out += qj_http_client::percent_encode(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

Result<bool> ensure_remote_ssh_extension(const std::filesystem::path& cli, const VscodeTimings& t) {
    auto listed = wait_code_cli(cli, {"--list-extensions"}, t.list_extensions);
    if (!listed) return fail(std::move(listed.error()));
    const auto* done = std::get_if<platform::ChildFinished>(&*listed);
    if (!done) return fail("code --list-extensions timed out");
    if (done->exit_code != 0) return fail(fmt::format("code --list-extensions exit:{}", done->exit_code));
    if (lists_extension(done->out)) return true;
    info("[VSCode] installing extension id:{}", kExtension);
    auto installed = wait_code_cli(cli, {"--install-extension", std::string(kExtension)}, t.install_extension);
    if (!installed) return fail(std::move(installed.error()));
    const auto* end = std::get_if<platform::ChildFinished>(&*installed);
    return end && end->exit_code == 0;
}

Result<VscodeLaunchResult> launch_remote(const std::filesystem::path& data_dir, const LaunchRequest& r,
                                         const VscodeTimings& t) {
    auto cli = vscode::find_code_cli();
    if (!cli) return fail("VS Code CLI not found on this machine");
    auto alias = write_ssh_alias(data_dir / kKeyDirName, r.record_id, r.host_key_id, r.local_port, r.username);
    if (!alias) return fail(std::move(alias.error()));
    seed_platform(*cli, *alias, r.remote_platform.value_or("linux"));
    VscodeLaunchResult out{*alias, folder_uri(*alias, r.remote_path), extension_ok(*cli, t)};
    auto ran = wait_code_cli(*cli, {"--folder-uri", out.uri}, t.folder_uri);
    if (!ran) return fail(std::move(ran.error()));
    if (const auto* done = std::get_if<platform::ChildFinished>(&*ran); done && done->exit_code != 0)
        return fail(fmt::format("code --folder-uri exit:{} stderr:{}", done->exit_code,
                                orv::text::trim(utf8::decode_lossy(done->err))));
    info("[VSCode] launched alias:{} port:{} extension_ok:{}", out.alias, r.local_port, out.extension_ok);
    return out;
}

std::optional<std::string_view> first_line(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return text;
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

json::Ordered VscodeLocalInfo::to_json() const {
    json::Ordered o;
    o["installed"] = installed;
    o["cliPath"] = vscode::or_null(cli_path);
    o["version"] = vscode::or_null(version);
    return o;
}

VscodeLocalInfo detect_local(const VscodeTimings& t) {
    VscodeLocalInfo out;
    if (auto cli = vscode::find_code_cli()) {
        out.installed = true;
        out.cli_path = cli->string();
        auto ran = wait_code_cli(*cli, {"--version"}, t.version_query);
        const auto* done = ran ? std::get_if<platform::ChildFinished>(&*ran) : nullptr;
        if (done && done->exit_code == 0) {
            auto text = utf8::decode_lossy(done->out);
            if (auto line = first_line(text)) out.version = std::string(orv::text::trim(*line));
        }
    }
    info("[VSCode] detect installed:{} version:{}", out.installed, out.version.value_or("-"));
    return out;
}

Result<std::string> probe_tunnel(std::uint16_t port, const VscodeTimings& t) {
    platform::UniqueFd s;
    auto result = [&]() -> Result<std::string> {
        if (auto c = connect_loopback(s, port, t.probe_connect); !c) return fail(std::move(c.error()));
        auto got = read_once(s, t.probe_read);
        if (!got) return got;
        return banner_of(*got);
    }();
    if (result)
        info("[VSCode] tunnel probe ok port:{} banner:{}", port, *result);
    else
        warn("[VSCode] tunnel probe failed port:{} error:{}", port, result.error());
    return result;
}

rt::Task<Result<VscodeRemoteInfo>> prepare_remote(std::shared_ptr<SshService> ssh, std::filesystem::path data_dir,
                                                  std::string session_id, VscodeTimings t) {
    // Named, not a temporary of the await expression: GCC 12 destroys such captures twice in a coroutine.
    auto make_key = [data_dir, limit = t.keygen] { return ensure_local_keypair(data_dir, limit); };
    auto key = co_await rt::spawn_blocking(std::move(make_key));
    if (!key) co_return fail(std::move(key.error()));
    auto script = prepare_script(*key);
    if (!script) co_return fail(std::move(script.error()));
    auto ran = co_await exec_script_timed(ssh, session_id, "sh -s", std::move(*script), t.prepare_run);
    if (!ran) co_return fail(std::move(ran.error()));
    auto parsed = parse_prepare_output(ran->output);
    if (ran->exit_status == 0u && parsed.prepared) {
        info("[VSCode] prepared session:{} user:{} mem_kb:{}", short_id(session_id), parsed.user.value_or("-"),
             parsed.mem_total_kb.value_or(0));
        co_return parsed;
    }
    const auto exit = vscode::exit_text(ran->exit_status);
    const auto summary = vscode::output_summary(ran->output);
    warn("[VSCode] prepare failed session:{} exit:{} tail:{}", short_id(session_id), exit, summary);
    co_return fail(fmt::format("prepare script failed exit:{} output:{}", exit, summary));
}

rt::Task<Result<std::uint32_t>> stop_remote(std::shared_ptr<SshService> ssh, StopTarget target, VscodeTimings t) {
    if (target.live_session_id) {
        const auto id = *target.live_session_id;
        auto ran =
            co_await exec_script(ssh, id, "sh -s", stop_script(), t.stop_live_run, OutputLimit::keep_tail(kScriptTail));
        if (!ran) co_return fail(std::move(ran.error()));
        ran->output = exec_output_text(ran->output);
        info("[VSCode] stop live session:{} exit:{} killed:{}", short_id(id), vscode::exit_text(ran->exit_status),
             vscode::exit_text(parse_killed_count(ran->output)));
        co_return count_or_fail(*ran);
    }
    if (target.can_dial()) co_return co_await stop_over_dial(ssh, std::move(target), t.stop_dial);
    co_return fail("no live session and no host params");
}

}  // namespace orv::vscode_service
