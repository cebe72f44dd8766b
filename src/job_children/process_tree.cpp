#include "job_children/process_tree.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "child/pidfd.h"
#include "common/unique_fd.h"
#include "logging/logging.h"

namespace palix::job_children::process_tree {
namespace {

constexpr std::string_view kTarget = "corvane_agent::process_tree";
constexpr auto kKillProgramLimit = std::chrono::seconds(2);

bool is_regular_file(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The root first (when the walk may kill it), then the descendants from the
// last found to the first, so no parent outlives its children for long.
void kill_in_order(uint32_t root_pid, const std::optional<Descendant>& root, const std::vector<Descendant>& below,
                   const Killer& kill, bool log_failures) {
  if (root && !kill(*root) && log_failures) {
    logging::event(spdlog::level::debug, kTarget, "root process did not exit during tree cleanup",
                   {{"root_pid", root_pid}});
  }
  for (auto it = below.rbegin(); it != below.rend(); ++it) {
    if (!kill(*it) && log_failures) {
      logging::event(spdlog::level::debug, kTarget, "descendant process did not exit",
                     {{"pid", it->pid}, {"root_pid", root_pid}});
    }
  }
}

}  // namespace

bool terminate_process_group(pid_t root_pid) {
  // Never the whole system, init's group or our own.
  if (root_pid <= 1 || root_pid == ::getpgrp()) return false;
  for (std::string_view program : kKillPrograms) {
    if (!is_regular_file(program)) continue;
    child::Command command;
    command.program = std::string(program);
    command.args = {"-KILL", "--", "-" + std::to_string(root_pid)};
    command.environment = child::Environment::empty();
    command.stdin_mode = child::Stdio::null;
    command.stdout_mode = child::Stdio::null;
    command.stderr_mode = child::Stdio::null;
    auto started = child::spawn(command);
    if (!started) {
      logging::event(spdlog::level::debug, kTarget, "process-group cleanup command failed",
                     {{"error", started.error().message()}, {"root_pid", root_pid}, {"executable", program}});
      continue;
    }
    auto status = started->wait(std::chrono::steady_clock::now() + kKillProgramLimit);
    if (!status) {
      logging::event(spdlog::level::debug, kTarget, "process-group cleanup command failed",
                     {{"error", status.error().message()}, {"root_pid", root_pid}, {"executable", program}});
      continue;
    }
    if (!*status) {
      logging::event(spdlog::level::warn, kTarget, "process-group cleanup command timed out",
                     {{"root_pid", root_pid}, {"executable", program}});
      continue;
    }
    if ((*status)->success()) return true;
  }
  return false;
}

std::vector<Descendant> find_descendants(const std::vector<platform::ProcessEntry>& table, uint32_t root_pid,
                                         uint64_t root_start_ticks) {
  std::vector<Descendant> found;
  bool root_present = false;
  for (const auto& e : table) {
    if (e.pid == root_pid && e.start_ticks == root_start_ticks) root_present = true;
  }
  if (!root_present) return found;
  std::set<uint32_t> seen = {root_pid};
  std::vector<Descendant> stack = {{root_pid, root_start_ticks}};
  while (!stack.empty()) {
    const Descendant parent = stack.back();
    stack.pop_back();
    for (const auto& e : table) {
      if (e.parent_pid != parent.pid || e.start_ticks < parent.start_ticks) continue;
      if (!seen.insert(e.pid).second) continue;
      found.push_back({e.pid, e.start_ticks});
      stack.push_back({e.pid, e.start_ticks});
    }
  }
  return found;
}

bool kill_if_same(const Descendant& process) {
  if (process.pid <= 1) return false;
  UniqueFd pidfd(child::open_pidfd(static_cast<pid_t>(process.pid)));
  if (!pidfd) return false;
  // The pidfd now pins whatever process holds the pid; it must be the one the walk saw.
  if (platform::process_start_ticks(static_cast<pid_t>(process.pid)) != process.start_ticks) return false;
  return child::send_signal(pidfd.get(), SIGKILL) == 0;
}

void terminate_descendants_sync(const platform::ProcessTable& table, uint32_t root_pid, uint64_t root_start_ticks,
                                const Killer& kill) {
  const auto entries = table.snapshot(platform::Load{});
  std::optional<Descendant> root;
  for (const auto& e : entries) {
    if (e.pid == root_pid && e.start_ticks == root_start_ticks) root = Descendant{root_pid, root_start_ticks};
  }
  if (!root) return;
  kill_in_order(root_pid, root, find_descendants(entries, root_pid, root_start_ticks), kill, true);
}

namespace {

// The descendants of an unreaped root that still runs; empty once it exited
// (then they have been handed to another parent, and nothing is read).
std::vector<Descendant> running_descendants(child::Child& root, const platform::ProcessTable& table) {
  const auto exited = root.wait_exit(std::chrono::steady_clock::now());
  if (!exited || *exited) return {};
  // Unreaped, so this reads the root itself.
  const auto start = platform::process_start_ticks(root.pid());
  if (!start) return {};
  return find_descendants(table.snapshot(platform::Load{}), static_cast<uint32_t>(root.pid()), *start);
}

}  // namespace

void kill_now(child::Child& root) {
  if (root.reaped() || root.pid() <= 1) return;
  const auto below = running_descendants(root, *platform::system_process_table());
  if (root.leads_group()) (void)root.signal_group(SIGKILL);
  (void)root.signal(SIGKILL);
  kill_in_order(static_cast<uint32_t>(root.pid()), std::nullopt, below, kill_if_same, false);
}

void terminate(child::Child& root) {
  if (root.reaped() || root.pid() <= 1) return;
  const pid_t pid = root.pid();
  if (!root.leads_group()) {
    (void)root.signal(SIGKILL);
    return;
  }
  const auto table = platform::system_process_table();

  // While the root still runs, its descendants are reachable through their
  // parents; one that left the group would survive the group kill, so find
  // them first.
  const std::vector<Descendant> below = running_descendants(root, *table);

  if (terminate_process_group(pid)) {
    kill_in_order(static_cast<uint32_t>(pid), std::nullopt, below, kill_if_same, false);
    return;
  }
  // Still unreaped, so this reads the root itself; needed only for the walk.
  const auto start = platform::process_start_ticks(pid);
  if (!start) return;
  try {
    terminate_descendants_sync(*table, static_cast<uint32_t>(pid), *start);
    kill_in_order(static_cast<uint32_t>(pid), std::nullopt, below, kill_if_same, false);
  } catch (const std::exception& e) {
    logging::event(spdlog::level::warn, kTarget, "process-tree cleanup task failed",
                   {{"error", e.what()}, {"root_pid", pid}});
  }
}

}  // namespace palix::job_children::process_tree
