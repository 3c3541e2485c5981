// Helpers shared by the vault service's source files.
#pragma once

#include <cstdint>

#include "services/store/database.hpp"
#include "services/vault_crypto/vault_crypto.hpp"

namespace orv::vault_service::detail {

// The database key of a vault key in the form the database takes; zeroed when dropped.
struct DbKeyCopy {
    explicit DbKeyCopy(const vault::Key32& k);
    DbKeyCopy(const DbKeyCopy&) = delete;
    DbKeyCopy& operator=(const DbKeyCopy&) = delete;
    ~DbKeyCopy();
    DbKey bytes{};
};

DbKeyCopy database_key(const vault::VaultKey& key);

[[noreturn]] void stop_on_poisoned_lock();

std::int64_t now_ms();

}  // namespace orv::vault_service::detail
