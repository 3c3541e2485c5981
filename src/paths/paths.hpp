// The data directory of this installation, the signed-in account's directory inside it, and the device id.
#pragma once

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace orv {

// `$XDG_DATA_HOME/orvantix-terminal`, else `~/.local/share/orvantix-terminal`, else the relative
// "orvantix-terminal". Checks and creates nothing.
std::filesystem::path app_data_dir();
// The data directory without `$XDG_DATA_HOME`: `~/.local/share/orvantix-terminal` (the account's home from the
// password database when HOME is unset).
std::filesystem::path default_app_data_dir();

// Creates the data directory (and missing parents) private to the user. Failures are left to later file
// operations, which report their own errors.
void ensure_private_dir(const std::filesystem::path& dir);

// Replaces `path` whole with `bytes`: a fresh ".tmp" file with six random characters beside it (mode 0600,
// never an existing file), written and flushed, renamed over the target, then the directory flushed so the
// rename survives a crash. On failure the temporary file is removed and the target keeps its old content.
// A path without a parent folder is "Invalid private file path"; the folder is never created.
Status write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// Flushes a folder so that a rename inside it survives a crash; best effort.
void sync_directory(const std::filesystem::path& dir);
// The same with `mode` for the new file instead of 0600.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Creates `path` empty and private (0600) when it is missing; an existing file of ours loses every group and
// other permission bit. Made before SQLite opens a file, since SQLite gives the file's -wal, -shm and
// journal the file's own mode.
void ensure_private_file(const std::filesystem::path& path);

class Paths {
public:
    explicit Paths(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

    const std::filesystem::path& data_dir() const { return data_dir_; }

    // Stores the account id and its directory key, then creates `<data dir>/users/<key>`.
    void set_user(std::string account_id, std::string key);
    // Forgets the account; every per-user path falls back to the data directory.
    void clear_user();
    std::optional<std::string> current_account_id() const;
    // The per-account directory when an account is set, else the data directory itself.
    std::filesystem::path user_data_dir() const;

private:
    std::filesystem::path data_dir_;
    mutable std::shared_mutex m_;
    std::optional<std::pair<std::string, std::string>> user_;
};

namespace paths {
inline std::filesystem::path user_data_dir(const Paths& p) { return p.user_data_dir(); }
// This installation's id from `<data dir>/device_id`, made (UUID v4) when missing or blank.
std::string device_id(const Paths& p);
// The folder name a directory key maps to: the key itself, with the characters that could leave the users
// folder ('/', a lone "." or "..", NUL) and '%' percent-encoded.
std::string user_dir_name(const std::string& key);
}  // namespace paths

}  // namespace orv
