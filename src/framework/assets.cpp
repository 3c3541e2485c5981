#include "framework/assets.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>

namespace orv::framework {

std::optional<std::string> AssetTable::get(std::string_view key) const {
    for (const auto& a : assets_) {
        if (key != a.key) continue;
        auto raw = gzip_decompress({a.data, a.size});
        if (!raw) return std::nullopt;
        return std::move(*raw);
    }
    return std::nullopt;
}

std::vector<std::string> AssetTable::keys() const {
    std::vector<std::string> out;
    for (const auto& a : assets_) out.emplace_back(a.key);
    return out;
}

std::string_view mime_type_for(std::string_view key) {
    struct Kind {
        std::string_view ext, mime;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},  {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
        {".woff", "font/woff"}, {".ttf", "font/ttf"},          {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    };
    for (const auto& k : kinds)
        if (key.ends_with(k.ext)) return k.mime;
    return "application/octet-stream";
}

std::string asset_key_for_path(std::string_view path) {
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.empty() || path == "/") return "/index.html";
    if (!path.starts_with('/')) return "/" + std::string(path);
    return std::string(path);
}

Result<std::string> gzip_compress(std::string_view raw) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail("gzip: deflateInit2 failed");
    std::string out(deflateBound(&zs, raw.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return fail("gzip: deflate failed");
    return out;
}

Result<std::string> gzip_decompress(std::span<const unsigned char> gz) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return fail("gzip: inflateInit2 failed");
    zs.next_in = const_cast<Bytef*>(gz.data());
    zs.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buf[64 * 1024];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            return fail("gzip: corrupt stream");
        }
        out.append(buf, sizeof buf - zs.avail_out);
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            return fail("gzip: truncated stream");
        }
    }
    inflateEnd(&zs);
    return out;
}

std::string script_hash(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

}  // namespace orv::framework
