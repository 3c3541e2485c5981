// Tray icons as StatusNotifierItems (libayatana-appindicator), with a GTK menu. The images are written once
// as PNG files into a private folder of the user's runtime directory, where the icon's theme path points.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "framework/api/desktop.hpp"

namespace orv::framework {

class Tray : public TrayHost {
public:
    // `icon_dir`: where the images go (created 0700).
    explicit Tray(std::filesystem::path icon_dir);
    ~Tray() override;

    Status create(const std::string& id, const TrayImage& image, const std::vector<TrayMenuEntry>& menu,
                  std::function<void(const std::string&)> on_menu) override;
    std::shared_ptr<TrayIcon> find(std::string_view id) override;
    // Follows the watcher's name owner and its host signals from the first icon on.
    bool has_host() override { return host_.load(); }

    class Icon;
    struct HostWatch;

private:
    std::filesystem::path icon_dir_;
    std::map<std::string, std::shared_ptr<Icon>, std::less<>> icons_;
    std::atomic<bool> host_{false};
    std::unique_ptr<HostWatch> watch_;
};

// The runtime folder for the tray's images: $XDG_RUNTIME_DIR (else the cache folder), then the program's.
std::filesystem::path tray_icon_dir();

}  // namespace orv::framework
