// The system credential store that remembers the vault password.
#pragma once

#include <memory>

#include "paths.hpp"

namespace orv {

class KeychainService {
public:
    explicit KeychainService(std::shared_ptr<Paths> paths) : paths_(std::move(paths)) {}

private:
    std::shared_ptr<Paths> paths_;
};

}  // namespace orv
