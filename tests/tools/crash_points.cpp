// Linked only into palix-agent-crashpoints, the agent program used by the
// kill -9 tests: when PALIX_TEST_CRASH_AT is "step" or "step:n", the agent
// kills itself with SIGKILL the n-th time (default 1) a file replacement
// reaches that step. The shipped agent has neither this file nor the variable.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "files/atomic_write.h"

namespace {

std::string crash_step;
std::atomic<int> crash_left{0};

int crash_at_step(std::string_view step) {
  if (step == crash_step && crash_left.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
  return 0;
}

struct InstallCrashPoint {
  InstallCrashPoint() {
    const char* at = std::getenv("PALIX_TEST_CRASH_AT");
    if (!at || !*at) return;
    std::string spec(at);
    size_t colon = spec.find(':');
    crash_step = spec.substr(0, colon);
    crash_left = colon == std::string::npos ? 1 : std::atoi(spec.c_str() + colon + 1);
    palix::files::set_step_hook(&crash_at_step);
  }
} install_crash_point;

}  // namespace
