#include "services/updater/update_client.hpp"

#include <charconv>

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
    m.version = *version;
    const json::Value* entry = &body;
    if (auto p = body.find("platforms"); p != body.end() && p->is_object()) {
        auto t = p->find(std::string(target));
        if (t == p->end() || !t->is_object())
            return fail(fmt::format("the update manifest has no package for {}", target));
        entry = &*t;
    }
    auto url = text_member(*entry, "url");
    auto signature = text_member(*entry, "signature");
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
    if (reply->body_error) return fail(*reply->body_error);
    if (reply->status == 204) return CheckOutcome{CheckAnswer::NoManifest, std::nullopt};
    if (!success(reply->status))
        return fail(fmt::format("Update check failed with status: {}", qj_http_client::status_text(reply->status)));
    auto body = json::parse_strict(reply->body);
    if (!body) return CheckOutcome{CheckAnswer::NoManifest, std::nullopt};
    auto manifest = parse_manifest(*body, request.target);
    if (!manifest) return fail(std::move(manifest.error()));
    auto order = compare_semver(manifest->version, request.current_version);
    if (!order)
        return fail(fmt::format("the update manifest's version {} is not a semantic version", manifest->version));
    bool newer = request.force ? *order >= 0 : *order > 0;
    if (!newer) return CheckOutcome{CheckAnswer::NoUpdate, std::nullopt};
    UpdateObject u{manifest->version, request.current_version, manifest->url, manifest->signature, request.headers};
    return CheckOutcome{CheckAnswer::Update, std::move(u)};
}

Result<std::string> download_package(const HttpClient& client, const DownloadRequest& request) {
    http::Request req;
    req.url = request.update.url;
    req.headers = request.update.headers;
    // The package may live elsewhere (a file host): the session goes only to the update service itself.
    if (http::origin_of(req.url).empty() || http::origin_of(req.url) != http::origin_of(request.base_url))
        http::remove_header(req.headers, "Cookie");
    if (!http::header(req.headers, "Accept")) req.headers.emplace_back("Accept", "application/octet-stream");
    req.identity_encoding = true;
    std::uint64_t received = 0;
    req.on_body_piece = [&](std::uint16_t status, const http::Headers& head, std::string_view piece) {
        if (!success(status)) return;
        received += piece.size();
        if (request.on_chunk) request.on_chunk(received, content_length(head));
    };
    auto reply = client.send_blocking(req);
    if (!reply) return fail(std::move(reply.error()));
    if (!success(reply->status))
        return fail(
            fmt::format("`Download request failed with status: {}`", qj_http_client::status_text(reply->status)));
    if (reply->body_error) return fail(*reply->body_error);
    log::at(log::Level::Info, "orvantix_terminal::services::updater", "[Updater] download stream finished");
    if (auto ok = minisign_verify(request.public_key, request.update.signature, reply->body); !ok)
        return fail(std::move(ok.error()));
    return std::move(reply->body);
}

}  // namespace orv::updater
