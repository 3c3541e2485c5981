// Deep links of the scheme `orvantixterminal`: registration with the desktop (a .desktop entry that names
// the scheme), the current link, and the open-URL event.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orv::framework {

// The desktop entry that starts `exe` with the link as its argument.
std::string desktop_entry(const std::filesystem::path& exe);

// The deep-link plugin's rule for a command line: exactly the program path and one URL of `scheme`.
std::optional<std::string> deep_link_in_args(const std::vector<std::string>& argv, std::string_view scheme);

// `$XDG_DATA_HOME/applications` (default `~/.local/share/applications`).
std::filesystem::path applications_dir();

// Writes the entry when it differs from what is there. Returns true when the file was (re)written.
Result<bool> register_scheme_handler(const std::filesystem::path& dir, const std::filesystem::path& exe);

class DeepLinks {
public:
    using Listener = std::function<void(const json::Value& urls)>;

    void listen(Listener l) {
        std::lock_guard lk(m_);
        listeners_.push_back(std::move(l));
    }
    void set_current(std::string url) {
        std::lock_guard lk(m_);
        current_ = std::move(url);
    }
    std::optional<std::string> current() const {
        std::lock_guard lk(m_);
        return current_;
    }
    // Makes `url` the current link and raises the open-URL event with it.
    void open(const std::string& url);

private:
    mutable std::mutex m_;
    std::vector<Listener> listeners_;
    std::optional<std::string> current_;
};

}  // namespace orv::framework
