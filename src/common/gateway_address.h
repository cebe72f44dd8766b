#pragma once
// The one rule for a gateway address, shared by `palix` (configuration) and
// `palix-agent` (start-up); each refuses with its own text.
//
//   if (!gateway_address_allowed(url)) return fail("... must use wss://");

#include <string_view>

namespace palix {

/// True for "wss://" followed by an authority without user information, and
/// for plain "ws://" to 127.0.0.1, localhost or [::1] with an explicit port
/// (1 to 5 digits, at most 65535) and nothing else in the authority. Prefixes
/// are compared byte for byte; a backslash in the authority is refused, since
/// URL parsers disagree on it.
bool gateway_address_allowed(std::string_view address);

}  // namespace palix
