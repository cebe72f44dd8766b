#pragma once
// A throw-away certificate authority and server certificate for TLS tests,
// made at run time with the `openssl` command in a directory of the caller.

#include <string>
#include <vector>

#include "common/error.h"

namespace palix::testing {

struct TestPki {
  std::string ca_cert;      ///< PEM file of the test CA (the trust anchor)
  std::string server_cert;  ///< PEM file of the server certificate, signed by the CA
  std::string server_key;   ///< PEM file of the server's private key
};

/// Creates a CA and a server certificate whose subject alternative names are
/// `alt_names` (OpenSSL syntax, e.g. "DNS:localhost", "IP:127.0.0.1") in `dir`.
Result<TestPki> make_test_pki(const std::string& dir, const std::vector<std::string>& alt_names);

}  // namespace palix::testing
