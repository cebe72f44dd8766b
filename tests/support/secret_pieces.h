#pragma once
// Test secrets are put together at run time from pieces, so that no whole
// credential-looking token stands in the source tree.
//
//   const std::string token = testing::token("gh", "p_", 36);
//   const std::string key_line = testing::private_key_line("RSA ");

#include <string>
#include <string_view>

namespace palix::testing {

/// `n` characters cycled from `alphabet`.
inline std::string fill(size_t n, std::string_view alphabet = "aB3xQ7mZ9k") {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out += alphabet[i % alphabet.size()];
  return out;
}

/// A prefix given in two halves, then a body of `n` characters.
inline std::string token(std::string_view head, std::string_view tail, size_t n,
                         std::string_view alphabet = "aB3xQ7mZ9k") {
  return std::string(head) + std::string(tail) + fill(n, alphabet);
}

/// A token in the shape of a GitHub personal access token.
inline std::string sample_token() {
  std::string token = "gh";
  token += "p_";
  for (int i = 0; i < 36; ++i) token += "aB3dE7gH9k"[(i * 7) % 10];
  return token;
}

/// A private-key begin line for the given key type ("RSA ", "" ...).
inline std::string private_key_line(std::string_view type) {
  return "-----" + std::string("BEGIN ") + std::string(type) + "PRIVATE " + "KEY-----";
}

/// A JSON Web Token in compact form with the usual header start.
inline std::string jwt() { return "ey" + std::string("J") + fill(20) + "." + fill(30) + "." + fill(43, "Zq_9x"); }

}  // namespace palix::testing
