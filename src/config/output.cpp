/*
 * Sends whole strings to standard output or error through `write_all`, returning its error instead
 * of failing silently.
 */
#include "config/output.h"

#include <unistd.h>

#include <cerrno>

#include "common/fd_io.h"

namespace palix::cli {

Result<void> write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text); }
Result<void> write_stderr(std::string_view text) { return write_all(STDERR_FILENO, text); }

}  // namespace palix::cli
