/*
 * Turns the argument lists of `palix connect` and `palix doctor` into option values, refusing
 * anything unrecognised with a message naming the argument.
 */
#include "config/options.h"

#include <fmt/format.h>

namespace palix::cli {

Result<ConnectOptions> parse_connect_options(std::span<const std::string> args) {
  ConnectOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--root") {
      // "--root" consumes the next argument whatever it is, so {"--root", "--write"} yields the
      // root "--write" and does not set write.
      if (i + 1 >= args.size()) return fail("--root requires a path");
      options.roots.push_back(args[++i]);
    } else if (arg == "--write") {
      options.write = true;
    } else if (arg == "--execute") {
      options.execute = true;
    } else if (arg == "--headless") {
      options.headless = true;
    } else {
      return fail(fmt::format("unknown connect option: {}", arg));
    }
  }
  return options;
}

Result<DoctorMode> parse_doctor_mode(std::span<const std::string> args) {
  if (args.empty()) return DoctorMode::Normal;
  if (args.size() == 1 && args[0] == "--strict") return DoctorMode::Strict;
  // Repeats such as "--strict --strict" are refused too.
  return fail("usage: palix doctor [--strict]");
}

}  // namespace palix::cli
