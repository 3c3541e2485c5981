// Decoding a private key away from the runtime's workers and the connections' threads: the password derivation
// of an encrypted key may take up to about a minute (the bounds are in key_cost.cpp and putty_key.cpp), and
// nothing can stop it once it runs. Those derivations run on the runtime's derivation pool, a few at once and
// within its memory bound, so that they never hold the blocking pool that the store, the vault and transfers
// use; every other key decodes on the blocking pool at once, never behind them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/ssh/ssh_keys.hpp"

namespace orv {

// A decoded key that the steps of one dial hand on to each other.
using SharedSshKey = std::shared_ptr<std::remove_pointer_t<ssh_key>>;

// The two steps of opening a key: `read` gives its text (the value itself, or its file's content; on the
// blocking pool), `decode` turns the text into a key. The decode of a text whose passphrase derivation may
// cost seconds (`costly_derivation_memory_kib`) runs on the derivation pool when `derives` (a passphrase is
// given), once the memory it asks for is free there; any other decode follows the read on the blocking pool
// at once.
struct KeySource {
    std::function<Result<std::string>()> read;
    std::function<Result<SshKeyPtr>(const std::string&)> decode;
    bool derives = false;
};

// Opens the key of `source` off the runtime and gives it, or its error unchanged. When `cancel` fires (or
// the caller's wait is cancelled) first, the wait ends at once with "cancelled": a step that has not started
// yet never starts, and a derivation that runs goes on to its end (within its bound), where its key is freed
// unused.
rt::Task<Result<SharedSshKey>> unlock_key_off_thread(KeySource source,
                                                     std::optional<rt::CancelToken> cancel = std::nullopt);

// How many unlocks handed off by `unlock_key_off_thread` are queued or running now.
std::size_t key_unlocks_in_progress();

// How many derivations the derivation pool has begun for `unlock_key_off_thread` since the process started.
std::size_t key_derivations_begun();

}  // namespace orv
