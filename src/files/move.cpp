// move_path and move_path_checked: one rename that never replaces anything at
// the destination; a directory is walked first so that no protected entry
// leaves its protection under a new name.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/text.h"
#include "files/atomic_write.h"
#include "files/filesystem_files.h"
#include "files/filesystem_policy.h"
#include "files/handlers.h"
#include "files/mutations.h"
#include "files/tree_walk.h"
#include "platform/platform_fs.h"
#include "security/security_policy.h"

namespace palix::files {

namespace {

std::unexpected<ReadFailure> refuse(std::string text) { return std::unexpected(ReadFailure::message(std::move(text))); }
std::unexpected<ReadFailure> refuse(const Error& error) { return refuse(error.message()); }

}  // namespace

Mutation<MovePaths> authorise_pair(std::string_view source, std::string_view destination,
                                   const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job) {
  auto from = policy.authorize_existing_path_for(source, job);
  if (!from) return std::unexpected(read_security_error(from.error()));
  auto to = policy.authorize_write_path_for(destination, job);
  if (!to) return std::unexpected(read_security_error(to.error()));
  if (stat_path(*to, true)) return refuse(exists_message(*to));
  if (std::string parent = parent_of(*to); !parent.empty() && !stat_path(parent, true)) {
    return refuse(fmt::format("destination parent does not exist: {}", path_string(parent)));
  }
  return MovePaths{std::move(*from), std::move(*to)};
}

namespace {

// A moved directory takes its entries to paths the protection rules may not
// cover: every entry is checked first, as for a removal.
Mutation<void> ensure_move_allowed(const std::string& source, const protocol::JobSecurityPolicy& job) {
  auto st = stat_path(source, false);
  if (!st || !S_ISDIR(st->st_mode)) return {};
  security::PathProtection protection(job);
  return walk_tree(source, protection, kMaxTreeEntries, fmt::format("move source exceeds {} entries", kMaxTreeEntries),
                   [](const WalkEntry&) -> Mutation<void> { return {}; });
}

// Renames without replacing: an entry that appeared at the destination since
// the check, a dangling link included, makes the move fail.
Mutation<protocol::FileMetadata> rename_no_replace(const MovePaths& paths) {
  if (paths.source.find('\0') != std::string::npos || paths.destination.find('\0') != std::string::npos) {
    return refuse("path contains a NUL byte");
  }
  int err = platform_fs::rename_no_replace(AT_FDCWD, paths.source.c_str(), AT_FDCWD, paths.destination.c_str());
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // The file system cannot refuse in the rename (or the move is into
    // itself, which the plain rename reports the same way).
    struct stat st;
    if (::lstat(paths.destination.c_str(), &st) == 0) return refuse(exists_message(paths.destination));
    err = ::rename(paths.source.c_str(), paths.destination.c_str()) == 0 ? 0 : errno;
  }
  if (err == EEXIST) return refuse(exists_message(paths.destination));
  if (err != 0) return refuse(Error::os(err));
  (void)sync_parent_directory(paths.destination);
  auto meta = metadata_for(paths.destination);
  if (!meta) return refuse(meta.error());
  return std::move(*meta);
}

}  // namespace

std::string exists_message(const std::string& destination) {
  return fmt::format("destination already exists: {}", path_string(destination));
}

protocol::JobResult move_path(std::string_view source, std::string_view destination,
                              const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job) {
  auto paths = authorise_pair(source, destination, policy, job);
  if (!paths) return paths.error().to_result();
  if (auto allowed = ensure_move_allowed(paths->source, job); !allowed) return allowed.error().to_result();
  auto meta = rename_no_replace(*paths);
  if (!meta) return meta.error().to_result();
  return protocol::JobResult::Metadata{std::move(*meta)};
}

Mutation<protocol::FileMetadata> move_path_checked_inner(std::string_view source, std::string_view destination,
                                                         const std::optional<std::string>& expected_sha256,
                                                         std::optional<protocol::FileKind> expected_kind,
                                                         const security::SecurityPolicy& policy,
                                                         const protocol::JobSecurityPolicy& job) {
  auto paths = authorise_pair(source, destination, policy, job);
  if (!paths) return std::unexpected(paths.error());
  auto st = stat_path(paths->source, true);
  if (!st) return refuse(st.error());
  if (expected_kind && *expected_kind != kind_of(st->st_mode)) {
    return refuse(fmt::format("source kind changed before move: {}", path_string(paths->source)));
  }
  if (auto allowed = ensure_move_allowed(paths->source, job); !allowed) return std::unexpected(allowed.error());
  if (expected_sha256) {
    if (!S_ISREG(st->st_mode)) return refuse("expected_sha256 is supported only for regular files");
    auto digest = sha256_path(paths->source);
    if (!digest) return refuse(digest.error());
    if (!digest_matches(*expected_sha256, *digest)) {
      return refuse(fmt::format("source changed before move: expected sha256 {}, found {}",
                                text::trim(*expected_sha256), *digest));
    }
    auto again = sha256_path(paths->source);
    if (!again) return refuse(again.error());
    if (!digest_matches(*expected_sha256, *again)) return refuse("source changed while the move was being prepared");
  }
  return rename_no_replace(*paths);
}

protocol::JobResult move_path(const protocol::JobRequest::MovePath& request, const jobs::JobContext& ctx) {
  return move_path(request.source, request.destination, ctx.policy, ctx.job);
}

protocol::JobResult move_path_checked(const protocol::JobRequest::MovePathChecked& request,
                                      const jobs::JobContext& ctx) {
  auto meta = move_path_checked_inner(request.source, request.destination, request.expected_sha256,
                                      request.expected_kind, ctx.policy, ctx.job);
  if (!meta) return meta.error().to_result();
  return protocol::JobResult::Metadata{std::move(*meta)};
}

}  // namespace palix::files
