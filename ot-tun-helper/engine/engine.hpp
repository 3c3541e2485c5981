// The TUN-to-proxy engine "ottun": a TUN device whose TCP flows a user-space TCP/IP stack (lwIP) ends and
// hands to the local SOCKS5 proxy, with DNS answered from the virtual pool or over TCP through the proxy.
#pragma once

#include <cstdint>

#include "cli.hpp"
#include "result.hpp"
#include "stop_token.hpp"

namespace ottun::engine {

inline constexpr const char* kEngineName = "ottun";

// Runs on the calling thread until the token is cancelled (then it undoes its system changes) or a failure;
// the result is the number of sessions it carried.
Result<std::size_t> run_engine(const EngineSettings& settings, std::uint16_t mtu, const StopToken& token);

}  // namespace ottun::engine
