#include "files/filesystem_policy.h"

#include "security/secrets.h"

namespace palix::files {

protocol::JobResult path_error_result(const security::SecurityError& error) {
  return read_security_error(error).to_result();
}

ReadFailure read_security_error(const security::SecurityError& error) {
  if (error.is_protected_path()) return ReadFailure::blocked(protocol::SecurityBlockKind::protected_path);
  return ReadFailure::message(error.message());
}

bool content_has_secret(std::string_view text, const std::string& path) {
  return secrets::scan_authentication_secret(text, std::string_view(path)).has_value();
}

}  // namespace palix::files
