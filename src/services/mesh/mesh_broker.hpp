// Client of the maker's mesh broker.
#pragma once

#include <memory>
#include <string>

#include "paths.hpp"

namespace orv {

class AuthService;

class MeshBroker {
public:
    MeshBroker(std::string base_url, std::shared_ptr<AuthService> auth, std::shared_ptr<Paths> paths)
        : base_url_(std::move(base_url)), auth_(std::move(auth)), paths_(std::move(paths)) {}
    const std::string& base_url() const { return base_url_; }

private:
    std::string base_url_;
    std::shared_ptr<AuthService> auth_;
    std::shared_ptr<Paths> paths_;
};

}  // namespace orv
