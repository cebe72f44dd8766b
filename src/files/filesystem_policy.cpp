/*
 * Answers whether text read from a path holds an authentication secret, using the security
 * scanner.
 */
#include "files/filesystem_policy.h"

#include "security/secrets.h"

namespace palix::files {

bool content_has_secret(std::string_view text, const std::string& path) {
  return secrets::scan_authentication_secret(text, std::string_view(path)).has_value();
}

}  // namespace palix::files
