/*
 * Finds the agent program. An environment override wins; otherwise the directory of this process's
 * own executable, read from /proc/self/exe, is searched for the known agent names in order.
 */
#include "config/agent_program.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/build_target.h"
#include "common/env_lookup.h"

namespace palix::cli {

namespace {

// Order matters: the first name that is a regular file is returned.
constexpr const char* kAgentNames[] = {"palix-agent", "corvane-agent"};

bool is_program_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a symlink to a regular file qualifies.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path of this program's own executable, as the system reports it.
Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail_os(ec.value());
  return path;
}

}  // namespace

Result<std::filesystem::path> agent_path_in(const std::filesystem::path& dir) {
  for (const char* name : kAgentNames) {
    auto candidate = dir / name;
    if (is_program_file(candidate)) return candidate;
  }
  return fail(fmt::format("{} must be installed beside palix", kAgentNames[0]));
}

Result<std::filesystem::path> agent_path() {
  // The override is returned without checking that the file exists.
  if (auto configured = process_env()("CORVANE_AGENT_BIN")) return std::filesystem::path(*configured);
  auto self = own_executable();
  if (!self) return fail(std::move(self.error()));
  if (!self->has_parent_path()) return fail(fmt::format("{} executable has no parent directory", build::kProductName));
  return agent_path_in(self->parent_path());
}

}  // namespace palix::cli
