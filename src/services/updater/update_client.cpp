/*
 * Asks the update service for a release manifest and, in a separate call, downloads the package it
 * names. The check turns the reply into a newer version with its URL and signature, or into one of
 * two "nothing to do" answers. The caller passes that result on to the download, which streams the
 * body into a temporary file, reads it back and returns it only if the minisign signature holds.
 * The temporary file belongs to a local object, so every way out of the download cleans it up.
 */
#include "services/updater/update_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <iterator>

#include "core/fd_io.hpp"
#include "filelog/log.hpp"
#include "fmt/format.h"
#include "services/updater/minisign.hpp"
#include "services/updater/update_version.hpp"
#include "utils/web_service_request.hpp"

namespace orv::updater {

namespace {

std::optional<std::string> text_member(const json::Value& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The whole value must be a number that fits: "12a", "12 " or an overflowing one gives none. It
// serves only as the announced total for progress, not as a limit.
std::optional<std::uint64_t> content_length(const http::Headers& head) {
    auto v = http::header(head, "Content-Length");
    if (!v || v->empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
    return n;
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

Result<Manifest> parse_manifest(const json::Value& body, std::string_view target) {
    if (!body.is_object()) return fail(std::string("the update manifest is not a JSON object"));
    Manifest m;
    auto version = text_member(body, "version");
    if (!version) return fail(std::string("the update manifest names no version"));
    if (version->size() > kMaxVersionBytes)
        return fail(fmt::format("the update manifest's version is longer than {} bytes", kMaxVersionBytes));
    m.version = *version;
    // The fields are read from the top level unless "platforms" is an object. Once it is, a target
    // missing from it is an error and the top level is not tried, so a package for another
    // platform is not taken by mistake.
    const json::Value* entry = &body;
    if (auto p = body.find("platforms"); p != body.end() && p->is_object()) {
        auto t = p->find(std::string(target));
        if (t == p->end() || !t->is_object())
            return fail(fmt::format("the update manifest has no package for {}", target));
        entry = &*t;
    }
    auto url = text_member(*entry, "url");
    auto signature = text_member(*entry, "signature");
    // An entry without a signature is refused here, before anything is downloaded.
    if (!url || !signature) return fail(fmt::format("the update manifest has no package for {}", target));
    m.url = *url;
    m.signature = *signature;
    return m;
}

Result<CheckOutcome> check_manifest(const HttpClient& client, const CheckRequest& request) {
    http::Request req;
    req.url = request.url;
    req.headers = request.headers;
    req.timeout = request.timeout;
    if (!http::header(req.headers, "Accept")) req.headers.emplace_back("Accept", "application/json");
    auto reply = client.send_blocking(req);
    if (!reply) return fail(std::move(reply.error()));
    // A reply can arrive with a broken body; testing this first keeps a cut-off manifest from
    // being parsed.
    if (reply->body_error) return fail(*reply->body_error);
    // 204 lies within the 2xx range, so it has to be handled before the general status test.
    if (reply->status == 204) return CheckOutcome{CheckAnswer::NoManifest, std::nullopt};
    if (!success(reply->status))
        return fail(fmt::format("Update check failed with status: {}", qj_http_client::status_text(reply->status)));
    auto body = json::parse_strict(reply->body);
    // Text that is not JSON means no manifest, while valid JSON without the needed fields is an
    // error from parse_manifest.
    if (!body) return CheckOutcome{CheckAnswer::NoManifest, std::nullopt};
    auto manifest = parse_manifest(*body, request.target);
    if (!manifest) return fail(std::move(manifest.error()));
    auto order = compare_semver(manifest->version, request.current_version);
    if (!order)
        return fail(fmt::format("the update manifest's version {} is not a semantic version", manifest->version));
    // With 1.4.0 running, a manifest naming 1.4.0 compares as 0 and is an update only when forced;
    // 1.3.9 compares below 0 and is refused even then.
    bool newer = request.force ? *order >= 0 : *order > 0;
    if (!newer) return CheckOutcome{CheckAnswer::NoUpdate, std::nullopt};
    // The check's headers travel along unchanged, cookie included; download_package decides
    // whether the cookie may be sent.
    UpdateObject u{manifest->version, request.current_version, manifest->url, manifest->signature, request.headers};
    return CheckOutcome{CheckAnswer::Update, std::move(u)};
}

namespace {

// The download's file: private, made afresh, removed when the download ends whatever the outcome.
class PartFile {
public:
    explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~PartFile() {
        close();
        std::error_code ec;
        // fd_made_ stays true after the close, when fd_ is already -1. If open failed, the file at
        // this path is not this object's and is left alone.
        if (fd_made_) std::filesystem::remove(path_, ec);
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    Status open() {
        std::error_code ec;
        std::filesystem::create_directories(path_.parent_path(), ec);
        // O_EXCL fails on an existing name, so a file left by an earlier download must be removed
        // first. Together with O_NOFOLLOW it also means that a link put at this path is not
        // written through.
        std::filesystem::remove(path_, ec);
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0)
            return fail(fmt::format("could not store the download at {}: {}", path_.string(), last_os_error()));
        fd_made_ = true;
        return {};
    }
    void write(std::string_view piece) {
        // The first error sticks and later pieces are dropped, since writing on after a gap would
        // leave a file with missing bytes.
        if (!error_.empty()) return;
        if (auto ok = write_all(fd_, piece); !ok) error_ = ok.error();
    }
    // The whole file once the body has ended, or the first write error.
    Result<std::string> contents() {
        close();
        if (!error_.empty()) return fail(fmt::format("could not store the download: {}", error_));
        auto bytes = read_whole_file(path_);
        if (!bytes) return fail(fmt::format("could not read the download back: {}", os_error_text(bytes.error())));
        return std::move(*bytes);
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Resetting the number makes a second close harmless: contents closes the file and the
        // destructor calls close again, when the system may have given the old number to another
        // file.
        fd_ = -1;
    }

    std::filesystem::path path_;
    int fd_ = -1;
    bool fd_made_ = false;
    std::string error_;
};

}  // namespace

Result<std::string> download_package(const HttpClient& client, const DownloadRequest& request) {
    // Declared before the request because the body callback refers to it; its destructor removes
    // the file on every return below.
    PartFile part(request.into);
    if (auto ok = part.open(); !ok) return fail(std::move(ok.error()));
    http::Request req;
    req.url = request.update.url;
    req.headers = request.update.headers;
    // The package may live elsewhere (a file host): the session goes only to the update service itself.
    if (http::origin_of(req.url).empty() || http::origin_of(req.url) != http::origin_of(request.base_url))
        http::remove_header(req.headers, "Cookie");
    if (!http::header(req.headers, "Accept")) req.headers.emplace_back("Accept", "application/octet-stream");
    req.identity_encoding = true;
    req.max_body = static_cast<std::size_t>(request.max_bytes);
    req.keep_body = false;
    std::uint64_t received = 0;
    req.on_body_piece = [&](std::uint16_t status, const http::Headers& head, std::string_view piece) {
        // The body of an error reply is skipped, so an error page never ends up in the package
        // file or in the progress count.
        if (!success(status)) return;
        part.write(piece);
        received += piece.size();
        if (request.on_chunk) request.on_chunk(received, content_length(head));
    };
    auto reply = client.send_blocking(req);
    if (!reply) return fail(std::move(reply.error()));
    // The status is tested before the body error, so a refused request is reported by its status
    // even if its body broke off too.
    if (!success(reply->status))
        return fail(
            fmt::format("`Download request failed with status: {}`", qj_http_client::status_text(reply->status)));
    if (reply->body_error == "body too large")
        return fail(fmt::format("The update package is larger than {} bytes", request.max_bytes));
    if (reply->body_error) return fail(*reply->body_error);
    log::at(log::Level::Info, "orvantix_terminal::services::updater", "[Updater] download stream finished");
    // Write errors from the callback come to light here, because the callback itself returns
    // nothing.
    auto bytes = part.contents();
    if (!bytes) return fail(std::move(bytes.error()));
    // The check runs on the bytes read back from disk, the same ones that are returned, so a
    // change to the file in the meantime is caught too.
    if (auto ok = minisign_verify(request.public_key, request.update.signature, *bytes); !ok)
        return fail(std::move(ok.error()));
    return bytes;
}

}  // namespace orv::updater
