#pragma once
// Which certificates the agent trusts for the gateway's TLS: the system's
// roots, unless SSL_CERT_FILE or SSL_CERT_DIR names others. A variable that
// is set but empty counts as unset.

#include <optional>
#include <string>

#include "common/env_lookup.h"

namespace palix::gateway {

struct TlsTrustOverride {
  std::optional<std::string> cert_file;  ///< SSL_CERT_FILE, when set and not empty
  std::optional<std::string> cert_dir;   ///< SSL_CERT_DIR, when set and not empty

  /// True when the system roots are replaced by the named certificates.
  bool replaces_system_roots() const { return cert_file || cert_dir; }
};

TlsTrustOverride tls_trust_override(const EnvLookup& env);

}  // namespace palix::gateway
