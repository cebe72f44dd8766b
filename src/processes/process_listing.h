#pragma once
// Listing and inspecting the machine's processes from a fresh read of the
// process table for every request.
//
//   auto table = platform::system_process_table();
//   protocol::JobResult listing = processes::list_sync(*table, "ssh", 50);
//   protocol::JobResult one = processes::inspect_sync(*table, 1234);

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process_table.h"
#include "protocol/results.h"

namespace palix::processes {

inline constexpr uint64_t kMaxListedProcesses = 1000;

/// The wire record of one table entry; texts decoded as UTF-8 with invalid
/// sequences replaced, `run_time_seconds` measured to `now_unix_seconds`
/// (0 when the clock reads earlier than the start).
protocol::ProcessInfo process_info(const platform::ProcessEntry& entry, uint64_t now_unix_seconds);

/// The state as the wire shows it: "Idle", "Runnable", "Sleeping", "Stopped",
/// "Zombie" or "Unknown".
std::string status_text(platform::ProcessState state);

/// `processes`: the processes whose name or executable path contains the
/// trimmed `query` ignoring case (all when it is absent or blank), by
/// ascending pid, at most `max_results` clamped to 1..1000; `truncated` when
/// more matched. Never fails.
protocol::JobResult list_sync(const platform::ProcessTable& table, const std::optional<std::string>& query,
                              uint64_t max_results);

/// `process` with the entry of `pid`, or `error` "process {pid} was not found".
protocol::JobResult inspect_sync(const platform::ProcessTable& table, uint32_t pid);

}  // namespace palix::processes
