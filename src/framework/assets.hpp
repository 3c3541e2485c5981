// The front end compiled into the program: gzip-compressed files looked up by path key ("/index.html").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orv::framework {

struct EmbeddedAsset {
    const char* key;
    const unsigned char* data;  // gzip stream
    std::size_t size;
};

class AssetTable {
public:
    AssetTable(std::span<const EmbeddedAsset> assets, std::vector<std::string> script_hashes)
        : assets_(assets), script_hashes_(std::move(script_hashes)) {}

    // The embedded front end of this program.
    static const AssetTable& builtin();

    // The decompressed bytes (anew on every call), or nothing for a key not in the table (exact match).
    std::optional<std::string> get(std::string_view key) const;
    std::vector<std::string> keys() const;
    // "'sha256-<base64>'" of each script asset, added to the policy of every page.
    const std::vector<std::string>& script_hashes() const { return script_hashes_; }

private:
    std::span<const EmbeddedAsset> assets_;
    std::vector<std::string> script_hashes_;
};

// The content type served for a key, by its extension.
std::string_view mime_type_for(std::string_view key);

// The asset key for a request path: "" and "/" are the entry page; a query or fragment is dropped.
std::string asset_key_for_path(std::string_view path);

Result<std::string> gzip_compress(std::string_view raw);
Result<std::string> gzip_decompress(std::span<const unsigned char> gz);

// "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string script_hash(std::string_view bytes);

}  // namespace orv::framework
