/*
 * Keeps one downloaded package in a folder next to a small JSON record of its version, digest and
 * size, and gives the bytes back only when they agree with that record and pass the caller's
 * check. Writing stores the package first and the record second; reading starts from the record,
 * so a package without one counts as no cache. The functions share no state except these two
 * files.
 */
#include "services/updater/package_cache.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/json.hpp"
#include "filelog/log.hpp"
#include "paths/paths.hpp"
#include "services/updater/update_version.hpp"

namespace orv::updater {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::updater";
constexpr const char* kPackage = "update-package.bin";
constexpr const char* kMeta = "update-package.json";

// An empty file gives an empty string rather than nothing: inserting no characters sets a failure
// flag only on out, which is not looked at.
std::optional<std::string> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

}  // namespace

std::string cache_meta_json(const UpdateCacheMeta& meta) {
    json::Ordered o;
    o["version"] = meta.version;
    o["sha256"] = meta.sha256;
    o["size"] = meta.size;
    return json::compact(o);
}

std::optional<UpdateCacheMeta> parse_cache_meta(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v || !v->is_object()) return std::nullopt;
    auto version = v->find("version");
    auto sha = v->find("sha256");
    auto size = v->find("size");
    // The size must be an unsigned integer, so -1, 1.5 or "12" is refused. Other keys in the
    // object are ignored.
    if (version == v->end() || !version->is_string() || sha == v->end() || !sha->is_string() || size == v->end() ||
        !size->is_number_unsigned())
        return std::nullopt;
    return UpdateCacheMeta{version->get<std::string>(), sha->get<std::string>(), size->get<std::uint64_t>()};
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, high half first: 0xA7 becomes "a7". SHA-256 fills 32 bytes,
    // hence 64 digits.
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

// The version is compared before the package is read, so a record for another version costs only
// one small read. An empty check is skipped, which leaves size and digest as the only tests.
std::optional<std::string> verify_cached_package(const std::filesystem::path& dir, std::string_view version,
                                                 const PackageCheck& check) {
    auto meta_text = read_file(dir / kMeta);
    if (!meta_text) return std::nullopt;
    auto meta = parse_cache_meta(*meta_text);
    if (!meta || meta->version != version) return std::nullopt;
    auto bytes = read_file(dir / kPackage);
    if (!bytes) return std::nullopt;
    // The digest is worked out only when the sizes agree. The comparison is exact text, so the
    // recorded digest has to be in lowercase.
    if (bytes->size() != meta->size || sha256_hex(*bytes) != meta->sha256) {
        log::at(log::Level::Warn, kTarget,
                "[Updater] cached package failed integrity check version:{} expected_size:{} actual_size:{} — "
                "discarding",
                meta->version, meta->size, bytes->size());
        remove_cached_package(dir);
        return std::nullopt;
    }
    // The metadata sits beside the package in a folder the user can write: only the signature vouches for it.
    if (check) {
        if (auto ok = check(*bytes); !ok) {
            log::at(log::Level::Warn, kTarget,
                    "[Updater] cached package failed signature check version:{} error:{} — discarding", meta->version,
                    ok.error());
            remove_cached_package(dir);
            return std::nullopt;
        }
    }
    return bytes;
}

Status write_cached_package(const std::filesystem::path& dir, std::string_view version, std::string_view bytes) {
    ensure_private_dir(dir);
    std::error_code ec;
    // This test is what reports a folder that could not be made.
    if (!std::filesystem::is_directory(dir, ec)) return fail("could not create " + dir.string());
    // The package goes first. If the process stops before the metadata is written, the old record
    // no longer fits the new bytes and the integrity check discards them, or there is no record
    // and the cache reads as empty.
    if (auto ok = write_private_file_atomic(dir / kPackage, bytes); !ok) return ok;
    UpdateCacheMeta meta{std::string(version), sha256_hex(bytes), bytes.size()};
    return write_private_file_atomic(dir / kMeta, cache_meta_json(meta));
}

void remove_cached_package(const std::filesystem::path& dir) {
    std::error_code ec;
    // The second removal runs even if the first one fails, and a missing file is not an error.
    std::filesystem::remove(dir / kPackage, ec);
    std::filesystem::remove(dir / kMeta, ec);
}

void clear_stale_cache(const std::filesystem::path& dir, std::string_view running_version) {
    auto text = read_file(dir / kMeta);
    // Without readable metadata nothing is removed; a lone package stays until a later write
    // replaces it.
    if (!text) return;
    auto meta = parse_cache_meta(*text);
    if (!meta) {
        remove_cached_package(dir);
        return;
    }
    // A cached version equal to the running one counts as stale, because there is nothing left to
    // install from it.
    if (cached_version_is_newer(meta->version, running_version)) return;
    log::at(log::Level::Info, kTarget, "[Updater] clearing stale update cache cached_version:{} current_version:{}",
            meta->version, running_version);
    remove_cached_package(dir);
}

}  // namespace orv::updater
