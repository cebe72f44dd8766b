// remove_path: a file, a symbolic link (as itself), an empty directory, or
// recursively a whole tree after a walk that refuses protected entries.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "files/filesystem_files.h"
#include "files/filesystem_policy.h"
#include "files/handlers.h"
#include "files/mutations.h"
#include "files/tree_walk.h"
#include "security/safe_open.h"
#include "security/security_policy.h"

namespace palix::files {

namespace {

using protocol::FileKind;

// Wraps a text in a message failure, so every refusal in this file takes the same form; the
// overload below carries an error's message.
std::unexpected<ReadFailure> refuse(std::string text) { return std::unexpected(ReadFailure::message(std::move(text))); }
std::unexpected<ReadFailure> refuse(const Error& error) { return refuse(error.message()); }

// Removes the entry `at` names itself (AT_REMOVEDIR for a directory).
Result<void> unlink_entry(const security::ParentDirectory& at, bool directory) {
  // Removes by name relative to the opened parent descriptor, not by path. Without `recursive`, a
  // directory that still has entries fails here with the system's own error, such as ENOTEMPTY.
  if (::unlinkat(at.dir.get(), at.name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) return fail_os(errno);
  return {};
}

}  // namespace

// A dry walk over the whole tree with a visitor that does nothing. Its only purpose is that a
// protected entry anywhere below, or more than kMaxTreeEntries entries, refuses the removal before
// anything has been deleted.
Mutation<void> ensure_remove_tree_allowed(const std::string& target, const protocol::JobSecurityPolicy& job) {
  security::PathProtection protection(job);
  return walk_tree(target, &protection, kMaxTreeEntries,
                   fmt::format("recursive removal exceeds {} entry safety limit", kMaxTreeEntries),
                   [](const WalkEntry&) -> Mutation<void> { return {}; });
}

Mutation<protocol::PathMutationResult> remove_path_inner(std::string_view path, bool recursive,
                                                         const std::optional<std::string>& expected_sha256,
                                                         std::optional<FileKind> expected_kind,
                                                         const security::SecurityPolicy& policy,
                                                         const protocol::JobSecurityPolicy& job) {
  // The entry is examined without following a link, so a link chooses the entry authorisation
  // below. That check authorises the link itself, not whatever it points to.
  auto own = stat_path(std::string(path), false);
  if (!own) return refuse(own.error());
  const bool is_link = S_ISLNK(own->st_mode);
  auto authorised =
      is_link ? policy.authorize_existing_path_entry_for(path, job) : policy.authorize_existing_path_for(path, job);
  if (!authorised) return std::unexpected(read_security_error(authorised.error()));
  const std::string& target = *authorised;
  // Being within each other in both directions means the target is a root itself. Entries below a
  // root may still be removed.
  for (const auto& root : policy.roots()) {
    if (security::path_is_within(target, root) && security::path_is_within(root, target)) {
      return refuse("refusing to remove an allowed filesystem root");
    }
  }

  // Every later step works on the entry in its parent directory, opened
  // without following a link.
  auto at = security::open_parent_directory(target);
  if (!at) return refuse(at.error());

  // A link is unlinked as itself, without AT_REMOVEDIR, even when it points to a directory. A
  // digest has no meaning for it.
  if (is_link) {
    if (expected_kind && *expected_kind != FileKind::symlink) return refuse("path kind changed before removal");
    if (expected_sha256) return refuse("expected_sha256 is not supported for symlinks");
    if (auto ok = unlink_entry(*at, false); !ok) return refuse(ok.error());
    return protocol::PathMutationResult{.path = path_string(target), .kind = FileKind::symlink};
  }

  // The target is canonical, so its entry is what a lookup following links
  // finds, unless a link was put there since: then the link is what is
  // described and would be removed, never what it points to.
  struct stat st {};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refuse(Error::os(errno));
  const FileKind kind = kind_of(st.st_mode);
  if (expected_kind && *expected_kind != kind) return refuse("path kind changed before removal");
  // The first digest check happens before any removal work. A regular file is hashed a second time
  // just before its unlink, which narrows the window in which it could change unseen.
  if (expected_sha256) {
    if (kind != FileKind::file) return refuse("expected_sha256 is supported only for regular files");
    auto digest = sha256_at(at->dir.get(), at->name, target);
    if (!digest) return refuse(digest.error());
    if (!digest_matches(*expected_sha256, *digest)) {
      return refuse(fmt::format("file changed before removal: expected sha256 {}, found {}",
                                text::trim(*expected_sha256), *digest));
    }
  }
  if (kind == FileKind::directory) {
    if (!recursive) {
      if (auto ok = unlink_entry(*at, true); !ok) return refuse(ok.error());
    } else {
      // The error is passed on unchanged, so a protected-path block keeps its blocked kind instead
      // of becoming a plain message.
      if (auto allowed = ensure_remove_tree_allowed(target, job); !allowed) return std::unexpected(allowed.error());
      // The tree is removed relative to the opened parent, so a link swapped in for a directory
      // after the walk is not followed.
      if (auto ok = remove_tree_at(at->dir.get(), at->name); !ok) return refuse(ok.error());
    }
    return protocol::PathMutationResult{.path = path_string(target), .kind = kind};
  }
  // FIFOs, sockets and devices end up here and are left in place.
  if (kind != FileKind::file) return refuse("filesystem_remove supports files, directories, and symlinks only");
  if (expected_sha256) {
    auto again = sha256_at(at->dir.get(), at->name, target);
    if (!again) return refuse(again.error());
    if (!digest_matches(*expected_sha256, *again)) return refuse("file changed while removal was being prepared");
  }
  if (auto ok = unlink_entry(*at, false); !ok) return refuse(ok.error());
  return protocol::PathMutationResult{.path = path_string(target), .kind = kind};
}

// Converts a refusal into the job's error result, and success into a PathRemoved result.
protocol::JobResult remove_path(const protocol::JobRequest::RemovePath& request, const jobs::JobContext& ctx) {
  auto result = remove_path_inner(request.path, request.recursive, request.expected_sha256, request.expected_kind,
                                  ctx.policy, ctx.job);
  if (!result) return result.error().to_result();
  return protocol::JobResult::PathRemoved{std::move(*result)};
}

}  // namespace palix::files
