// The command-line tool's API token: reused while the web service accepts it, probed now and then, minted
// anew when missing or rejected; a fresh browser sign-in is requested when the service demands one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/runtime.hpp"

namespace orv {

class AuthService;

struct TokenMintError {
    enum class Kind { NotAuthenticated, FreshLoginRequired, AccountChanged, Message };
    Kind kind = Kind::Message;
    std::string message;  // for Message

    static TokenMintError not_authenticated() { return {Kind::NotAuthenticated, {}}; }
    static TokenMintError fresh_login_required() { return {Kind::FreshLoginRequired, {}}; }
    static TokenMintError account_changed() { return {Kind::AccountChanged, {}}; }
    static TokenMintError text(std::string m) { return {Kind::Message, std::move(m)}; }
    // "Not authenticated", "token/create requires a fresh login", "Account changed during token mint", or the message.
    std::string display() const;
};

using TokenResult = std::expected<std::string, TokenMintError>;

// The one operation that returns a usable token (see auth_token.cpp).
rt::Task<TokenResult> token_mint(std::shared_ptr<AuthService> auth);

namespace auth_service {

TokenResult parse_mint_reply(std::uint16_t status, std::string_view body);
// Drops a token the service rejected from the session (when it is still the cached one); true when it did.
bool invalidate_ovx_token(AuthService& auth, const std::string& token);
// Whether `token` is the one the web service rejected last.
bool is_rejected_ovx_token(const AuthService& auth, const std::string& token);
// Asks the front end for a fresh browser sign-in, at most once per session in the interval; true when sent.
bool request_fresh_login(AuthService& auth);
// The mint, followed by a fresh-login request when the service demands one.
rt::Task<TokenResult> ensure_ovx_token(std::shared_ptr<AuthService> auth);

}  // namespace auth_service

namespace auth {
// The background task after a sign-in: one mint; a failure is logged only.
rt::Task<void> post_login_mint(std::shared_ptr<AuthService> auth);
}  // namespace auth

}  // namespace orv
