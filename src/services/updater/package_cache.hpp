// The on-disk package cache: one downloaded package ("update-package.bin") and its metadata
// ("update-package.json"), so that a restart before the install needs no second download. Blocking: run on
// the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orv::updater {

struct UpdateCacheMeta {
    std::string version;
    std::string sha256;  // 64 lowercase hex digits
    std::uint64_t size = 0;
};

// Compact JSON with the keys in the order version, sha256, size.
std::string cache_meta_json(const UpdateCacheMeta& meta);
// None unless the text is an object with all three keys of the right types.
std::optional<UpdateCacheMeta> parse_cache_meta(std::string_view text);

std::string sha256_hex(std::string_view bytes);

// Checks cached bytes beyond their recorded size and digest (the package's signature): success or the reason.
using PackageCheck = std::function<Status(std::string_view bytes)>;

// The cached package of exactly `version` when its size, digest and `check` all hold; a package that fails
// any of them is discarded with both files. Anything unreadable, or another version, leaves the files alone.
std::optional<std::string> verify_cached_package(const std::filesystem::path& dir, std::string_view version,
                                                 const PackageCheck& check);
// Writes the package, then its metadata, each through a temporary file and a rename.
Status write_cached_package(const std::filesystem::path& dir, std::string_view version, std::string_view bytes);
// Deletes both files; every failure is ignored.
void remove_cached_package(const std::filesystem::path& dir);
// At start: removes the cache when its metadata does not parse or names a version that is not newer than
// the running one.
void clear_stale_cache(const std::filesystem::path& dir, std::string_view running_version);

}  // namespace orv::updater
