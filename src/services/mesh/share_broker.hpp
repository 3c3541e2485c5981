// Client of the maker's share broker (terminal share links).
#pragma once

#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "paths.hpp"

namespace orv {

class AuthService;

class ShareBroker {
public:
    ShareBroker(std::string base_url, std::shared_ptr<AuthService> auth, std::shared_ptr<Paths> paths)
        : base_url_(std::move(base_url)), auth_(std::move(auth)), paths_(std::move(paths)) {}
    const std::string& base_url() const { return base_url_; }
    // Revokes one published share (nothing is published until sharing exists).
    rt::Task<void> revoke(std::string /*share_token*/) { co_return; }

private:
    std::string base_url_;
    std::shared_ptr<AuthService> auth_;
    std::shared_ptr<Paths> paths_;
};

}  // namespace orv
