#pragma once
// The identifiers a job may choose for the records it starts (managed process
// ids, batch ids, idempotency keys, terminal session ids).
//
//   auto id = job_children::validate_stable_identifier(request.id, 64, "managed process id");
//   if (!id) return failure(id.error().message());

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace palix::job_children {

/// The value trimmed of white space when it then has 1 to `maximum` bytes, all
/// ASCII letters, digits, ".", "_" or "-"; else "{label} must contain 1 to
/// {maximum} characters" or "{label} contains unsupported characters".
Result<std::string> validate_stable_identifier(std::string_view value, size_t maximum, std::string_view label);

}  // namespace palix::job_children
