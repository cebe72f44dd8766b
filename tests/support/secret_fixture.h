#pragma once
// A credential-looking token for tests, assembled at run time so that no file
// holds one whole.

#include <string>

namespace palix::testing {

/// A token in the shape of a GitHub personal access token.
inline std::string sample_token() {
  std::string token = "gh";
  token += "p_";
  for (int i = 0; i < 36; ++i) token += "aB3dE7gH9k"[(i * 7) % 10];
  return token;
}

}  // namespace palix::testing
