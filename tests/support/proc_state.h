#pragma once
// What /proc says of a process, for tests that check which processes are
// left: its state letter, a bounded wait for it to end, the whole process
// table and the live members of a process group.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

/// One entry of the process table: enough to know a process again (pid and
/// start time) and to tell its parent, group and state.
struct ProcEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  char state = 0;
  /// Start time in clock ticks after boot.
  unsigned long long start_ticks = 0;
  /// The arguments joined by spaces.
  std::string command;
};

/// Every process of /proc, zombies included.
inline std::vector<ProcEntry> process_table() {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    ProcEntry p;
    p.pid = std::stoi(name);
    std::string skip;
    rest >> p.state >> p.parent >> p.group;
    for (int field = 6; field <= 21; ++field) rest >> skip;  // session .. itrealvalue
    rest >> p.start_ticks;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    while (!args.empty() && args.back() == '\0') args.pop_back();
    std::replace(args.begin(), args.end(), '\0', ' ');
    p.command = std::move(args);
    out.push_back(std::move(p));
  }
  return out;
}

/// The live (not zombie) processes of process group `group`.
inline std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> found;
  for (const auto& p : process_table()) {
    if (p.state != 'Z' && p.group == group) found.push_back(p.pid);
  }
  return found;
}

}  // namespace palix::testing
