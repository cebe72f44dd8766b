#include "common/gateway_address.h"

namespace palix {

namespace {

bool is_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// The authority of a URL ends at the first "/", "?" or "#".
std::string_view authority_after(std::string_view text, size_t start) {
  std::string_view rest = text.substr(start);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

bool gateway_address_allowed(std::string_view address) {
  constexpr std::string_view kSecure = "wss://";
  constexpr std::string_view kLoopback[] = {"ws://127.0.0.1:", "ws://localhost:", "ws://[::1]:"};
  if (address.starts_with(kSecure)) {
    // User information would make the text read as one host while naming another.
    return authority_after(address, kSecure.size()).find_first_of("@\\") == std::string_view::npos;
  }
  for (std::string_view prefix : kLoopback) {
    // Only a port may follow the loopback host: "ws://127.0.0.1:8787@evil.example/"
    // would otherwise connect in plain text to evil.example.
    if (address.starts_with(prefix)) return is_port(authority_after(address, prefix.size()));
  }
  return false;
}

}  // namespace palix
