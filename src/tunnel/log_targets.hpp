// The log targets of the tunnel's components, one constant each, so that a filter such as
// `WARDEND_LOG=daemon_tunnel::data=debug` keeps matching whatever file an event comes from.
#pragma once

#include <string_view>

namespace wardend::tunnel::targets {

inline constexpr std::string_view control = "daemon_tunnel::control";  // control stream and multiplexer driver
inline constexpr std::string_view data = "daemon_tunnel::data";        // data streams and their admission
inline constexpr std::string_view local = "daemon_tunnel::local";      // the local socket
inline constexpr std::string_view ws = "daemon_tunnel::ws";            // the relay link

}  // namespace wardend::tunnel::targets
