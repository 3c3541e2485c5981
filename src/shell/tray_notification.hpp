// Tray notifications: notices on the tray icon "main". The highest level shows, ties going to the newest
// second; the icon plays the level's animation and the tooltip carries the notice's title and message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/runtime.hpp"
#include "framework/api/desktop.hpp"

namespace orv {

struct App;

enum class TrayLevel : std::uint8_t { Info = 1, Warning = 2, Error = 3 };
std::string_view level_name(TrayLevel level);

struct TrayNotification {
    std::string id;
    TrayLevel level = TrayLevel::Info;
    std::string title;
    std::string message;  // empty: none
    bool animated = true;
    std::uint64_t created_at = 0;  // whole seconds since 1970
    // The creation time does not count.
    bool operator==(const TrayNotification& o) const {
        return id == o.id && level == o.level && title == o.title && message == o.message && animated == o.animated;
    }
};

class TrayNotificationManager {
public:
    // One animation step; the tests shorten it.
    explicit TrayNotificationManager(std::chrono::milliseconds step = std::chrono::milliseconds(180)) : step_(step) {}

    // Inserts or replaces the notice and refreshes the display, unless it repeats the displayed one.
    void add(const App& app, TrayNotification n);
    // Removes the notice, if present, and refreshes the display.
    void remove(const App& app, const std::string& id);
    // The displayed notice, if it is still there.
    std::optional<TrayNotification> displayed() const;
    std::uint64_t epoch() const { return epoch_.load(); }
    std::chrono::milliseconds step() const { return step_; }

private:
    void update_display(const App& app);
    std::optional<std::string> displayed_id() const;

    mutable std::mutex notifications_m_;
    std::unordered_map<std::string, TrayNotification> notifications_;
    mutable std::mutex displayed_m_;
    std::optional<std::string> displayed_id_;
    std::atomic<std::uint64_t> epoch_{0};
    std::chrono::milliseconds step_;
};

namespace tray_notification {

inline constexpr int kSettleAfter = 48;

// Runs `fn` on the desktop's thread with the tray icon "main"; null when there is none (no tray, or no
// desktop at all).
void with_main_icon(const App& app, const std::function<void(framework::TrayIcon*)>& fn);
// The normal icon for the taskbar's theme now.
framework::TrayImage normal_icon(const App& app);

// The frame shown at each of the 16 steps: forward through the strip and back.
int sequence_frame(std::uint64_t step);

void add_notification(const App& app, std::string id, TrayLevel level, std::string title,
                      std::optional<std::string> message, std::optional<bool> animated);
void add_notification_owned(const App& app, std::string id, TrayLevel level, std::string title,
                            std::optional<std::string> message, std::optional<bool> animated);
void remove_notification(const App& app, const std::string& id);
rt::Task<void> animate_task(App app, std::uint64_t epoch, TrayLevel level);

}  // namespace tray_notification

}  // namespace orv
