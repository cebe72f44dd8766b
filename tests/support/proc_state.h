#pragma once
// What /proc says of a process, for tests that check which processes are
// left: the whole of one of its files, its state letter, a bounded wait for
// it to end, the whole process table and the live members of a process group.
//
// Any process may end while it is being looked at: between the listing of
// /proc and the opening of its entry, or between the opening of a file and
// its read (which then fails with ESRCH). Every helper here takes a process
// that vanished so as absent, never as an error, and closes what it opens on
// every path.

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace palix::testing {

/// The whole content of a /proc file (or any file), or nothing when it cannot
/// be opened or read to its end, as when its process has gone.
inline std::optional<std::string> read_proc_file(const std::string& path) {
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

/// The process ids that /proc lists at the moment (some may be gone already).
inline std::vector<pid_t> proc_pids() {
  std::vector<pid_t> pids;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(std::string(name))));
  }
  return pids;
}

/// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), or 0 when the process is gone.
inline char proc_state(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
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

/// Every process of /proc, zombies included; one that ends during the scan
/// may be left out.
inline std::vector<ProcEntry> process_table() {
  std::vector<ProcEntry> out;
  for (const pid_t pid : proc_pids()) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::optional<std::string> line = read_proc_file(dir + "/stat");
    if (!line) continue;
    const auto close = line->rfind(')');
    if (close == std::string::npos || close + 2 >= line->size()) continue;
    std::istringstream rest(line->substr(close + 2));
    ProcEntry p;
    p.pid = pid;
    std::string skip;
    rest >> p.state >> p.parent >> p.group;
    for (int field = 6; field <= 21; ++field) rest >> skip;  // session .. itrealvalue
    rest >> p.start_ticks;
    std::optional<std::string> args = read_proc_file(dir + "/cmdline");
    if (!args) continue;
    while (!args->empty() && args->back() == '\0') args->pop_back();
    std::replace(args->begin(), args->end(), '\0', ' ');
    p.command = std::move(*args);
    out.push_back(std::move(p));
  }
  return out;
}

/// The number of live processes whose command line holds `marker` (a zombie
/// has no command line left).
inline size_t processes_with(std::string_view marker) {
  const auto table = process_table();
  return static_cast<size_t>(std::count_if(
      table.begin(), table.end(), [&](const ProcEntry& p) { return p.command.find(marker) != std::string::npos; }));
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
