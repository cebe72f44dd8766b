#pragma once
// Loads the trust anchors for wss:// gateway connections into an OpenSSL
// context: the system's trusted roots, or, when SSL_CERT_FILE or SSL_CERT_DIR
// names certificates (see tls_trust.h), only those.

#include <openssl/types.h>

#include "common/error.h"
#include "gateway/tls_trust.h"

namespace palix::gateway {

/// Loads the trust anchors into `ctx`. With an override, every PEM certificate
/// of the file and of each regular file in the directory (whatever its name)
/// is added and the system roots are not. Fails when a named file or
/// directory cannot be read or no certificate is found in them.
Result<void> load_tls_trust(SSL_CTX* ctx, const TlsTrustOverride& trust);

}  // namespace palix::gateway
