#include "processes/process_listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "common/text.h"
#include "jobs/lower_case.h"
#include "jobs/results.h"
#include "processes/handlers.h"

namespace palix::processes {
namespace {

uint64_t now_unix_seconds() { return text::unix_ms(std::chrono::system_clock::now()) / 1000; }

// The query trimmed and fully lower-cased (jobs/lower_case.h); a process
// matches when its lower-cased name or executable path holds it. Nothing when
// the query is absent or blank: every process is listed.
std::optional<std::string> query_needle(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  const std::string_view trimmed = text::trim(*query);
  if (trimmed.empty()) return std::nullopt;
  return jobs::lower_case(trimmed);
}

bool matches(const std::string& needle, const platform::ProcessEntry& entry) {
  if (jobs::lower_case(entry.name).find(needle) != std::string::npos) return true;
  return entry.executable && jobs::lower_case(*entry.executable).find(needle) != std::string::npos;
}

}  // namespace

std::string status_text(platform::ProcessState state) {
  switch (state) {
    case platform::ProcessState::idle:
      return "Idle";
    case platform::ProcessState::runnable:
      return "Runnable";
    case platform::ProcessState::sleeping:
      return "Sleeping";
    case platform::ProcessState::stopped:
      return "Stopped";
    case platform::ProcessState::zombie:
      return "Zombie";
    case platform::ProcessState::unknown:
      break;
  }
  return "Unknown";
}

protocol::ProcessInfo process_info(const platform::ProcessEntry& entry, uint64_t now_unix_seconds) {
  protocol::ProcessInfo info;
  info.pid = entry.pid;
  info.parent_pid = entry.parent_pid;
  info.name = text::lossy_utf8(entry.name);
  if (entry.executable) info.executable = text::lossy_utf8(*entry.executable);
  if (entry.working_directory) info.working_directory = text::lossy_utf8(*entry.working_directory);
  info.status = status_text(entry.state);
  info.memory_bytes = entry.memory_bytes;
  info.virtual_memory_bytes = entry.virtual_memory_bytes;
  info.start_time_unix_seconds = entry.start_time_unix_seconds;
  info.run_time_seconds =
      now_unix_seconds > entry.start_time_unix_seconds ? now_unix_seconds - entry.start_time_unix_seconds : 0;
  return info;
}

protocol::JobResult list_sync(const platform::ProcessTable& table, const std::optional<std::string>& query,
                              uint64_t max_results) {
  const auto needle = query_needle(query);
  auto entries = table.snapshot(platform::Load{.paths = true});
  const uint64_t now = now_unix_seconds();
  protocol::ProcessListing listing;
  for (const auto& entry : entries) {
    if (needle && !matches(*needle, entry)) continue;
    listing.processes.push_back(process_info(entry, now));
  }
  std::sort(listing.processes.begin(), listing.processes.end(),
            [](const auto& a, const auto& b) { return a.pid < b.pid; });
  const uint64_t limit = std::clamp<uint64_t>(max_results, 1, kMaxListedProcesses);
  if (listing.processes.size() > limit) {
    listing.processes.resize(limit);
    listing.truncated = true;
  }
  return protocol::JobResult::Processes{std::move(listing)};
}

protocol::JobResult inspect_sync(const platform::ProcessTable& table, uint32_t pid) {
  auto entry = table.find(pid, platform::Load{.paths = true});
  if (!entry) return jobs::error_message(fmt::format("process {} was not found", pid));
  return protocol::JobResult::Process{process_info(*entry, now_unix_seconds())};
}

protocol::JobResult list_processes(const protocol::JobRequest::ListProcesses& request, const jobs::JobContext&) {
  try {
    return list_sync(*platform::system_process_table(), request.query, request.max_results);
  } catch (const std::exception& e) {
    return jobs::error_message(fmt::format("process inventory task failed: {}", e.what()));
  }
}

protocol::JobResult inspect_process(const protocol::JobRequest::InspectProcess& request, const jobs::JobContext&) {
  try {
    return inspect_sync(*platform::system_process_table(), request.pid);
  } catch (const std::exception& e) {
    return jobs::error_message(fmt::format("process inspection task failed: {}", e.what()));
  }
}

}  // namespace palix::processes
