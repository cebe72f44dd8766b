/*
 * Environment access in both programs goes through an `EnvLookup` function, so tests can
 * substitute their own source. `env_text` treats values that are not valid UTF-8 as unset.
 */
#include "common/env_lookup.h"

#include <cstdlib>

#include "common/text.h"

namespace palix {

namespace {

std::optional<std::string> lookup(std::string_view name) {
  // The value is copied at once, so later changes to the environment do not affect the result.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

EnvLookup process_env() { return lookup; }

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> env_text(std::string_view name) {
  auto value = lookup(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace palix
