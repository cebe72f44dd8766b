#pragma once
// Which certificates the agent trusts for the gateway's TLS: the system's
// roots, unless SSL_CERT_FILE or SSL_CERT_DIR names others. A variable that
// is set but empty counts as unset.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/env_lookup.h"
#include "common/error.h"

namespace boost::asio::ssl {
class context;
}

namespace palix::gateway {

struct TlsTrustOverride {
  std::optional<std::string> cert_file;  ///< SSL_CERT_FILE, when set and not empty
  std::optional<std::string> cert_dir;   ///< SSL_CERT_DIR, when set and not empty

  /// True when the system roots are replaced by the named certificates.
  bool replaces_system_roots() const { return cert_file || cert_dir; }
};

/// Reads SSL_CERT_FILE and SSL_CERT_DIR; start-up does this once.
TlsTrustOverride tls_trust_override(const EnvLookup& env);

/// The TLS client settings every wss:// connection shares. The trust anchors
/// are loaded on first use and kept for every later connection, so a reconnect
/// does not read them again; a load that fails is reported to the connection
/// that asked and tried again by the next.
class TlsClientContext {
 public:
  explicit TlsClientContext(TlsTrustOverride trust);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  /// The shared context, loading the trust anchors the first time.
  Result<std::shared_ptr<boost::asio::ssl::context>> get();

 private:
  const TlsTrustOverride trust_;
  std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace palix::gateway
