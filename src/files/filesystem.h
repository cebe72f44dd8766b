#pragma once
// The read-only filesystem jobs: facts about one path (`stat`), a bounded
// breadth-first listing (`list`), a bounded byte or line read of one file
// (`read_inner`) and up to 32 such reads in one job (`read_many`). Every path
// is authorised first; answers show the authorised path, never the request's
// text (except the `path` of a batch item).
//
//   auto result = filesystem::stat("/work/repo/README.md", policy, job);
//   auto read = filesystem::read_inner(path, 65536, {.tail_lines = 20}, policy, job);

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "jobs/results.h"
#include "protocol/results.h"
#include "protocol/security_types.h"

namespace palix::security {
class SecurityPolicy;
}

namespace palix::files {

// The result helpers every job family shares are this family's vocabulary.
using namespace palix::jobs;

/// Largest byte limit of one read (1 MiB).
inline constexpr uint64_t kMaxReadBytes = 1024 * 1024;
/// Bytes read past the limit of a byte read, so a secret straddling the cut is seen.
inline constexpr uint64_t kReadScanSlackBytes = 4097;
/// Greatest window of a line read, and the window when none is asked for.
inline constexpr uint64_t kMaxReadLines = 10'000;
inline constexpr uint64_t kDefaultReadLines = 200;
/// Bounds of a listing.
inline constexpr uint64_t kMaxListEntries = 1'000;
inline constexpr uint64_t kMaxListDepth = 16;
/// Greatest number of files of one `read_many`.
inline constexpr size_t kMaxBatchFiles = 32;

/// The line options of a read; any of them makes it a line read.
struct LineOptions {
  std::optional<uint64_t> start_line;
  std::optional<uint64_t> max_lines;
  std::optional<uint64_t> tail_lines;

  bool any() const { return start_line || max_lines || tail_lines; }
};

/// One file of a `read_many`, with its own settings.
struct ReadSpec {
  std::string path;
  std::optional<uint64_t> max_bytes;
  LineOptions lines;
};

/// `file_stat` for `path`: metadata following links, birth time, and for a
/// regular file its digest (up to 4 MiB) and line count (up to 16 MiB, UTF-8).
protocol::JobResult stat(std::string_view path, const security::SecurityPolicy& policy,
                         const protocol::JobSecurityPolicy& job);

/// `directory` for `path`: breadth first, at most `max_entries` (1 to 1,000)
/// entries down to `max_depth` (1 to 16) levels, protected entries left out,
/// links neither followed nor descended into, sorted by path.
protocol::JobResult list(std::string_view path, uint64_t max_entries, uint64_t max_depth,
                         const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job);

/// Reads one file: at most `max_bytes` (1 to 1 MiB) of its start, or a window
/// of its lines. Content with an authentication secret is blocked unless the
/// job runs under `developer`. Once `stop` fires the read ends early with
/// "job stopped".
std::expected<protocol::FileRead, ReadFailure> read_inner(std::string_view path, uint64_t max_bytes,
                                                          const LineOptions& lines,
                                                          const security::SecurityPolicy& policy,
                                                          const protocol::JobSecurityPolicy& job,
                                                          std::stop_token stop = {});

/// `file`, `security_blocked` or `error` for one `read_inner`.
protocol::JobResult read_file(std::string_view path, uint64_t max_bytes, const LineOptions& lines,
                              const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job,
                              std::stop_token stop = {});

/// `files` with one item per file, in request order, read concurrently; either
/// `paths` (common settings) or `files` (own settings) holds the files. Once
/// `stop` fires no further file is read and the answer is "job stopped".
protocol::JobResult read_many(std::span<const std::string> paths, std::span<const ReadSpec> files,
                              uint64_t max_bytes_each, const security::SecurityPolicy& policy,
                              const protocol::JobSecurityPolicy& job, std::stop_token stop = {});

}  // namespace palix::files
