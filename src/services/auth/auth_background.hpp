// Background work the account code starts (the post-login token mint, credits refreshes, expiry clean-ups),
// counted so that whoever must wait for it (tests, an orderly exit) can.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/runtime.hpp"

namespace orv::auth {

void spawn_background(rt::Task<void> task);
// Tasks started by spawn_background that have not ended yet.
std::size_t background_tasks();
// Blocks the calling thread (never a runtime worker) until none runs or the limit passes; false at the limit.
bool wait_background_idle(std::chrono::milliseconds limit);

}  // namespace orv::auth
