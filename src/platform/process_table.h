#pragma once
// The operating system's process table behind a small interface: the system's
// (read from /proc) for the program, a fixed list for tests.
//
//   auto table = platform::system_process_table();
//   for (const auto& p : table->snapshot({.paths = true})) use(p.pid, p.name, p.executable);
//   if (auto p = table->find(pid, {})) ...

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palix::platform {

/// A process's scheduling state, reduced to the states users tell apart.
enum class ProcessState : uint8_t { idle, runnable, sleeping, stopped, zombie, unknown };

/// One entry of the table. Texts are the system's bytes, not necessarily UTF-8.
struct ProcessEntry {
  uint32_t pid = 0;
  /// The parent's pid; absent for processes without one (pid 1, kernel roots).
  std::optional<uint32_t> parent_pid;
  std::string name;
  /// Loaded only when asked for (`Load::paths`); absent when unreadable.
  std::optional<std::string> executable;
  std::optional<std::string> working_directory;
  ProcessState state = ProcessState::unknown;
  uint64_t memory_bytes = 0;          ///< resident set size
  uint64_t virtual_memory_bytes = 0;  ///< virtual memory size
  uint64_t start_time_unix_seconds = 0;
  /// The start time in the system's own precise unit (clock ticks since boot
  /// on Linux). Two entries with the same pid are the same process only when
  /// these are equal; a descendant never starts before its ancestor.
  uint64_t start_ticks = 0;

  bool operator==(const ProcessEntry&) const = default;
};

/// What a read loads beyond pid, parent, name, state, memory and start time.
struct Load {
  bool paths = false;  ///< executable path and working directory
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  /// Every process that exists now, in the table's own order. A process that
  /// ends while it is read is left out.
  virtual std::vector<ProcessEntry> snapshot(Load load) const = 0;
  /// The entry of `pid`, if that process exists.
  virtual std::optional<ProcessEntry> find(uint32_t pid, Load load) const = 0;
};

/// The table of the running system.
std::unique_ptr<ProcessTable> system_process_table();

/// The start time of `pid` in `ProcessEntry::start_ticks` units, read cheaply;
/// absent when the process does not exist.
std::optional<uint64_t> process_start_ticks(pid_t pid);

/// A fixed table, for tests of the code that reads one.
class FixedProcessTable final : public ProcessTable {
 public:
  explicit FixedProcessTable(std::vector<ProcessEntry> entries) : entries_(std::move(entries)) {}
  std::vector<ProcessEntry> snapshot(Load) const override { return entries_; }
  std::optional<ProcessEntry> find(uint32_t pid, Load) const override {
    for (const auto& e : entries_) {
      if (e.pid == pid) return e;
    }
    return std::nullopt;
  }

 private:
  std::vector<ProcessEntry> entries_;
};

}  // namespace palix::platform
