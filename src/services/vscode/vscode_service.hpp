// The VS Code feature's operations behind its front-end commands: detect the local VS Code, prepare the
// host over a live SSH session, probe the tunnel through the local port forward, and stop the host's VS Code
// server processes. Nothing is kept in memory between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/ssh/ssh_service.hpp"
#include "services/vscode/remote_scripts.hpp"
#include "services/vscode/vscode_timings.hpp"

namespace orv::vscode_service {

struct VscodeLocalInfo {
    bool installed = false;
    std::optional<std::string> cli_path;
    std::optional<std::string> version;

    // The keys in the order the front end reads them.
    json::Ordered to_json() const;
};

// Blocking: finds the launcher and asks its version.
VscodeLocalInfo detect_local(const VscodeTimings& t = {});

// Blocking: one connection to 127.0.0.1:`port`, one read; the SSH banner line or the error text.
Result<std::string> probe_tunnel(std::uint16_t port, const VscodeTimings& t = {});

rt::Task<Result<VscodeRemoteInfo>> prepare_remote(std::shared_ptr<SshService> ssh, std::filesystem::path data_dir,
                                                  std::string session_id, VscodeTimings t = {});

// Where the stop runs: a live session, or a connection of its own to the host.
struct StopTarget : HostDialParams {
    std::optional<std::string> live_session_id;
};

rt::Task<Result<std::uint32_t>> stop_remote(std::shared_ptr<SshService> ssh, StopTarget target, VscodeTimings t = {});

struct LaunchRequest {
    std::string record_id;
    std::string host_key_id;
    std::uint16_t local_port = 0;
    std::string username;
    std::string remote_path;
    std::optional<std::string> remote_platform;
};

struct VscodeLaunchResult {
    std::string alias;
    std::string uri;
    bool extension_ok = false;

    // The keys in the order the front end reads them.
    json::Ordered to_json() const;
};

// Blocking: writes the SSH alias and the settings entry, makes sure of the Remote-SSH extension and opens
// the folder in VS Code.
Result<VscodeLaunchResult> launch_remote(const std::filesystem::path& data_dir, const LaunchRequest& r,
                                         const VscodeTimings& t = {});

// Whether the Remote-SSH extension is installed (installing it when the list lacks it).
Result<bool> ensure_remote_ssh_extension(const std::filesystem::path& cli, const VscodeTimings& t = {});

// "vscode-remote://ssh-remote+<alias>" and the path, each of its pieces percent-encoded.
std::string folder_uri(std::string_view alias, std::string_view remote_path);

// The first line of a text (to the first line feed, without it and one carriage return before it; the whole
// text without a line feed; none for an empty text).
std::optional<std::string_view> first_line(std::string_view text);

}  // namespace orv::vscode_service
