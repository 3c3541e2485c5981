#include "framework/deep_link.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framework/config.hpp"
#include "paths/paths.hpp"

namespace orv::framework {

namespace {

// Quoting of the Exec key: reserved characters need the argument in double quotes with `"`, `` ` ``, `$`
// and `\` escaped; the entry's own string escaping then doubles every backslash.
std::string exec_argument(const std::string& path) {
    bool plain = !path.empty();
    for (char c : path)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_' || c == '+'))
            plain = false;
    if (plain) return path;
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
        if (c == '\n' || c == '\r') continue;
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string desktop_entry(const std::filesystem::path& exe) {
    std::ostringstream s;
    s << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << kProductName << "\n"
      << "Comment=" << kDescription << "\n"
      << "Exec=" << exec_argument(exe.string()) << " %u\n"
      << "Icon=" << kPackageName << "\n"
      << "Terminal=false\n"
      << "Categories=Network;RemoteAccess;\n"
      << "MimeType=x-scheme-handler/" << kDeepLinkScheme << ";\n";
    return s.str();
}

std::filesystem::path applications_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "applications";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / ".local/share/applications";
    return {};
}

Result<bool> register_scheme_handler(const std::filesystem::path& dir, const std::filesystem::path& exe) {
    if (dir.empty()) return fail("no applications directory");
    auto file = dir / (std::string(kPackageName) + ".desktop");
    auto entry = desktop_entry(exe);
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream old;
        old << in.rdbuf();
        if (in && old.str() == entry) return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("create " + dir.string() + ": " + ec.message());
    if (auto written = write_private_file_atomic(file, entry); !written) return fail(std::move(written.error()));
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                 ec);
    return true;
}

void DeepLinks::open(const std::string& url) {
    std::vector<Listener> ls;
    {
        std::lock_guard lk(m_);
        current_ = url;
        ls = listeners_;
    }
    json::Value payload = json::Value::array({url});
    for (auto& l : ls) l(payload);
}

}  // namespace orv::framework
