// Decoding a private key away from the runtime's workers and the connections' threads: the password derivation
// of an encrypted key may take up to about a minute (the bounds are in key_cost.cpp), and nothing can stop it
// once it runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/ssh/ssh_keys.hpp"

namespace orv {

// A decoded key that the steps of one dial hand on to each other.
using SharedSshKey = std::shared_ptr<std::remove_pointer_t<ssh_key>>;

// Runs `decode` on the runtime's blocking pool and gives its key, or its error unchanged. When `cancel` fires
// (or the caller's wait is cancelled) first, the wait ends at once with "cancelled": a decode that has not
// started yet never starts, and one that runs goes on to its end on the pool, where its key is freed unused.
rt::Task<Result<SharedSshKey>> unlock_key_off_thread(std::function<Result<SshKeyPtr>()> decode,
                                                     std::optional<rt::CancelToken> cancel = std::nullopt);

// How many decodes handed to the pool by `unlock_key_off_thread` are queued or running now.
std::size_t key_unlocks_in_progress();

}  // namespace orv
