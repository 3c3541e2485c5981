// The tray icon "main" and its menu. The icon itself arrives with the desktop integration; until then the
// setup hook's attempt to create it fails and the program runs without a tray.
#pragma once

#include "core/result.hpp"

namespace orv::framework {

class Tray {
public:
    Status create_main();
    bool exists() const { return created_; }

private:
    bool created_ = false;
};

}  // namespace orv::framework
