// The vault's part of every exit path: pending vault changes are withdrawn on the server within fixed limits,
// and whatever cannot be withdrawn in time stays persisted for the next unlock to settle. Never fails.
#pragma once

#include <chrono>
#include <memory>

#include "core/runtime.hpp"

namespace orv {
class SyncService;
}
namespace orv::vault_reset {
class ResetState;
}

namespace orv::vault_quit {

inline constexpr std::chrono::seconds kStepLimit{3};

// The pending reset's withdrawal, then the staged password change's, each under its own 3-second limit.
rt::Task<void> cancel_vault_operations_for_quit(std::shared_ptr<SyncService> sync,
                                                std::shared_ptr<vault_reset::ResetState> reset);

}  // namespace orv::vault_quit
