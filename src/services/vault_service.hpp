// The credential vault: not set up, locked or unlocked. Its behaviour arrives with the vault.
#pragma once

#include <memory>

namespace orv {

class Database;

class VaultService {
public:
    explicit VaultService(std::shared_ptr<Database> db) : db_(std::move(db)) {}

private:
    std::shared_ptr<Database> db_;
};

}  // namespace orv
