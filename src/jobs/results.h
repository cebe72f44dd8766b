#pragma once
// Turning paths, metadata, digests and failures of the filesystem operations
// into the records and results sent to the gateway. Nothing here touches the
// file system except through the metadata it is handed.
//
//   auto meta = filesystem::build_metadata(path, st, filesystem::kind_of(st.st_mode));
//   return filesystem::error_result(err);   // "No such file ... (os error 2)"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "protocol/results.h"
#include "security/security_policy.h"

namespace palix::jobs {

/// The failure of a read-like operation, carried as a value until it becomes a
/// result: a block of the security policy, or a message.
struct ReadFailure {
  std::variant<protocol::SecurityBlockKind, std::string> value;

  static ReadFailure blocked(protocol::SecurityBlockKind kind) { return ReadFailure{kind}; }
  static ReadFailure message(std::string text) { return ReadFailure{std::move(text)}; }

  const protocol::SecurityBlockKind* block() const { return std::get_if<protocol::SecurityBlockKind>(&value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }

  /// `security_blocked` with the block's category, or `error` with the message.
  protocol::JobResult to_result() const;

  bool operator==(const ReadFailure&) const = default;
};

/// `security_blocked` `protected_path` for a protected path; `error` with the
/// error's text for every other authorisation failure.
protocol::JobResult path_error_result(const security::SecurityError& error);

/// The same mapping as a `ReadFailure`.
ReadFailure read_security_error(const security::SecurityError& error);

/// `error` with the outermost message of `error` (an operating-system error
/// reads "{description} (os error {n})"); causes are not appended.
protocol::JobResult error_result(const Error& error);

/// `error` with a fixed text.
protocol::JobResult error_message(std::string text);

/// The text a job answers with once its stop token has fired: the answer is
/// never sent, but it must not be mistaken for a finished job's.
inline constexpr std::string_view kJobStoppedMessage = "job stopped";

/// `error` "job stopped".
protocol::JobResult job_stopped();

/// The `error` answer of a request kind this build has no operation for:
/// "{kind} is not available in this build".
protocol::JobResult not_available(std::string_view kind);

/// The normal components of a path: empty pieces and "." are dropped, except a
/// leading "." of a relative path, which is kept as its own component.
std::vector<std::string_view> path_components(std::string_view path);

/// The text of a path, every invalid UTF-8 sequence replaced by U+FFFD.
std::string path_string(std::string_view path);

/// The text of the last component of `path`, or of the whole path when it has
/// none ("/", or a path ending in "..").
std::string file_name_string(std::string_view path);

/// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_bytes(std::string_view bytes);

/// The kind of an entry from the type bits of its mode.
protocol::FileKind kind_of(mode_t mode);

/// A file time in whole unix milliseconds; absent before the epoch or when it
/// does not fit in 64 bits.
std::optional<uint64_t> file_time_unix_ms(const timespec& time);

/// The record of one entry: path and name as text, size, read-only when no
/// write bit (0222) is set, and the modification time.
protocol::FileMetadata build_metadata(std::string_view path, const struct stat& st, protocol::FileKind kind);
/// The same, keeping the path's own storage when it is valid UTF-8 already.
protocol::FileMetadata build_metadata_taking(std::string&& path, const struct stat& st, protocol::FileKind kind);

}  // namespace palix::jobs
