#include "framework/tray.hpp"

namespace orv::framework {

Status Tray::create_main() { return fail("the tray icon is not available in this build"); }

}  // namespace orv::framework
