#include "shell/data_dir_upkeep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "ids/ids.hpp"

namespace orv::data_dir {
namespace {

namespace fs = std::filesystem;

// Files that earlier versions replaced through "<name>.tmp" and six random characters; the private file
// writer now leaves ".tmp" and six alone.
constexpr std::array<std::string_view, 6> kRenamedFiles = {
    "session.json", "device_id", ".window-state.json", "known-hosts.json", "data.db.vault-meta", "display_label",
};
constexpr std::string_view kTempMark = ".tmp";
constexpr std::size_t kRandomLength = 6;

bool random_tail(std::string_view s) {
    return s.size() == kRandomLength &&
           std::all_of(s.begin(), s.end(), [](char c) { return ids::kAlphabet.find(c) != std::string_view::npos; });
}

// ".tmp" and six random characters, or the same after one of the files above.
bool is_temp_sibling(std::string_view name) {
    auto at = name.rfind(kTempMark);
    if (at == std::string_view::npos || !random_tail(name.substr(at + kTempMark.size()))) return false;
    auto base = name.substr(0, at);
    return base.empty() || std::find(kRenamedFiles.begin(), kRenamedFiles.end(), base) != kRenamedFiles.end();
}

bool is_leftover(const fs::path& dir, std::string_view name) {
    if (is_temp_sibling(name) || name == "display_label.tmp") return true;
    // While the database file is moved aside the export is the only encrypted copy: kept then.
    std::error_code ec;
    if (name == "data.db.encrypted.tmp") return fs::is_regular_file(dir / "data.db", ec);
    return false;
}

// A regular file of this user, untouched for `min_age`.
bool stale_own_file(const fs::path& path, std::chrono::seconds min_age) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return false;
    auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    return age >= min_age;
}

// The data directory, each per-account directory, and their mesh-state folders.
std::vector<fs::path> program_folders(const fs::path& data_dir) {
    std::vector<fs::path> folders{data_dir};
    std::error_code ec;
    for (fs::directory_iterator it(data_dir / "users", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
    }
    const auto accounts = folders.size();
    for (std::size_t i = 0; i < accounts; ++i) folders.push_back(folders[i] / "mesh-state");
    return folders;
}

bool tighten(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::getuid()) return false;
    if ((st.st_mode & 077) == 0) return false;
    return ::chmod(path.c_str(), st.st_mode & 0700) == 0;
}

}  // namespace

std::size_t make_private(const fs::path& dir) {
    std::size_t changed = tighten(dir) ? 1 : 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (tighten(it->path())) ++changed;
    }
    return changed;
}

std::vector<fs::path> remove_leftover_temp_files(const fs::path& data_dir, std::chrono::seconds min_age) {
    std::vector<fs::path> found;
    for (const auto& folder : program_folders(data_dir)) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const auto& path = it->path();
            if (is_leftover(folder, path.filename().string()) && stale_own_file(path, min_age)) found.push_back(path);
        }
    }
    std::vector<fs::path> removed;
    for (auto& path : found) {
        std::error_code ec;
        if (fs::remove(path, ec)) removed.push_back(std::move(path));
    }
    return removed;
}

}  // namespace orv::data_dir
