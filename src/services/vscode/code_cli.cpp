#include "services/vscode/code_cli.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "paths/paths.hpp"
#include "services/terminal/pty_service.hpp"

namespace orv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::vscode";
constexpr std::array<std::string_view, 3> kInstallPlaces = {"/usr/bin/code", "/usr/share/code/bin/code",
                                                            "/snap/bin/code"};
constexpr std::string_view kKeygenFallback = "/usr/bin/ssh-keygen";

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string args_list(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + text::debug_quoted(args[i]);
    return out + "]";
}

Result<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return fail(fmt::format("read {} failed: {}", p.string(), os_error_text(errno)));
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return fail(fmt::format("read {} failed: {}", p.string(), os_error_text(errno)));
    return s.str();
}

Result<std::string> read_public_key(const fs::path& pub) {
    auto text = read_text(pub);
    if (!text) return text;
    return vscode_service::check_public_key(text::trim(*text));
}

std::mutex& keypair_lock() {
    static std::mutex m;
    return m;
}

Result<std::string> generate_keypair(const fs::path& dir, const fs::path& key, const fs::path& pub,
                                     std::chrono::milliseconds limit) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("create {} failed: {}", dir.string(), os_error_text(ec.value())));
    ensure_private_dir(dir);
    fs::remove(key, ec);
    fs::remove(pub, ec);
    auto keygen = vscode_service::find_ssh_keygen();
    if (!keygen) return fail("ssh-keygen not found \u2014 an OpenSSH client is required for VS Code Remote-SSH");
    auto ran = platform::run_with_limit(
        *keygen, {"-q", "-t", "ed25519", "-N", "", "-C", std::string(vscode_service::kKeyComment), "-f", key.string()},
        limit);
    if (!ran) return fail(fmt::format("spawn ssh-keygen failed: {}", ran.error()));
    const auto* done = std::get_if<platform::ChildFinished>(&*ran);
    if (!done) return fail("ssh-keygen timed out");
    if (done->exit_code != 0)
        return fail(
            fmt::format("ssh-keygen exit:{} stderr:{}", done->exit_code, text::trim(utf8::decode_lossy(done->err))));
    auto text = read_text(pub);
    if (!text) return text;
    log::at(log::Level::Info, kTarget, "[VSCode] keypair generated dir:{}", dir.string());
    return vscode_service::check_public_key(text::trim(*text));
}

}  // namespace

namespace vscode {

std::optional<fs::path> find_code_cli() {
    if (auto hit = pty_service::find_in_path("code")) return hit;
    for (auto place : kInstallPlaces)
        if (is_regular(fs::path(place))) return fs::path(place);
    return std::nullopt;
}

}  // namespace vscode

namespace vscode_service {

Result<platform::ChildOutcome> wait_code_cli(const fs::path& cli, const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) {
    auto ran = platform::run_with_limit(cli, args, limit);
    if (!ran) return fail(fmt::format("spawn {} failed: {}", cli.string(), ran.error()));
    if (std::holds_alternative<platform::ChildStillRunning>(*ran))
        log::at(log::Level::Warn, kTarget, "[VSCode] code CLI still running after {}s args:{}",
                std::chrono::duration_cast<std::chrono::seconds>(limit).count(), args_list(args));
    return ran;
}

Result<std::string> ensure_local_keypair(const fs::path& data_dir, std::chrono::milliseconds keygen_limit) {
    std::lock_guard l(keypair_lock());
    const auto dir = data_dir / kKeyDirName;
    const auto key = dir / "id_ed25519";
    const auto pub = dir / "id_ed25519.pub";
    if (is_regular(key) && is_regular(pub)) return read_public_key(pub);
    return generate_keypair(dir, key, pub, keygen_limit);
}

std::optional<fs::path> find_ssh_keygen() {
    if (auto hit = pty_service::find_in_path("ssh-keygen")) return hit;
    if (is_regular(fs::path(kKeygenFallback))) return fs::path(kKeygenFallback);
    return std::nullopt;
}

Result<std::string> check_public_key(std::string_view key) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view(" +-./:=@_").find(c) != std::string_view::npos;
    };
    bool ok = !key.empty() && key.size() <= 1024;
    for (char c : key) ok = ok && allowed(c);
    if (!ok) return fail("generated public key has unexpected characters");
    return std::string(key);
}

}  // namespace vscode_service
}  // namespace orv
