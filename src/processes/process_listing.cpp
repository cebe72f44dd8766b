#include "processes/process_listing.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "common/text.h"
#include "jobs/results.h"
#include "processes/handlers.h"

namespace palix::processes {
namespace {

uint64_t now_unix_seconds() { return text::unix_ms(std::chrono::system_clock::now()) / 1000; }

// A case-insensitive literal substring test; RE2 folds case by Unicode's
// simple case folding, so "FIREFOX" finds "firefox" and "Ä" finds "ä".
std::unique_ptr<RE2> query_matcher(const std::optional<std::string>& query) {
  if (!query) return nullptr;
  const std::string_view trimmed = text::trim(*query);
  if (trimmed.empty()) return nullptr;
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_literal(true);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  auto re = std::make_unique<RE2>(trimmed, options);
  return re;
}

bool matches(const RE2& re, const platform::ProcessEntry& entry) {
  if (RE2::PartialMatch(text::lossy_utf8(entry.name), re)) return true;
  return entry.executable && RE2::PartialMatch(text::lossy_utf8(*entry.executable), re);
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
  const auto matcher = query_matcher(query);
  auto entries = table.snapshot(platform::Load{.paths = true});
  const uint64_t now = now_unix_seconds();
  protocol::ProcessListing listing;
  for (const auto& entry : entries) {
    if (matcher && !matches(*matcher, entry)) continue;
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
