#pragma once
// The search worker: walks one session's root depth first (search/walker.h),
// matches entry names or file contents against the query and reports every
// match, its counters and its end into the session's shared state
// (search/session.h). It runs on a thread of its own and never takes the
// manager's registry lock; a stop request ends it at its next entry. A
// content search reads and matches files on a few more threads while the
// walk and the report keep their order (search/content_search.h).
//
//   auto shared = std::make_shared<SearchShared>(info);
//   std::thread([spec, shared] { run_search(spec, *shared); }).detach();

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/common_types.h"
#include "protocol/security_types.h"
#include "search/session.h"

namespace palix::search {

/// At most this many entries are counted; the next one ends the search truncated.
inline constexpr uint64_t kMaxScannedEntries = 50'000;
/// Content is searched only in files of at most this size (4 MiB).
inline constexpr uint64_t kMaxContentFileBytes = 4 * 1024 * 1024;

/// What one worker searches for, with its limits already clamped.
struct SearchSpec {
  std::string root;   ///< authorised, existing directory
  std::string query;  ///< trimmed, not empty
  std::vector<std::string> file_globs;
  protocol::JobSecurityPolicy job;
  uint64_t max_results = 1;    ///< 1 to 1000
  uint64_t max_depth = 0;      ///< at most 32
  uint64_t context_lines = 0;  ///< at most 10
  protocol::SearchType search_type = protocol::SearchType::files;
  bool literal = false;
  bool ignore_case = false;
  bool include_hidden = false;
  /// The user's global excludes file (normally search/ignore.h `global_excludes_path`).
  std::optional<std::string> global_excludes;
  /// The entry cap; only benchmarks over larger trees raise it.
  uint64_t max_scanned = kMaxScannedEntries;
  /// Threads that read content files, the worker's own among them; 0: one
  /// per core, at most 8. Tests and benchmarks set it.
  unsigned content_threads = 0;
  /// Bytes of matches a content search may hold ahead of its report; 0: the
  /// default window (search/content_search.h). Tests narrow it.
  uint64_t content_window_bytes = 0;
};

/// Runs the whole search and leaves the state `completed`, `stopped` or `error`.
void run_search(const SearchSpec& spec, SearchShared& shared);

}  // namespace palix::search
