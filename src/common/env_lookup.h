#pragma once
// The one way both programs read their environment: a lookup that tests can
// replace, and the text reading of a variable on top of it.
//
//   auto origin = env_text("CORVANE_API_ORIGIN");          // this process
//   auto flag = env_text(lookup, "CORVANE_ALLOW_EXECUTION"); // any lookup

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace palix {

/// The raw bytes of an environment variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// Looks variables up in this process's environment.
EnvLookup process_env();

/// The value of `name` when it is set and valid UTF-8; a value that is not
/// valid UTF-8 counts as unset. An empty value is returned as it is.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name);

/// `env_text` over this process's environment.
std::optional<std::string> env_text(std::string_view name);

}  // namespace palix
