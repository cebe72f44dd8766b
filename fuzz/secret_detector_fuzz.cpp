// The secret detector as the agent calls it: on a text decoded lossily to
// UTF-8, with or without the path of the file the text belongs to. The bytes
// of an input before its first NUL are the path (any bytes) and the rest the
// text; an input without a NUL is a text without a path.
//
// Each input must give:
// - the same verdict, kind included, on every vector path of the literal
//   screen as on the one this machine picks (the agent's);
// - the verdict of the detector's frozen reference copy;
// - from the assignment-candidate scanner, exactly the matches of the
//   candidate expression, in order.

#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "reference_secrets.h"
#include "security/secrets.h"

namespace {

namespace secrets = palix::secrets;
namespace reference = palix::secrets_reference;

std::string verdict(std::optional<secrets::SecretKind> kind) {
  return kind ? std::string(secrets::secret_kind_name(*kind)) : "nothing";
}

std::string verdict(std::optional<reference::SecretKind> kind) {
  return kind ? std::string(reference::secret_kind_name(*kind)) : "nothing";
}

[[noreturn]] void disagree(const char* what, const std::string& expected, const std::string& found) {
  std::fprintf(stderr, "%s: expected %s, found %s\n", what, expected.c_str(), found.c_str());
  std::abort();
}

// Where the parts of a candidate lie: "offset+size" of its key, separator and value.
std::string placed(std::string_view text, std::string_view key, std::string_view sep, std::string_view value) {
  std::string out;
  for (std::string_view part : {key, sep, value}) {
    if (!out.empty()) out += ' ';
    out += std::to_string(part.data() - text.data()) + "+" + std::to_string(part.size());
  }
  return out;
}

// The scanner and the expression side by side, both going on from the end of
// the last match (a match holds at least a key and a separator).
void compare_candidates(std::string_view text) {
  static const RE2 expression(secrets::detail::assignment_candidate_pattern());
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece groups[4];
  size_t pos = 0;
  for (;;) {
    const auto found = secrets::detail::next_assignment_candidate(text, pos);
    const bool matched = expression.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, 4);
    if (!found && !matched) return;
    const std::string expected = matched ? placed(text, groups[1], groups[2], groups[3]) : "none";
    const std::string scanned = found ? placed(text, found->key, found->sep, found->value) : "none";
    if (expected != scanned) disagree("assignment candidate (key, separator, value)", expected, scanned);
    pos = static_cast<size_t>(groups[0].data() + groups[0].size() - text.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Built now, so that the first inputs do not carry the compilation.
  secrets::prepare();
  const char* screen = __builtin_cpu_supports("avx512bw") ? "AVX-512"
                       : __builtin_cpu_supports("avx2")   ? "AVX2"
                       : __builtin_cpu_supports("ssse3")  ? "SSSE3"
                                                          : "no vector unit";
  // scripts/fuzz.sh shows the lines that start so.
  std::fprintf(stderr, "palix fuzz: the secret detector's screen runs on %s here; every lower path is compared\n",
               screen);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> path;
  std::string_view raw = input;
  if (const size_t nul = input.find('\0'); nul != std::string_view::npos) {
    path = input.substr(0, nul);
    raw = input.substr(nul + 1);
  }
  // The text as callers hand it over, in a heap block of exactly its size.
  const std::string decoded = palix::text::lossy_utf8(raw);
  const auto copy = std::make_unique_for_overwrite<char[]>(decoded.size());
  std::memcpy(copy.get(), decoded.data(), decoded.size());
  const std::string_view text(copy.get(), decoded.size());

  const std::string agents = verdict(secrets::scan_authentication_secret(text, path));
  for (int level = 2; level >= 0; --level) {
    secrets::detail::cap_vector_level(level);
    const std::string lower = verdict(secrets::scan_authentication_secret(text, path));
    secrets::detail::cap_vector_level(3);
    if (lower != agents) {
      disagree(("vector level " + std::to_string(level) + " against the machine's own").c_str(), agents, lower);
    }
  }
  const std::string then = verdict(reference::scan_authentication_secret(text, path));
  if (then != agents) disagree("the reference copy against the detector", then, agents);
  compare_candidates(text);
  return 0;
}
