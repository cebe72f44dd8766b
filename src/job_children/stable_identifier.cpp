/*
 * Checks an identifier a job chooses: trimmed of white space, length-bounded, and limited to ASCII
 * letters, digits, ".", "_" and "-".
 */
#include "job_children/stable_identifier.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"

namespace palix::job_children {

namespace {

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

Result<std::string> validate_stable_identifier(std::string_view value, size_t maximum, std::string_view label) {
  const std::string_view trimmed = text::trim(value);
  // The limit applies after trimming, so "  ab  " with maximum 2 passes and returns "ab".
  if (trimmed.empty() || trimmed.size() > maximum) {
    return fail(fmt::format("{} must contain 1 to {} characters", label, maximum));
  }
  if (!std::all_of(trimmed.begin(), trimmed.end(), is_identifier_char)) {
    return fail(fmt::format("{} contains unsupported characters", label));
  }
  return std::string(trimmed);
}

}  // namespace palix::job_children
