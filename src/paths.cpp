#include "paths.hpp"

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

#include "core/result.hpp"
#include "core/text.hpp"
#include "filelog/log.hpp"
#include "ids/ids.hpp"

namespace orv {
namespace fs = std::filesystem;

fs::path app_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && xdg[0] == '/') return fs::path(xdg) / "orvantix-terminal";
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

bool write_private_file(const fs::path& path, const std::string& content, std::string* error) {
    auto tmp = path;
    tmp += ".tmp" + ids::random_base36(6);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    auto failed = [&](int err) {
        if (error) *error = os_error_text(err);
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    };
    if (fd < 0) return failed(errno);
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return failed(errno);
    ::close(fd);
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno);
    return true;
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
    std::string err;
    if (!write_private_file(file, id, &err))
        log::warn("[Paths] device_id write failed path:{} err:{} — using ephemeral id", file.string(), err);
    return id;
}

}  // namespace paths
}  // namespace orv
