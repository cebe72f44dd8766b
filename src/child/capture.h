#pragma once
// Running a short-lived helper program and capturing what it prints.
//
//   auto run = child::run_captured("id", {"-u"}, std::chrono::seconds(5), 4096);
//   if (run && run->succeeded()) use(run->output);
//
// The child runs in its own process group with the default signal dispositions
// and an empty signal mask, standard input and standard error on the null
// device, and no descriptor of ours beyond the three standard ones. It is
// waited for with a deadline: past it the whole group is killed and reaped.

#include <chrono>
#include <string>
#include <vector>

#include "child/child.h"
#include "common/error.h"

namespace palix::child {

struct CapturedRun {
  ExitStatus status;
  /// Standard output, at most the limit given.
  std::string output;
  /// True when the output went past the limit (the rest was discarded).
  bool truncated = false;

  /// The child exited normally with code 0.
  bool succeeded() const;
};

/// Runs `program` (looked up through PATH when it has no "/") with `args`.
/// Fails when it cannot be started (the exec error, e.g. ENOENT) or does not
/// end within `timeout` ("{program} did not finish within {} ms"; the group is
/// killed first).
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout, size_t limit);

}  // namespace palix::child
