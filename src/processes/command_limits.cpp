/*
 * Checks a command's program and arguments against fixed size limits, returning the first rule
 * broken as an error.
 */
#include "processes/command_limits.h"

#include <fmt/format.h>

#include <limits>

#include "common/text.h"

namespace palix::processes {

Result<void> validate_command(std::string_view program, const std::vector<std::string>& args) {
  // Trimming runs on a lossy UTF-8 copy, so a program of only white space is rejected.
  if (text::trim(text::lossy_utf8(program)).empty()) return fail("program must not be empty");
  if (program.size() > kMaxProgramBytes) {
    return fail(fmt::format("program exceeds the maximum of {} bytes", kMaxProgramBytes));
  }
  if (args.size() > kMaxArguments)
    return fail(fmt::format("process arguments exceed the maximum of {}", kMaxArguments));
  size_t total = 0;
  for (const auto& arg : args) {
    // Saturates instead of wrapping: once the sum would pass the size_t maximum it stays there,
    // which still exceeds the limit.
    total = arg.size() > std::numeric_limits<size_t>::max() - total ? std::numeric_limits<size_t>::max()
                                                                    : total + arg.size();
  }
  if (total > kMaxArgumentBytes) {
    return fail(fmt::format("process arguments exceed the maximum of {} bytes", kMaxArgumentBytes));
  }
  return {};
}

}  // namespace palix::processes
