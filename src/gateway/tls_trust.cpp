/*
 * Builds the trust override from the environment; each of SSL_CERT_FILE and SSL_CERT_DIR counts
 * only when set and non-empty.
 */
#include "gateway/tls_trust.h"

namespace palix::gateway {

TlsTrustOverride tls_trust_override(const EnvLookup& env) {
  auto non_empty = [&](std::string_view name) -> std::optional<std::string> {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  return TlsTrustOverride{non_empty("SSL_CERT_FILE"), non_empty("SSL_CERT_DIR")};
}

}  // namespace palix::gateway
