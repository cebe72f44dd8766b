#pragma once
// The gateway address taken apart for a WebSocket client: ws:// or wss://,
// host, port and request target.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace palix::gateway {

struct GatewayUrl {
  bool tls = false;
  /// Host as written, without the brackets of an IPv6 literal.
  std::string host;
  uint16_t port = 0;
  /// Path and query, "/" when the address has none.
  std::string target;
  /// The Host header value: host (bracketed for IPv6) and the port when it is
  /// not the scheme's default.
  std::string host_header;
  /// True when the host is an IP literal (no SNI is sent for those).
  bool host_is_ip = false;
};

/// Parses "ws://host[:port][/path][?query]" or the same with "wss://". The
/// scheme is matched without regard to case, the host must be non-empty, the
/// port numeric and at most 65535; user information is refused.
Result<GatewayUrl> parse_gateway_url(std::string_view url);

}  // namespace palix::gateway
