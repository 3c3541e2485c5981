// Tray notifications: the highest level shows, ties going to the newest.
#pragma once

#include <mutex>

namespace orv {

class TrayNotificationManager {
private:
    std::mutex m_;
};

}  // namespace orv
