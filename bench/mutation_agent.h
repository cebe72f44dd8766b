#pragma once
// The real palix-agent with mutations allowed, connected over loopback to the
// test gateway, for benchmarks of mutating file jobs; and reference programs
// run to completion.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "loopback_agent.h"

extern char** environ;

namespace palix::bench {

/// Runs a program (absolute path first) and aborts unless it exits with 0.
inline void run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

/// The agent with file changes allowed.
struct MutationAgent : LoopbackAgent {
  MutationAgent() : LoopbackAgent(std::map<std::string, std::string>{{"CORVANE_ALLOW_MUTATIONS", "true"}}) {}
};

}  // namespace palix::bench
