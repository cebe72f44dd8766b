#pragma once
// Reading `palix`'s environment variables as text.

#include <optional>
#include <string>
#include <string_view>

namespace palix::cli {

/// The value of `name` when it is present and valid UTF-8; a value that is not
/// valid UTF-8 counts as unset. An empty value is returned as it is.
std::optional<std::string> env_text(const char* name);

}  // namespace palix::cli
