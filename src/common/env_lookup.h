#pragma once
// How start-up reads its environment: a lookup that tests can replace.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace palix {

/// The raw bytes of an environment variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// Looks variables up in this process's environment.
EnvLookup process_env();

}  // namespace palix
