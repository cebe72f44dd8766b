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
#include "security/safe_open.h"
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

// The entries of a moved directory take new paths that the protection rules
// may not cover: a move is refused when an entry below the source is
// protected and its path below the destination would not be. Entries that stay
// protected (a project's ".env" moved with its project) do not hold it up.
Mutation<void> ensure_move_allowed(const MovePaths& paths, int source_dir, const std::string& source_name,
                                   const protocol::JobSecurityPolicy& job, std::stop_token stop) {
  struct stat st {};
  if (::fstatat(source_dir, source_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return {};
  return check_move_tree(paths.source, paths.destination, job, stop, kMaxMoveEntries);
}

// Whether two opened directories are one (an unknown answer is "no").
bool same_directory(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Renames the source entry to the destination, each named relative to its
// parent directory opened without following a link, without replacing: an
// entry that appeared at the destination since the check, a dangling link
// included, makes the move fail.
Mutation<protocol::FileMetadata> rename_no_replace(const MovePaths& paths, const TargetAt& from, const TargetAt& to) {
  const int from_dir = from.dir.get();
  const int to_dir = to.dir.get();
  int err = platform_fs::rename_no_replace(from_dir, from.name.c_str(), to_dir, to.name.c_str());
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // The file system cannot refuse in the rename (or the move is into
    // itself, which the plain rename reports the same way).
    struct stat st;
    if (::fstatat(to_dir, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return refuse(exists_message(paths.destination));
    err = ::renameat(from_dir, from.name.c_str(), to_dir, to.name.c_str()) == 0 ? 0 : errno;
  }
  if (err == EEXIST) return refuse(exists_message(paths.destination));
  if (err != 0) return refuse(Error::os(err));
  // Both directories changed; within one directory one sync holds both. The
  // two parents are opened apart, so whether they are one directory is asked
  // of the opened descriptors, not of their descriptor numbers or paths.
  (void)sync_directory(to_dir);
  if (!same_directory(from_dir, to_dir)) (void)sync_directory(from_dir);
  // Described as the entry now in the destination's directory: a directory on
  // the destination's path swapped for a link since cannot make the moved
  // entry look missing, nor show what the link points to.
  auto meta = metadata_at(to_dir, to.name, paths.destination);
  if (!meta) return refuse(meta.error());
  return std::move(*meta);
}

// The parents of both ends of a move, opened without following a link.
struct MoveEnds {
  TargetAt from;
  TargetAt to;
};
Mutation<MoveEnds> open_move_ends(const MovePaths& paths) {
  auto from = security::open_parent_directory(paths.source);
  if (!from) return refuse(from.error());
  auto to = security::open_parent_directory(paths.destination);
  if (!to) return refuse(to.error());
  return MoveEnds{std::move(*from), std::move(*to)};
}

}  // namespace

Mutation<void> check_move_tree(const std::string& source, const std::string& destination,
                               const protocol::JobSecurityPolicy& job, std::stop_token stop, size_t limit) {
  security::PathProtection protection(job);
  const std::string over = fmt::format("move source exceeds {} entries checked for protected paths", limit);
  return walk_tree(
      source, nullptr, limit, over,
      [&](const WalkEntry& e) -> Mutation<void> {
        if (protection.is_blocked(e.path) && !protection.is_blocked(destination + "/" + e.relative)) {
          return std::unexpected(ReadFailure::blocked(protocol::SecurityBlockKind::protected_path));
        }
        return {};
      },
      stop);
}

std::string exists_message(const std::string& destination) {
  return fmt::format("destination already exists: {}", path_string(destination));
}

protocol::JobResult move_path(std::string_view source, std::string_view destination,
                              const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job,
                              std::stop_token stop) {
  auto paths = authorise_pair(source, destination, policy, job);
  if (!paths) return paths.error().to_result();
  auto ends = open_move_ends(*paths);
  if (!ends) return ends.error().to_result();
  if (auto allowed = ensure_move_allowed(*paths, ends->from.dir.get(), ends->from.name, job, stop); !allowed) {
    return allowed.error().to_result();
  }
  auto meta = rename_no_replace(*paths, ends->from, ends->to);
  if (!meta) return meta.error().to_result();
  return protocol::JobResult::Metadata{std::move(*meta)};
}

Mutation<protocol::FileMetadata> move_path_checked_inner(std::string_view source, std::string_view destination,
                                                         const std::optional<std::string>& expected_sha256,
                                                         std::optional<protocol::FileKind> expected_kind,
                                                         const security::SecurityPolicy& policy,
                                                         const protocol::JobSecurityPolicy& job, std::stop_token stop) {
  auto paths = authorise_pair(source, destination, policy, job);
  if (!paths) return std::unexpected(paths.error());
  auto ends = open_move_ends(*paths);
  if (!ends) return std::unexpected(ends.error());
  const int from_dir = ends->from.dir.get();
  const std::string& from_name = ends->from.name;
  // The source is canonical, so its entry is what a lookup following links
  // finds, unless a link was put there since: then the link is what would move.
  struct stat st {};
  if (::fstatat(from_dir, from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refuse(Error::os(errno));
  if (expected_kind && *expected_kind != kind_of(st.st_mode)) {
    return refuse(fmt::format("source kind changed before move: {}", path_string(paths->source)));
  }
  if (auto allowed = ensure_move_allowed(*paths, from_dir, from_name, job, stop); !allowed) {
    return std::unexpected(allowed.error());
  }
  if (expected_sha256) {
    if (!S_ISREG(st.st_mode)) return refuse("expected_sha256 is supported only for regular files");
    auto digest = sha256_at(from_dir, from_name, paths->source);
    if (!digest) return refuse(digest.error());
    if (!digest_matches(*expected_sha256, *digest)) {
      return refuse(fmt::format("source changed before move: expected sha256 {}, found {}",
                                text::trim(*expected_sha256), *digest));
    }
    auto again = sha256_at(from_dir, from_name, paths->source);
    if (!again) return refuse(again.error());
    if (!digest_matches(*expected_sha256, *again)) return refuse("source changed while the move was being prepared");
  }
  return rename_no_replace(*paths, ends->from, ends->to);
}

protocol::JobResult move_path(const protocol::JobRequest::MovePath& request, const jobs::JobContext& ctx) {
  return move_path(request.source, request.destination, ctx.policy, ctx.job, ctx.stop);
}

protocol::JobResult move_path_checked(const protocol::JobRequest::MovePathChecked& request,
                                      const jobs::JobContext& ctx) {
  auto meta = move_path_checked_inner(request.source, request.destination, request.expected_sha256,
                                      request.expected_kind, ctx.policy, ctx.job, ctx.stop);
  if (!meta) return meta.error().to_result();
  return protocol::JobResult::Metadata{std::move(*meta)};
}

}  // namespace palix::files
