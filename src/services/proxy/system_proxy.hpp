// The system proxy setting that the VPN mode takes over.
#pragma once

#include <filesystem>

#include "core/runtime.hpp"

namespace orv::system_proxy {

// Puts back a system proxy setting left behind by an earlier run (nothing is taken over until the VPN mode
// exists).
inline rt::Task<void> restore(std::filesystem::path /*data_dir*/) { co_return; }

}  // namespace orv::system_proxy
