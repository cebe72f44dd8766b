#pragma once
// The mutating file jobs behind the handlers: writes, directory creation,
// patches, and moves, copies and removals. Each takes
// the authorisation inputs explicitly so that tests call it without a job
// context; failures are `ReadFailure` values (a block or a message).
//
//   auto meta = files::write_checked_inner(path, content, WriteMode::rewrite, digest, false, true, policy, job);
//   if (!meta) return meta.error().to_result();

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "files/copy_entries.h"
#include "jobs/results.h"
#include "protocol/requests.h"
#include "protocol/results.h"

namespace palix::security {
class SecurityPolicy;
}

namespace palix::files {

using jobs::ReadFailure;

template <class T>
using Mutation = std::expected<T, ReadFailure>;

/// Largest `content` of a write (1 MiB, inclusive).
inline constexpr uint64_t kMaxWriteBytes = 1024 * 1024;

/// True when `expected`, trimmed of surrounding white space, equals the
/// lowercase digest `actual` ignoring ASCII case.
bool digest_matches(std::string_view expected, std::string_view actual);

/// `write_file`: the file written in place (truncated and rewritten, or every
/// byte added at its end), created when missing.
protocol::JobResult write(std::string_view path, std::string_view content, protocol::WriteMode mode,
                          const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job);

/// `write_file_checked`: creations and rewrites replace the file atomically
/// through a temporary file; appends go in place. `scanned_under`: a path under which `content` is already known to
/// hold no secret; the scan is skipped when the target is that path.
Mutation<protocol::FileMetadata> write_checked_inner(std::string_view path, std::string_view content,
                                                     protocol::WriteMode mode,
                                                     const std::optional<std::string>& expected_sha256,
                                                     bool create_only, bool must_exist,
                                                     const security::SecurityPolicy& policy,
                                                     const protocol::JobSecurityPolicy& job,
                                                     std::optional<std::string_view> scanned_under = std::nullopt);

/// `create_directory`: the target and its missing ancestors.
protocol::JobResult create_directory(std::string_view path, const security::SecurityPolicy& policy,
                                     const protocol::JobSecurityPolicy& job);

/// Bounds of a patch, each inclusive.
inline constexpr size_t kMaxPatchEdits = 128;
inline constexpr uint64_t kMaxPatchSourceBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxPatchFiles = 32;
/// Largest patched text of one file, and of all files of a batch together:
/// edits may grow a text, and each result is held in memory whole.
inline constexpr uint64_t kMaxPatchResultBytes = 16 * 1024 * 1024;
inline constexpr uint64_t kMaxBatchResultBytes = 64 * 1024 * 1024;

/// The edits applied in order to `text`; `batch_target` selects the batch
/// wording of the messages. Returns the new text and the replacement count.
struct PatchedText {
  std::string text;
  uint64_t replacements = 0;
};
Mutation<PatchedText> apply_edits(std::string_view text, std::span<const protocol::TextPatchEdit> edits,
                                  const std::string* batch_target);

/// `patch_file`.
Mutation<protocol::FilePatchResult> patch_inner(std::string_view path, std::string_view expected_sha256,
                                                std::span<const protocol::TextPatchEdit> edits,
                                                const security::SecurityPolicy& policy,
                                                const protocol::JobSecurityPolicy& job);

/// `patch_files`: every file prepared before any is touched; a failure during
/// the exchange puts every exchanged file back.
Mutation<std::vector<protocol::FilePatchResult>> patch_many_inner(std::span<const protocol::FilePatchSpec> files,
                                                                  const security::SecurityPolicy& policy,
                                                                  const protocol::JobSecurityPolicy& job);

/// Largest total size of a directory copy (1 GiB; directories' own sizes count).
inline constexpr uint64_t kMaxCopyBytes = 1024ull * 1024 * 1024;

/// The authorised source (existing, canonical) and destination (for writing)
/// of a move or copy, after the destination rule: nothing may exist there
/// (following links), and its parent must.
struct MovePaths {
  std::string source;
  std::string destination;
};
Mutation<MovePaths> authorise_pair(std::string_view source, std::string_view destination,
                                   const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job);
/// "destination already exists: {}".
std::string exists_message(const std::string& destination);

/// `move_path`: one rename that never replaces what is at the destination,
/// both ends named relative to their parent directories opened without
/// following a link. A directory's entries are checked first (under `stop`).
protocol::JobResult move_path(std::string_view source, std::string_view destination,
                              const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job,
                              std::stop_token stop = {});

/// `move_path_checked`: the move after kind and digest preconditions.
Mutation<protocol::FileMetadata> move_path_checked_inner(std::string_view source, std::string_view destination,
                                                         const std::optional<std::string>& expected_sha256,
                                                         std::optional<protocol::FileKind> expected_kind,
                                                         const security::SecurityPolicy& policy,
                                                         const protocol::JobSecurityPolicy& job,
                                                         std::stop_token stop = {});

/// Most entries below a moved directory that are checked for protection.
inline constexpr size_t kMaxMoveEntries = 1'000'000;

/// The check before a directory `source` moves to `destination`: refused
/// (`security_blocked` `protected_path`) when an entry below it is protected
/// and its new path would not be. More than `limit` entries, or a stop, end
/// the check with a message.
Mutation<void> check_move_tree(const std::string& source, const std::string& destination,
                               const protocol::JobSecurityPolicy& job, std::stop_token stop = {},
                               size_t limit = kMaxMoveEntries);

/// `copy_path`: a regular file, or recursively a directory walked whole first.
Mutation<protocol::PathMutationResult> copy_path_inner(std::string_view source, std::string_view destination,
                                                       bool recursive, const security::SecurityPolicy& policy,
                                                       const protocol::JobSecurityPolicy& job);

/// The entries below `source` for a directory copy, sorted so that every
/// directory precedes what it holds; refuses protected, unsupported and
/// over-limit trees.
Mutation<std::vector<CopyEntry>> collect_copy_entries(const std::string& source,
                                                      const protocol::JobSecurityPolicy& job);

/// `remove_path`: a link as itself, a file, an empty directory, or a walked tree.
Mutation<protocol::PathMutationResult> remove_path_inner(std::string_view path, bool recursive,
                                                         const std::optional<std::string>& expected_sha256,
                                                         std::optional<protocol::FileKind> expected_kind,
                                                         const security::SecurityPolicy& policy,
                                                         const protocol::JobSecurityPolicy& job);

/// The walk before a recursive removal: every entry counted and checked.
Mutation<void> ensure_remove_tree_allowed(const std::string& target, const protocol::JobSecurityPolicy& job);

}  // namespace palix::files
