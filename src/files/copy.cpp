// copy_path: a regular file, or recursively a directory walked whole before
// anything is written. Every destination entry is created exclusively
// without following a link; directories are created writable and receive
// their source's bits last, deepest first, so read-only directories copy.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

using protocol::FileKind;

// Failures go back to the caller as plain messages; the Error overload keeps only its text.
std::unexpected<ReadFailure> refuse(std::string text) { return std::unexpected(ReadFailure::message(std::move(text))); }
std::unexpected<ReadFailure> refuse(const Error& error) { return refuse(error.message()); }

// Copies the regular file `source` to `name` in `dir`, created here and now
// (EEXIST for anything there, a link included), with the source's bits. A
// failure removes what this call created.
Result<void> copy_file_into(const std::string& source, int dir, const std::string& name) {
  // The source is opened before the destination is created, so an unreadable source leaves nothing
  // behind.
  auto in = open_regular(source);
  if (!in) return std::unexpected(std::move(in.error()));
  int fd;
  // Created 0600 and exclusive with no link followed: any existing entry, a dangling link
  // included, gives EEXIST; the source's bits come only after the content.
  do {
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_os(errno);
  UniqueFd out(fd);
  int err = platform_fs::copy_file_contents(in->fd.get(), out.get());
  if (err == 0 && ::fchmod(out.get(), in->st.st_mode & 07777) != 0) err = errno;
  if (err == 0 && ::close(out.release()) != 0 && errno != EINTR) err = errno;
  // Only this call created the name, so removing it on any failure undoes exactly what was done
  // here.
  if (err != 0) {
    ::unlinkat(dir, name.c_str(), 0);
    return fail_os(err);
  }
  return {};
}

// Splits "a/b/c" into "a/b" and "c".
std::pair<std::string, std::string> split_relative(const std::string& relative) {
  size_t slash = relative.rfind('/');
  // "c" alone gives an empty parent, meaning the entry sits directly in the copy's root.
  if (slash == std::string::npos) return {"", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// Creates the tree below the new directory `root`, then sets every
// directory's bits, deepest first, and the root's last.
Result<void> fill_tree(int root, const std::vector<CopyEntry>& entries, mode_t root_mode) {
  // The last parent opened stays open and is reused while consecutive entries share it.
  std::string held_relative;
  UniqueFd held;
  for (const auto& entry : entries) {
    auto [parent, name] = split_relative(entry.relative);
    int dir = root;
    if (!parent.empty()) {
      if (!held || held_relative != parent) {
        auto opened = security::open_beneath(root, parent, O_RDONLY | O_DIRECTORY);
        if (!opened) return std::unexpected(std::move(opened.error()));
        held = std::move(*opened);
        held_relative = parent;
      }
      dir = held.get();
    }
    if (entry.is_directory) {
      // 0700 lets this directory take its children even when its copy will end up read-only.
      if (::mkdirat(dir, name.c_str(), 0700) != 0) return fail_os(errno);
    } else if (auto ok = copy_file_into(entry.source, dir, name); !ok) {
      return ok;
    }
  }
  // The cached parent is closed before permissions change beneath it.
  held.reset();
  // Entries are sorted shallow first, so walking backwards sets each directory's bits after those
  // of all its subdirectories; a parent still at 0700 stays searchable while open_beneath reaches
  // the child below it.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!it->is_directory) continue;
    auto dir = security::open_beneath(root, it->relative, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (::fchmod(dir->get(), it->mode & 07777) != 0) return fail_os(errno);
  }
  // The root goes last for the same reason: it must stay searchable until every entry below it is
  // done.
  if (::fchmod(root, root_mode & 07777) != 0) return fail_os(errno);
  return {};
}

}  // namespace

// Walks the whole source first and refuses anything but regular files and directories. It stops
// past kMaxTreeEntries entries or kMaxCopyBytes in total, then returns the entries sorted for
// fill_tree.
Mutation<std::vector<CopyEntry>> collect_copy_entries(const std::string& source,
                                                      const protocol::JobSecurityPolicy& job) {
  security::PathProtection protection(job);
  std::vector<CopyEntry> entries;
  uint64_t total = 0;
  auto walked =
      walk_tree(source, &protection, kMaxTreeEntries, fmt::format("copy source exceeds {} entries", kMaxTreeEntries),
                [&](const WalkEntry& e) -> Mutation<void> {
                  const bool directory = S_ISDIR(e.st.st_mode);
                  if (!directory && !S_ISREG(e.st.st_mode)) {
                    return refuse(fmt::format("copy source contains unsupported entry: {}", path_string(e.path)));
                  }
                  const uint64_t size = e.st.st_size > 0 ? static_cast<uint64_t>(e.st.st_size) : 0;
                  // Saturating add: a sum that would pass UINT64_MAX stays at UINT64_MAX rather
                  // than wrapping around to a small total.
                  total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
                  if (total > kMaxCopyBytes)
                    return refuse(fmt::format("copy source exceeds {} byte limit", kMaxCopyBytes));
                  entries.push_back({.source = e.path,
                                     .relative = e.relative,
                                     .mode = static_cast<uint16_t>(e.st.st_mode),
                                     .is_directory = directory});
                  return {};
                });
  if (!walked) return std::unexpected(walked.error());
  sort_copy_entries(entries);
  return entries;
}

// Authorises both paths and checks the source kind. It then copies a file straight into its new
// name, or builds a directory tree under a new directory; either way the destination name must not
// exist yet.
Mutation<protocol::PathMutationResult> copy_path_inner(std::string_view source, std::string_view destination,
                                                       bool recursive, const security::SecurityPolicy& policy,
                                                       const protocol::JobSecurityPolicy& job) {
  auto paths = authorise_pair(source, destination, policy, job);
  if (!paths) return std::unexpected(paths.error());
  auto st = stat_path(paths->source, true);
  if (!st) return refuse(st.error());
  const bool directory = S_ISDIR(st->st_mode);
  if (directory) {
    if (!recursive) return refuse("copying a directory requires recursive=true");
    // A destination inside the source is refused before anything is read or created.
    if (security::path_is_within(paths->destination, paths->source)) {
      return refuse("destination must not be inside the source directory");
    }
  } else if (!S_ISREG(st->st_mode)) {
    return refuse("filesystem_copy supports regular files and directories only");
  }
  auto parent = security::open_parent_directory(paths->destination);
  if (!parent) return refuse(parent.error());
  // EEXIST from creating the destination name becomes the exists message for that path; other
  // errors keep their own text.
  auto created_failure = [&](const Error& error) {
    return error.os_error() == EEXIST ? refuse(exists_message(paths->destination)) : refuse(error);
  };

  if (!directory) {
    if (auto ok = copy_file_into(paths->source, parent->dir.get(), parent->name); !ok) {
      return created_failure(ok.error());
    }
    return protocol::PathMutationResult{.path = path_string(paths->destination), .kind = FileKind::file};
  }

  // The walk and its limits run before the root is created, so a refused source leaves nothing at
  // the destination.
  auto entries = collect_copy_entries(paths->source, job);
  if (!entries) return std::unexpected(entries.error());
  // The new root stays 0700 until fill_tree gives it the source directory's bits, last of all.
  if (::mkdirat(parent->dir.get(), parent->name.c_str(), 0700) != 0) return created_failure(Error::os(errno));
  auto filled = [&]() -> Result<void> {
    auto root = security::open_beneath(parent->dir.get(), parent->name, O_RDONLY | O_DIRECTORY);
    if (!root) return std::unexpected(std::move(root.error()));
    return fill_tree(root->get(), *entries, st->st_mode);
  }();
  // Any failure removes the whole new tree; a failed removal is ignored and the fill error is
  // reported.
  if (!filled) {
    (void)remove_tree_at(parent->dir.get(), parent->name);
    return refuse(filled.error());
  }
  return protocol::PathMutationResult{.path = path_string(paths->destination), .kind = FileKind::directory};
}

protocol::JobResult copy_path(const protocol::JobRequest::CopyPath& request, const jobs::JobContext& ctx) {
  auto result = copy_path_inner(request.source, request.destination, request.recursive, ctx.policy, ctx.job);
  if (!result) return result.error().to_result();
  return protocol::JobResult::PathCopied{std::move(*result)};
}

}  // namespace palix::files
