#pragma once
// Parsing the arguments of `palix connect` and `palix doctor`.
//
//   auto options = parse_connect_options({"--root", "/src", "--write"});
//   // options->roots == {"/src"}, options->write == true

#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace palix::cli {

/// The parsed options of `palix connect`.
struct ConnectOptions {
  /// Each "--root PATH", in command-line order; empty means the working directory.
  std::vector<std::string> roots;
  /// "--write": the agent may change files.
  bool write = false;
  /// "--execute": the agent may run processes and terminals.
  bool execute = false;
  /// "--headless": pair with a one-time code typed at the terminal.
  bool headless = false;

  bool operator==(const ConnectOptions&) const = default;
};

/// Parses the arguments after "connect". "--root" takes the next argument
/// whatever it is; a repeated flag changes nothing; anything else is refused.
Result<ConnectOptions> parse_connect_options(std::span<const std::string> args);

/// How `palix doctor` judges the report.
enum class DoctorMode { Normal, Strict };

/// Parses the arguments after "doctor": none, or exactly "--strict".
Result<DoctorMode> parse_doctor_mode(std::span<const std::string> args);

}  // namespace palix::cli
