#pragma once
// Ending a child together with everything it started: its process group is
// killed through the system's kill program, and the process tree below it is
// walked and killed one process at a time when the group kill does not
// succeed, or when the child still runs (a descendant may have left the group).
//
// Every pid signalled here is proven to be the process that was meant: the
// root is a `child::Child` that has not been reaped, so its pid and group id
// cannot have been reused; every other process is signalled through a pidfd
// opened after its start time was checked against the one the walk saw, and a
// process that started before its parent is never taken for its child.
//
//   child::Child& c = ...;
//   if (exited) process_tree::terminate(c);   // before reaping
//   c.try_reap();

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "child/child.h"
#include "platform/process_table.h"

namespace palix::job_children::process_tree {

/// The programs tried for the group kill, in order.
inline constexpr std::array<std::string_view, 2> kKillPrograms = {"/bin/kill", "/usr/bin/kill"};

/// Kills `root`'s process group (when it leads one) and the processes below
/// it. `root` must not have been reaped: its pid is what proves the group id
/// is still ours; a reaped root is left alone. Does not kill or reap `root`
/// itself unless the group kill failed. Never fails; logs what went wrong.
void terminate(child::Child& root);

/// The same end without the kill programs, for when nothing may wait (a job
/// whose session is gone): the descendants of a still running `root` are
/// collected, then the group, `root` and those descendants get SIGKILL
/// directly. `root` must not have been reaped; a reaped root is left alone.
void kill_now(child::Child& root);

/// Runs the kill programs against group `root_pid` until one exits with status
/// 0 (true). Each is skipped unless it is a regular file and given 2 seconds.
bool terminate_process_group(pid_t root_pid);

/// A process found below a root, with the start time the walk saw.
struct Descendant {
  uint32_t pid = 0;
  uint64_t start_ticks = 0;
  bool operator==(const Descendant&) const = default;
};

/// The descendants of `root_pid` in `table`, in order of discovery (depth
/// first, most recently found expanded first, children in table order). Empty
/// when the table's entry for the root does not carry `root_start_ticks`; a
/// process that started before its parent is not taken for its child.
std::vector<Descendant> find_descendants(const std::vector<platform::ProcessEntry>& table, uint32_t root_pid,
                                         uint64_t root_start_ticks);

/// Sends SIGKILL to one process of the walk; true when it was sent.
using Killer = std::function<bool(const Descendant&)>;

/// Sends SIGKILL to `pid` if it still is the process that started at
/// `start_ticks` (checked through a pidfd, so a reused pid is never hit).
bool kill_if_same(const Descendant& process);

/// The fallback walk: kills the root (when the table holds it with
/// `root_start_ticks`), then its descendants from the last found to the first.
/// Failed kills are logged at DEBUG and skipped.
void terminate_descendants_sync(const platform::ProcessTable& table, uint32_t root_pid, uint64_t root_start_ticks,
                                const Killer& kill = kill_if_same);

}  // namespace palix::job_children::process_tree
