/*
 * Builds the capability catalog and derives from it the list of ids the agent announces. Each
 * entry is made through one of four helpers (gateway, device, execution, mutation). These fix the
 * device flag, permission level and gated flag, and pass advisory flags through to `descriptor`,
 * which derives the category and follow-up ids from the id text. `all` lists the entries in a
 * fixed order. `device_ids` walks that list and keeps the device entries whose permission the
 * agent was granted.
 */
#include "capabilities/capabilities.h"

#include <string_view>

namespace palix::capabilities {

namespace {

using protocol::CapabilityCategory;
using protocol::CapabilityDescriptor;

// Tests run in order and the first match wins. Search ids are named one by one, so any other id
// starting with "search_" would be general. An id that matches nothing, such as health, devices or
// device_health, is general, while activity_recent is context even though it is a gateway entry.
CapabilityCategory category_of(std::string_view id) {
  if (id == "account_usage" || id == "get_profile") return CapabilityCategory::account;
  if (id.starts_with("filesystem_")) return CapabilityCategory::filesystem;
  if (id == "search_start" || id == "search_read" || id == "search_list" || id == "search_stop")
    return CapabilityCategory::search;
  if (id.starts_with("process_")) return CapabilityCategory::process;
  if (id.starts_with("terminal_")) return CapabilityCategory::terminal;
  if (id == "activity_recent" || id == "work_context") return CapabilityCategory::context;
  return CapabilityCategory::general;
}

// For example, process_start gives process_wait then process_read. An id not named here, including
// every gateway entry, gets an empty list.
std::vector<std::string> follow_ups_of(std::string_view id) {
  if (id == "filesystem_read") return {"filesystem_patch"};
  if (id == "filesystem_read_many") return {"filesystem_patch_many"};
  if (id == "search_start") return {"search_read"};
  if (id == "process_start") return {"process_wait", "process_read"};
  if (id == "process_run_many") return {"process_batch_wait"};
  if (id == "process_wait") return {"process_read"};
  if (id == "terminal_start") return {"terminal_interact"};
  if (id == "terminal_write") return {"terminal_read"};
  return {};
}

// Level 0 needs no permission, 1 needs the mutation permission and 2 the execution permission.
// `device_ids` tests only for kExecution, so any other gated level is judged by `allow_mutations`.
constexpr uint8_t kNoPermission = 0;
constexpr uint8_t kMutation = 1;
constexpr uint8_t kExecution = 2;

// Gateway-side, device-side, execution-gated and mutation-gated entries.
CapabilityDescriptor gateway(std::string id, std::string title, std::string description) {
  // Gateway entries have the device flag false and are not gated, so `device_ids` skips every one
  // of them. Only the first advisory flag is set.
  return descriptor(std::move(id), std::move(title), std::move(description), false, kNoPermission, true, false, false,
                    false, false);
}
CapabilityDescriptor device(std::string id, std::string title, std::string description, bool a1, bool a4) {
  // Device entries need no permission and are not gated, so `device_ids` keeps every one of them.
  // The caller supplies advisory flags one and four, and flags two and three stay false; for
  // example, search_stop passes false, false.
  return descriptor(std::move(id), std::move(title), std::move(description), true, kNoPermission, a1, false, false, a4,
                    false);
}
CapabilityDescriptor execution(std::string id, std::string title, std::string description, bool a1, bool a2, bool a3,
                               bool a4) {
  // Execution entries are device-side and gated at kExecution, so they are announced only when
  // `allow_execution` is set. All four advisory flags come from the caller.
  return descriptor(std::move(id), std::move(title), std::move(description), true, kExecution, a1, a2, a3, a4, true);
}
CapabilityDescriptor mutation(std::string id, std::string title, std::string description, bool a2, bool a4) {
  // Mutation entries are gated at kMutation, so only `allow_mutations` announces them. Advisory
  // flags one and three are always false; flags two and four come from the caller.
  return descriptor(std::move(id), std::move(title), std::move(description), true, kMutation, false, a2, false, a4,
                    true);
}

}  // namespace

CapabilityDescriptor descriptor(std::string id, std::string title, std::string description, bool device, uint8_t level,
                                bool advisory1, bool advisory2, bool advisory3, bool advisory4, bool gated) {
  // The category and follow-ups are computed from `id` before it is moved into the descriptor,
  // while it still holds the text.
  CapabilityDescriptor d;
  d.category = category_of(id);
  d.follow_ups = follow_ups_of(id);
  d.id = std::move(id);
  d.title = std::move(title);
  d.description = std::move(description);
  d.device = device;
  d.level = level;
  d.advisory = {advisory1, advisory2, advisory3, advisory4};
  d.gated = gated;
  return d;
}

std::vector<CapabilityDescriptor> all() {
  // `device_ids` keeps this order. The list holds 6 gateway, 13 device, 17 execution and 7
  // mutation entries, 43 in all, and a new vector is built on every call.
  return {
      gateway("health", "Gateway Health", "Report PALIX Remote Control gateway health."),
      gateway("capabilities", "Capabilities", "List the tools this account and its devices offer."),
      gateway("account_usage", "Account Usage", "Report the account's current usage and limits."),
      gateway("activity_recent", "Recent Activity", "List recent tool activity across the account's devices."),
      gateway("get_profile", "Get Profile", "Report the signed-in account's profile."),
      gateway("devices", "Devices", "List the devices paired with the account and whether they are online."),
      device("device_health", "Device Health", "Report the agent's version, build and platform on one device.", true,
             false),
      device("filesystem_stat", "Filesystem Stat", "Report metadata of one path inside the allowed roots.", true, true),
      device("filesystem_list", "Filesystem List", "List the entries of one directory inside the allowed roots.", true,
             true),
      device("filesystem_read", "Filesystem Read", "Read one UTF-8 file, whole or by lines, with its content hash.",
             true, true),
      device("filesystem_read_many", "Filesystem Read Many",
             "Read several UTF-8 files in one call, each with its own limits and result.", true, true),
      device("filesystem_search", "Filesystem Search",
             "Search file names or contents below an allowed directory and return the first matches.", true, true),
      device("work_context", "Work Context", "Report the version-control context of a working directory.", true, false),
      device("search_start", "Search Start", "Start a paged search session over file names or contents.", true, true),
      device("search_read", "Search Read", "Read the next page of matches from a search session.", true, false),
      device("search_list", "Search List", "List the search sessions this device keeps.", true, false),
      device("search_stop", "Search Stop", "Stop a search session and return its last matches.", false, false),
      device("process_list", "Process List",
             "List bounded process metadata without command-line arguments or environment variables.", true, true),
      device("process_info", "Process Info", "Inspect one process's bounded metadata.", true, true),
      execution("process_run", "Process Run", "Run one program to completion with a time limit and capped output.",
                false, true, true, true),
      execution("process_start", "Process Start", "Start a managed background process and keep its output.", false,
                true, true, true),
      execution("process_run_many", "Process Run Many",
                "Run a batch of programs with bounded concurrency as managed processes.", false, true, true, true),
      execution("process_batch_status", "Process Batch Status", "Report the state of a process batch.", true, false,
                false, false),
      execution("process_batch_wait", "Process Batch Wait", "Wait a bounded time for a process batch to finish.", true,
                false, false, false),
      execution("process_batch_stop", "Process Batch Stop", "Stop a process batch and its running children.", false,
                true, false, false),
      execution("process_status", "Process Status", "Report the state of a managed process.", true, false, false,
                false),
      execution("process_wait", "Process Wait", "Wait a bounded time for a managed process to exit.", true, false,
                false, false),
      execution("process_read", "Process Read", "Read new output of a managed process from its cursor.", true, false,
                false, false),
      execution("process_stop", "Process Stop", "Stop a managed process and its process group.", false, true, false,
                false),
      execution("process_managed_list", "Managed Process List", "List the managed processes this device keeps.", true,
                false, false, false),
      execution("terminal_list", "Terminal List", "List the terminal sessions this device keeps.", true, false, false,
                false),
      execution("terminal_start", "Terminal Start", "Start an interactive shell session in an allowed directory.",
                false, false, false, false),
      execution("terminal_write", "Terminal Write", "Send input to a terminal session.", false, true, true, true),
      execution("terminal_interact", "Terminal Interact",
                "Send input to a terminal session and read the output that follows.", false, true, true, true),
      execution("terminal_read", "Terminal Read", "Read new output of a terminal session from its cursor.", true, false,
                false, false),
      execution("terminal_stop", "Terminal Stop", "Stop a terminal session and its shell.", false, true, false, false),
      mutation("filesystem_write", "Filesystem Write", "Write one UTF-8 file inside the allowed roots.", true, true),
      mutation("filesystem_patch", "Filesystem Patch",
               "Apply hash-guarded exact text edits to one authorized UTF-8 file.", true, true),
      mutation("filesystem_patch_many", "Filesystem Patch Many",
               "Apply hash-guarded exact text edits across multiple authorized UTF-8 files with all preconditions "
               "checked before mutation.",
               true, true),
      mutation("filesystem_mkdir", "Filesystem Make Directory", "Create a directory inside the allowed roots.", false,
               true),
      mutation("filesystem_move", "Filesystem Move", "Move or rename a path inside the allowed roots.", false, true),
      mutation("filesystem_copy", "Filesystem Copy", "Copy a file or directory inside the allowed roots.", false, true),
      mutation("filesystem_remove", "Filesystem Remove", "Remove a file or directory inside the allowed roots.", true,
               true),
  };
}

std::vector<std::string> device_ids(bool allow_mutations, bool allow_execution) {
  std::vector<std::string> ids;
  // The vector returned by `all()` lives until the loop ends, so each id can be moved out of its
  // entry instead of copied.
  for (auto& entry : all()) {
    if (!entry.device) continue;
    // A gated entry is kept only when the permission its level names is granted. For example, with
    // allow_mutations false and allow_execution true, process_run (kExecution) is kept and
    // filesystem_write (kMutation) is skipped. The 13 ungated device entries are always kept, so
    // the result has 13 + 17 = 30 ids.
    if (entry.gated && !(entry.level == kExecution ? allow_execution : allow_mutations)) continue;
    ids.push_back(std::move(entry.id));
  }
  // With both flags true the result has 37 ids; with both false it has only the 13 ungated device
  // ids.
  return ids;
}

}  // namespace palix::capabilities
