/*
 * Turns the command line into one command run. Every argument must be valid UTF-8; the first
 * argument names the command and the rest go to it. With no arguments the interactive interface
 * opens only when both standard input and standard output are terminals; otherwise help is
 * printed. main_entry maps the result to the exit status and writes the error report to standard
 * error on failure.
 */
#include "cli/entry.h"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "cli/commands.h"
#include "cli/interactive.h"
#include "common/build_target.h"
#include "common/text.h"
#include "config/output.h"

namespace palix::cli {

// The help is fixed text except for the product name and the two distribution and update lines,
// which come from build constants.
std::string help_text() {
  std::string out;
  out += fmt::format("{} CLI\n", build::kProductName);
  out += "\n";
  out += "Usage:\n";
  out += "  palix                         # interactive terminal UI\n";
  out += "  palix connect [--root PATH] [--write] [--execute]\n";
  out += "  palix connect --headless [--root PATH] [--write] [--execute]\n";
  out += "  palix run\n";
  out += "  palix status\n";
  out += "  palix --version\n";
  out += "  palix doctor [--strict]\n";
  out += "\n";
  out += "Running palix with no arguments opens the recommended terminal UI.\n";
  out += "connect remains available for scripts and advanced/manual workflows.\n";
  out +=
      "doctor reports bounded platform/runtime diagnostics, including WSL2/Lima hardening facts, without "
      "printing host paths or configuration values.\n";
  out += "--headless uses a one-time pairing code for SSH-only or locked-down systems.\n";
  out += "Keep this terminal open while the agent runs; Ctrl+C stops remote access.\n";
  out += fmt::format("{}\n", build::kHelpDistributionLine);
  out += fmt::format("{}\n", build::kHelpUpdatesLine);
  return out;
}

std::string version_text() {
  std::string out;
  out += fmt::format("{} {}\n", build::kProductName, build::kVersion);
  out += fmt::format("Release stream: {}\n", build::kReleaseStream);
  out += fmt::format("Distribution: {}\n", build::kDistributionNote);
  out += fmt::format("Updates: {}\n", build::kUpdatesNote);
  out += fmt::format("Build commit: {}\n", build::kBuildCommit);
  return out;
}

Result<void> print_help() { return write_stdout(help_text()); }

Result<void> dispatch(std::span<const std::string> args) {
  for (const auto& arg : args) {
    // One invalid argument fails the whole dispatch. It is shown through lossy conversion so the
    // message itself stays valid text.
    if (!text::is_valid_utf8(arg)) {
      return fail(fmt::format("command-line argument is not valid UTF-8: {}", text::lossy_utf8(arg)));
    }
  }
  if (args.empty()) {
    // isatty must return 1 for both streams. A pipe on either side, for example piping into cat,
    // prints help instead of opening the interface.
    if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) return interactive::run();
    return print_help();
  }
  const std::string& command = args[0];
  const auto rest = args.subspan(1);
  if (command == "-h" || command == "help" || command == "--help") return print_help();
  if (command == "-V" || command == "version" || command == "--version") return write_stdout(version_text());
  if (command == "run") return run_saved();
  if (command == "connect") return connect(rest);
  if (command == "status") return status();
  if (command == "doctor") return doctor(rest);
  // Both hidden verification commands always fail. The first one checks for extra arguments before
  // giving its message.
  if (command == "__verify-portable-agent") {
    if (!rest.empty()) return fail("portable agent check does not accept arguments");
    return fail("embedded Windows agent is unavailable in this build");
  }
  if (command == "__verify-portable-agent-signer") return fail("embedded Windows agent is unavailable in this build");
  // Unknown commands end here, including misspelled options.
  return fail(fmt::format("unknown command: {}. Run palix help.", command));
}

int main_entry(int argc, char** argv) {
  // A closed pipe must come back as a write error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  // argv[0] is skipped, so args[0] is the command name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto result = dispatch(args);
  if (result) return 0;
  (void)write_stderr(result.error().report());
  return 1;
}

}  // namespace palix::cli
