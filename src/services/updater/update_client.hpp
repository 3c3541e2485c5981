// The update channel's two requests: the check that reads the release manifest, and the package download
// with its signature check. Blocking; the service runs them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "utils/http_client.hpp"

namespace orv::updater {

// What a check found: enough to download and install the update.
struct UpdateObject {
    std::string version;
    std::string current_version;
    std::string url;        // the package
    std::string signature;  // base64 of the package's minisign signature file
    // The check's request headers; the download sends them again (the session cookie only to the update
    // base's own origin).
    http::Headers headers;
};

struct Manifest {
    std::string version;
    std::string url;
    std::string signature;
};

// The longest version text a manifest may name; real versions are a few dozen bytes.
inline constexpr std::size_t kMaxVersionBytes = 256;
// The file in the package cache's folder that a download streams into.
inline constexpr std::string_view kDownloadFile = "update-package.download";
// The largest package a download takes (the program's tree is a fraction of this).
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{256} << 20;

// The manifest's version with the package of `target`: from "platforms"[target], else from the top level.
Result<Manifest> parse_manifest(const json::Value& body, std::string_view target);

enum class CheckAnswer : std::uint8_t { Update, NoUpdate, NoManifest };

struct CheckRequest {
    std::string url;
    http::Headers headers;
    std::string current_version;
    std::string target;
    // Accept a release equal to the running version too.
    bool force = false;
    std::optional<std::chrono::milliseconds> timeout;
};

struct CheckOutcome {
    CheckAnswer answer = CheckAnswer::NoUpdate;
    std::optional<UpdateObject> update;
};

// No manifest: status 204, an empty body or a body that is not JSON. Any other status outside 2xx, a
// transport error or a manifest without the needed fields is an error.
Result<CheckOutcome> check_manifest(const HttpClient& client, const CheckRequest& request);

struct DownloadRequest {
    UpdateObject update;
    // The update base URL: the session cookie goes only to its origin.
    std::string base_url;
    std::string public_key;
    // Bytes received so far and the announced total (none without a usable Content-Length).
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_chunk;
    // The file the body is written to as it arrives (its folder is made when missing); removed once read.
    std::filesystem::path into;
    // A package that declares or sends more is refused.
    std::uint64_t max_bytes = kMaxPackageBytes;
};

// The package bytes after their signature has been checked, or the error text. The body goes to the request's
// file as it arrives, so that a package that would never end holds no memory; it is read back once complete.
Result<std::string> download_package(const HttpClient& client, const DownloadRequest& request);

}  // namespace orv::updater
