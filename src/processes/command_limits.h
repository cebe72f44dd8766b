#pragma once
// The limits every command a job starts is held to (one-shot runs, managed
// processes, batch children), checked before anything starts.
//
//   if (auto valid = processes::validate_command(r.program, r.args); !valid)
//     return jobs::error_result(valid.error());

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace palix::processes {

inline constexpr size_t kMaxProgramBytes = 4096;
inline constexpr size_t kMaxArguments = 256;
inline constexpr size_t kMaxArgumentBytes = 65536;

/// In this order: "program must not be empty" (empty after trimming white
/// space), "program exceeds the maximum of 4096 bytes" (counted untrimmed),
/// "process arguments exceed the maximum of 256", "process arguments exceed
/// the maximum of 65536 bytes" (the argument lengths summed with saturation).
Result<void> validate_command(std::string_view program, const std::vector<std::string>& args);

}  // namespace palix::processes
