/*
 * Reads one environment variable and treats a value that is not valid UTF-8 the same as an unset
 * one.
 */
#include "cli/environment.h"

#include <cstdlib>

#include "common/text.h"

namespace palix::cli {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view view(value);
  if (!text::is_valid_utf8(view)) return std::nullopt;
  return std::string(view);
}

}  // namespace palix::cli
