// This machine's files for the front end's local browser, editor and upload preparation: "~" expansion,
// listing, reading and writing text, deleting, non-replacing renames, staging copies, and the private
// temporary directory that staging copies and clipboard images go to.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv::fs {

// $HOME, else $USERPROFILE (set and valid UTF-8; an empty value counts), else "Cannot determine home
// directory".
Result<std::string> home_dir();
// "" stays "", "~" is the home directory, "~/x" has its "~" replaced; every other path is unchanged.
Result<std::string> expand_full(std::string_view path);
// Only a path of two or more characters beginning with "~/" is expanded ("~" alone is a file name).
Result<std::string> expand_prefix_only(std::string_view path);

struct FsEntry {
    std::string name;
    bool is_directory = false;
    bool is_file = false;
    std::uint64_t size = 0;
    std::optional<std::int64_t> modify_time;  // whole seconds since 1970, none before 1970
    bool operator==(const FsEntry&) const = default;
};
json::Value to_json(const FsEntry& e);

// The entries of an open directory listing, unsorted, without names beginning with "."; an entry that
// cannot be read is skipped.
Result<std::vector<FsEntry>> read_dir_entries(const std::string& dir);
// Directories first; then by the Unicode-lower-cased names, byte-wise; stable.
void sort_entries(std::vector<FsEntry>& entries);

Result<std::string> read_text_file(const std::string& path);
Status write_text_file(const std::string& path, std::string_view content);
Status delete_path(const std::string& path);
// Never replaces an existing destination (checked first, and refused again by the kernel at the rename).
Status rename_no_replace(const std::string& old_path, const std::string& new_path);

// The user's private temporary directory (0700, owned by the user, not a link): $XDG_RUNTIME_DIR/
// orvantix-terminal, else $TMPDIR (or /tmp)/orvantix-terminal-<uid>. Created when missing.
Result<std::filesystem::path> private_temp_dir();
// 8 lowercase hex digits of the nanoseconds since 1970 modulo 2^32 (0 before 1970).
std::string staging_tag(std::int64_t unix_nanos);
std::int64_t now_unix_nanos();
// Copies `src` to `<temp_dir>/ot-<tag>/<last component of src>` and returns that path.
Result<std::string> stage_file(const std::string& src, const std::filesystem::path& temp_dir, const std::string& tag);

// Local drive roots; Linux has one: "/".
std::vector<std::string> drive_roots();

// Runs `f` (returning Result<T>) on the blocking pool. A job that ends by an exception gives
// `join_format` with the exception's text in place of "{}".
template <typename F>
auto blocking(F f, std::string join_format) -> rt::Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto guarded = [f = std::move(f)]() mutable -> std::pair<std::optional<R>, std::string> {
        try {
            return {std::optional<R>(f()), {}};
        } catch (const std::exception& e) {
            return {std::nullopt, e.what()};
        } catch (...) {
            return {std::nullopt, "task panicked"};
        }
    };
    auto r = co_await rt::spawn_blocking(std::move(guarded));
    if (r.first) co_return std::move(*r.first);
    auto at = join_format.find("{}");
    if (at != std::string::npos) join_format.replace(at, 2, r.second);
    co_return fail(std::move(join_format));
}

}  // namespace orv::fs
