#pragma once
// What /proc says of a process, for tests that check which processes are
// left: its state letter, and a bounded wait for it to end.

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace palix::testing {

/// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), or 0 when the process is gone.
inline char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string stat = ss.str();
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

/// Waits at most `limit` until `pid` is gone or, when `zombie_counts`, a
/// zombie that some other parent has yet to reap.
inline bool ends_within(pid_t pid, std::chrono::seconds limit, bool zombie_counts = true) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const char state = proc_state(pid);
    if (state == 0 || (zombie_counts && state == 'Z')) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace palix::testing
