#include "paths/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/fd_io.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "filelog/log.hpp"
#include "ids/ids.hpp"

namespace orv {
namespace fs = std::filesystem;

fs::path app_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && xdg[0] == '/') return fs::path(xdg) / "orvantix-terminal";
    return default_app_data_dir();
}

fs::path default_app_data_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".local" / "share" / "orvantix-terminal";
    // No HOME (a bare environment): the account's home from the password database, never the working folder.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return fs::path(pw->pw_dir) / ".local" / "share" / "orvantix-terminal";
    return fs::temp_directory_path() / ("orvantix-terminal-" + std::to_string(::getuid()));
}

void ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    if (errno == EEXIST) ::chmod(dir.c_str(), 0700);
}

void ensure_private_file(const fs::path& path) {
    // Read-only: a file of ours that its owner may not write is still made private.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
}

namespace {

// A new private file ".tmp" + six random characters in `dir`; a taken name is replaced by another.
Result<std::pair<int, fs::path>> create_temp_sibling(const fs::path& dir) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto tmp = dir / (".tmp" + ids::random_base36(6));
        int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return std::pair{fd, std::move(tmp)};
        if (errno != EEXIST) return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
}

}  // namespace

// The file is already correct if this fails, so it is not an error.
void sync_directory(const fs::path& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    ::fsync(dfd);
    ::close(dfd);
}

Status write_private_file_atomic(const fs::path& path, std::string_view bytes) {
    return write_file_atomic(path, bytes, 0600);
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    const auto dir = path.parent_path();
    if (dir.empty() || !path.has_filename()) return fail("Invalid private file path");
    auto created = create_temp_sibling(dir);
    if (!created) return fail(std::move(created.error()));
    auto [fd, tmp] = std::move(*created);
    auto written = write_all(fd, bytes);
    if (written && mode != 0600 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) written = fail(os_error_text(errno));
    if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
    if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    sync_directory(dir);
    return {};
}

void Paths::set_user(std::string account_id, std::string key) {
    {
        std::unique_lock l(m_);
        user_.emplace(std::move(account_id), std::move(key));
    }
    auto dir = user_data_dir();
    // The users folder itself is made private too, not left to the umask as a missing parent.
    ensure_private_dir(data_dir_ / "users");
    ensure_private_dir(dir);
    log::at(log::Level::Info, "orvantix_terminal::paths", "[Paths] set_user user_dir:{}", dir.string());
}

void Paths::clear_user() {
    std::unique_lock l(m_);
    user_.reset();
}

std::optional<std::string> Paths::current_account_id() const {
    std::shared_lock l(m_);
    if (!user_) return std::nullopt;
    return user_->first;
}

fs::path Paths::user_data_dir() const {
    std::shared_lock l(m_);
    if (!user_) return data_dir_;
    return data_dir_ / "users" / paths::user_dir_name(user_->second);
}

namespace paths {

std::string user_dir_name(const std::string& key) {
    if (key == ".") return "%2E";
    if (key == "..") return "%2E%2E";
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '%')
            out += "%25";
        else if (c == '/')
            out += "%2F";
        else if (c == '\0')
            out += "%00";
        else
            out.push_back(c);
    }
    return out;
}

std::string device_id(const Paths& p) {
    auto file = p.data_dir() / "device_id";
    {
        std::ifstream in(file);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            auto content = ss.str();
            auto id = text::trim(content);
            if (!id.empty()) return std::string(id);
        }
    }
    auto id = boost::uuids::to_string(boost::uuids::random_generator()());
    if (auto written = write_private_file_atomic(file, id); !written)
        log::warn("[Paths] device_id write failed path:{} err:{} — using ephemeral id", file.string(), written.error());
    return id;
}

}  // namespace paths
}  // namespace orv
