// The update channel: a release manifest for the Linux build and its package, both set by the tests through
// the control listener, with switches for a tampered package, a missing manifest and a slow download.
#include <openssl/evp.h>

#include "stand_in.hpp"

namespace devservice {

namespace {

using json = nlohmann::json;

constexpr std::string_view kManifestPrefix = "/api/terminal/checkupdate/";
constexpr std::string_view kPackagePrefix = "/updates/package/";

Response bad(const std::string& why) { return Response::json(json{{"error", why}}.dump(), 400); }

std::optional<std::string> base64_decode(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t pad = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && pad < 2; ++it) ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

}  // namespace

bool StandIn::is_update_path(const std::string& path) {
    return path.starts_with(kManifestPrefix) || path.starts_with(kPackagePrefix);
}

Response StandIn::update_endpoint(const Request& req) {
    auto path = req.path();
    if (req.method != "GET") return Response::json(R"({"status":405,"message":"method not allowed"})", 405);
    if (path.starts_with(kPackagePrefix)) {
        if (updates_.package.empty() || path != std::string(kPackagePrefix) + updates_.version + ".tar.gz")
            return Response::json(R"({"status":404,"message":"no such package"})", 404);
        Response r{200, {{"Content-Type", "application/octet-stream"}}, updates_.package};
        // A tampered package: one byte changed after signing.
        if (updates_.bad_signature) r.body[r.body.size() / 2] = static_cast<char>(r.body[r.body.size() / 2] ^ 0x5A);
        r.trickle_bytes = updates_.chunk_bytes;
        r.trickle_delay_ms = updates_.chunk_delay_ms;
        r.endless = updates_.endless;
        if (updates_.declared_length != 0)
            r.headers.emplace_back("Content-Length", std::to_string(updates_.declared_length));
        return r;
    }
    if (!path.ends_with("/linux-x64/last.yml"))
        return Response::json(R"({"status":404,"message":"no such platform"})", 404);
    if (updates_.manifest == "missing" || updates_.version.empty()) return Response{204, {}, {}};
    if (updates_.manifest == "empty") return Response{200, {{"Content-Type", "application/json"}}, {}};
    auto origin = updates_.package_host.empty() ? web_origin() : "https://" + updates_.package_host;
    json entry = {{"url", origin + std::string(kPackagePrefix) + updates_.version + ".tar.gz"},
                  {"signature", updates_.signature}};
    json manifest = {{"version", updates_.version},
                     {"notes", "Test release " + updates_.version},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms", {{"linux-x86_64", entry}, {"linux-aarch64", entry}}}};
    return Response::json(manifest.dump());
}

// POST /updates {"version", "package" (base64), "signature" (base64 of the minisign file), "manifest": "ok" |
// "missing" | "empty", "bad_signature": bool, "chunk_bytes": n, "chunk_delay_ms": n, "package_host": another
// host the manifest points the package at (served here too), "endless": the package repeated without end,
// "declared_length": n, the Content-Length its answer declares}. Fields left out keep their values; an empty
// body clears the channel.
Response StandIn::set_updates(const json& body) {
    if (body.empty()) {
        updates_ = UpdateChannel{};
        return Response::json("{}");
    }
    for (const char* key : {"version", "package", "signature", "manifest", "package_host"})
        if (body.contains(key) && !body[key].is_string()) return bad(std::string(key) + " must be a text");
    if (body.contains("package")) {
        auto bytes = base64_decode(body["package"].get<std::string>());
        if (!bytes) return bad("package must be base64");
        updates_.package = std::move(*bytes);
    }
    if (body.contains("version")) updates_.version = body["version"];
    if (body.contains("signature")) updates_.signature = body["signature"];
    if (body.contains("package_host")) updates_.package_host = body["package_host"];
    if (body.contains("manifest")) {
        auto m = body["manifest"].get<std::string>();
        if (m != "ok" && m != "missing" && m != "empty") return bad("manifest must be ok, missing or empty");
        updates_.manifest = m;
    }
    if (body.contains("bad_signature")) updates_.bad_signature = body.value("bad_signature", false);
    if (body.contains("chunk_bytes")) updates_.chunk_bytes = body.value("chunk_bytes", std::size_t{0});
    if (body.contains("chunk_delay_ms")) updates_.chunk_delay_ms = body.value("chunk_delay_ms", 0);
    if (body.contains("endless")) updates_.endless = body.value("endless", false);
    if (body.contains("declared_length")) updates_.declared_length = body.value("declared_length", std::uint64_t{0});
    return Response::json("{}");
}

}  // namespace devservice
