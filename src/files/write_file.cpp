// write_file, write_file_checked and create_directory.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_io.h"
#include "common/text.h"
#include "files/atomic_write.h"
#include "files/filesystem_files.h"
#include "files/filesystem_policy.h"
#include "files/handlers.h"
#include "files/mutations.h"
#include "platform/platform_fs.h"
#include "security/safe_open.h"
#include "security/security_policy.h"

namespace palix::files {

namespace {

using protocol::WriteMode;

std::string limit_message() { return fmt::format("write content exceeds {} byte limit", kMaxWriteBytes); }

std::string not_regular_message(const std::string& target) {
  return fmt::format("write target is not a regular file: {}", path_string(target));
}

bool exists(const std::string& path) { return stat_path(path, true).has_value(); }

ReadFailure os_failure(const Error& error) { return ReadFailure::message(error.message()); }
std::unexpected<ReadFailure> os_refusal(const Error& error) { return std::unexpected(os_failure(error)); }
std::unexpected<ReadFailure> os_refusal(int err) { return os_refusal(Error::os(err)); }

// The target's metadata from its entry in the opened parent (`metadata_at`).
Mutation<protocol::FileMetadata> entry_metadata(const TargetAt& at, const std::string& target) {
  auto meta = metadata_at(at.dir.get(), at.name, target);
  if (!meta) return os_refusal(meta.error());
  return std::move(*meta);
}

// A new file appears whole or not at all: written to a temporary file and
// renamed into place only if nothing is there (EEXIST otherwise).
Mutation<protocol::FileMetadata> create_whole(const std::string& target, std::string_view content) {
  auto at = open_target_parent(target);
  if (!at) return os_refusal(at.error());
  auto temp = write_patch_temp(*at, content, 0666 & ~platform_fs::process_umask());
  if (!temp) return os_refusal(temp.error());
  if (auto ok = install_new_file(*at, *temp); !ok) {
    remove_temp(*at, *temp);
    return os_refusal(ok.error());
  }
  return entry_metadata(*at, target);
}

// Hashes the target's entry again and compares it with the caller's digest.
Mutation<void> recheck_digest(const TargetAt& at, const std::string& target, const std::string& expected,
                              std::string_view changed) {
  auto digest = sha256_at(at.dir.get(), at.name, target);
  if (!digest) return os_refusal(digest.error());
  if (!digest_matches(expected, *digest)) return std::unexpected(ReadFailure::message(std::string(changed)));
  return {};
}

// The atomic rewrite of an existing file: a temporary file with the old
// file's permission bits, re-checked, then renamed over it.
Mutation<protocol::FileMetadata> rewrite_existing(const std::string& target, std::string_view content,
                                                  const std::optional<std::string>& expected_sha256, bool must_exist) {
  auto not_regular = [&] {
    return std::unexpected(
        ReadFailure::message(fmt::format("rewrite target is not a regular file: {}", path_string(target))));
  };
  // The root directory has no parent to open it from.
  if (parent_of(target).empty()) return not_regular();
  auto at = open_target_parent(target);
  if (!at) return os_refusal(at.error());
  struct stat st {};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_refusal(errno);
  if (!S_ISREG(st.st_mode)) return not_regular();
  auto temp = write_patch_temp(*at, content, st.st_mode);
  if (!temp) return os_refusal(temp.error());
  if (must_exist && ::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    remove_temp(*at, *temp);
    return std::unexpected(ReadFailure::message("write target disappeared while the rewrite was being prepared"));
  }
  if (expected_sha256) {
    if (auto ok =
            recheck_digest(*at, target, *expected_sha256, "file changed while the checked rewrite was being prepared");
        !ok) {
      remove_temp(*at, *temp);
      return std::unexpected(ok.error());
    }
  }
  if (auto ok = replace_file(*at, *temp); !ok) {
    remove_temp(*at, *temp);
    return os_refusal(ok.error());
  }
  return entry_metadata(*at, target);
}

// Opens the target for an in-place write, relative to its opened parent and
// without following a link there (ELOOP). Anything but a regular file is
// refused before it is opened, so a FIFO or device is never opened for
// writing, and again through the descriptor, non-blocking, in case one was
// put in place meanwhile. `append` puts every write at the end of the file as
// it then stands; a missing file is created (0666 under the umask) only when
// `may_create`. The root directory, which has no parent to open it from (an
// allowed root may be "/"), is refused as every directory is.
Mutation<UniqueFd> open_in_place(const std::string& target, int access, bool append, bool may_create) {
  if (parent_of(target).empty()) return os_refusal(EISDIR);
  auto parent = open_target_parent(target);
  if (!parent) return os_refusal(parent.error());
  const TargetAt& at = *parent;
  struct stat st {};
  if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return os_refusal(ELOOP);
    if (S_ISDIR(st.st_mode)) return os_refusal(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure::message(not_regular_message(target)));
  } else if (errno != ENOENT) {
    return os_refusal(errno);
  }
  const int flags = access | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : 0) | (may_create ? O_CREAT : 0);
  const int raw = retry_eintr([&] { return ::openat(at.dir.get(), at.name.c_str(), flags, 0666); });
  if (raw < 0) return os_refusal(errno);
  UniqueFd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return os_refusal(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure::message(not_regular_message(target)));
  return fd;
}

// Writes all of `content` through the open file and describes it.
Mutation<protocol::FileMetadata> write_through(int fd, const std::string& target, std::string_view content) {
  if (auto ok = write_all(fd, content); !ok) return os_refusal(ok.error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_refusal(errno);
  return build_metadata(target, st, protocol::FileKind::file);
}

// The in-place write: the same file truncated and rewritten (same inode, hard
// links, owner and extended attributes kept), or every byte added at its end.
// Nothing is synchronised to disk; a failure part-way leaves the file
// truncated or partly written.
Mutation<protocol::FileMetadata> write_in_place(const std::string& target, std::string_view content, WriteMode mode,
                                                bool may_create) {
  const bool append = mode == WriteMode::append;
  auto fd = open_in_place(target, O_WRONLY, append, may_create);
  if (!fd) return std::unexpected(fd.error());
  // Truncated through the descriptor once it is known to be a regular file.
  if (!append && ::ftruncate(fd->get(), 0) != 0) return os_refusal(errno);
  return write_through(fd->get(), target, content);
}

// The checked append after a digest precondition: the file is hashed through
// the descriptor the bytes then go through, so the append lands on the very
// file whose digest matched.
Mutation<protocol::FileMetadata> append_after_digest(const std::string& target, std::string_view content,
                                                     const std::string& expected) {
  auto fd = open_in_place(target, O_RDWR, true, false);
  if (!fd) return std::unexpected(fd.error());
  auto digest = sha256_descriptor(fd->get());
  if (!digest) return os_refusal(digest.error());
  if (!digest_matches(expected, *digest)) {
    return std::unexpected(ReadFailure::message("file changed while the checked append was being prepared"));
  }
  return write_through(fd->get(), target, content);
}

}  // namespace

bool digest_matches(std::string_view expected, std::string_view actual) {
  return text::equals_ignore_ascii_case(text::trim(expected), actual);
}

protocol::JobResult write(std::string_view path, std::string_view content, WriteMode mode,
                          const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job) {
  if (content.size() > kMaxWriteBytes) return error_message(limit_message());
  auto target = policy.authorize_write_path_for(path, job);
  if (!target) return path_error_result(target.error());
  if (std::string parent = parent_of(*target); !parent.empty() && !stat_path(parent, true)) {
    return error_message(fmt::format("parent directory does not exist: {}", path_string(parent)));
  }
  auto meta = write_in_place(*target, content, mode, true);
  if (!meta) return meta.error().to_result();
  return protocol::JobResult::Metadata{std::move(*meta)};
}

Mutation<protocol::FileMetadata> write_checked_inner(std::string_view path, std::string_view content, WriteMode mode,
                                                     const std::optional<std::string>& expected_sha256,
                                                     bool create_only, bool must_exist,
                                                     const security::SecurityPolicy& policy,
                                                     const protocol::JobSecurityPolicy& job,
                                                     std::optional<std::string_view> scanned_under) {
  auto refuse = [](std::string text) { return std::unexpected(ReadFailure::message(std::move(text))); };
  if (content.size() > kMaxWriteBytes) return refuse(limit_message());
  if (create_only && must_exist) return refuse("create_only and must_exist are mutually exclusive");
  if (create_only && expected_sha256) return refuse("create_only cannot be combined with expected_sha256");
  auto authorised = policy.authorize_write_path_for(path, job);
  if (!authorised) return std::unexpected(read_security_error(authorised.error()));
  const std::string& target = *authorised;
  if (std::string parent = parent_of(target); !parent.empty() && !exists(parent)) {
    return refuse(fmt::format("parent directory does not exist: {}", path_string(parent)));
  }
  if (job.profile != protocol::SecurityProfile::developer && scanned_under != std::string_view(target) &&
      content_has_secret(content, target)) {
    return std::unexpected(ReadFailure::blocked(protocol::SecurityBlockKind::authentication_secret));
  }
  const bool existed = exists(target);

  if (create_only) {
    if (existed) return refuse(fmt::format("create_only target already exists: {}", path_string(target)));
    return create_whole(target, content);
  }
  if (must_exist && !existed) return refuse(fmt::format("write target must already exist: {}", path_string(target)));
  if (expected_sha256) {
    if (!existed) return refuse(fmt::format("expected_sha256 requires an existing file: {}", path_string(target)));
    auto st = stat_path(target, true);
    if (!st) return std::unexpected(os_failure(st.error()));
    if (!S_ISREG(st->st_mode)) {
      return refuse(fmt::format("expected_sha256 requires a regular file: {}", path_string(target)));
    }
    auto digest = sha256_path(target);
    if (!digest) return std::unexpected(os_failure(digest.error()));
    if (!digest_matches(*expected_sha256, *digest)) {
      return refuse(fmt::format("file changed since it was read: expected sha256 {}, found {}",
                                text::trim(*expected_sha256), *digest));
    }
  }
  if (mode == WriteMode::rewrite) {
    if (existed) return rewrite_existing(target, content, expected_sha256, must_exist);
    return create_whole(target, content);
  }

  if (expected_sha256) return append_after_digest(target, content, *expected_sha256);
  return write_in_place(target, content, WriteMode::append, !must_exist);
}

protocol::JobResult create_directory(std::string_view path, const security::SecurityPolicy& policy,
                                     const protocol::JobSecurityPolicy& job) {
  auto target = policy.authorize_write_path_for(path, job);
  if (!target) return path_error_result(target.error());
  // Down from "/" one component at a time, each directory opened without
  // following a link, so a link swapped in cannot send the creation elsewhere.
  // Each is opened as a path only: an ancestor that may be searched but not
  // read (mode 0711) is passed through as `mkdir -p` passes it.
  auto dir = security::open_no_follow("/", security::kDirectoryPathFlags);
  if (!dir) return error_result(dir.error());
  size_t pos = 1;
  while (pos < target->size()) {
    size_t end = target->find('/', pos);
    if (end == std::string::npos) end = target->size();
    std::string name = target->substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    const bool made = ::mkdirat(dir->get(), name.c_str(), 0777) == 0;
    const int mkdir_errno = made ? 0 : errno;
    if (!made && mkdir_errno != EEXIST) return error_result(Error::os(mkdir_errno));
    auto next = security::open_beneath(dir->get(), name, security::kDirectoryPathFlags);
    if (!next) {
      // Something other than a directory is in the way: the target itself
      // reads as existing, an ancestor as not a directory.
      if (mkdir_errno == EEXIST && pos >= target->size()) return error_result(Error::os(EEXIST));
      if (mkdir_errno == EEXIST) return error_result(Error::os(ENOTDIR));
      return error_result(next.error());
    }
    dir = std::move(next);
  }
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return error_result(Error::os(errno));
  return protocol::JobResult::Metadata{build_metadata(*target, st, kind_of(st.st_mode))};
}

protocol::JobResult write_file(const protocol::JobRequest::WriteFile& request, const jobs::JobContext& ctx) {
  return write(request.path, request.content, request.mode, ctx.policy, ctx.job);
}

protocol::JobResult write_file_checked(const protocol::JobRequest::WriteFileChecked& request,
                                       const jobs::JobContext& ctx) {
  auto meta = write_checked_inner(request.path, request.content, request.mode, request.expected_sha256,
                                  request.create_only, request.must_exist, ctx.policy, ctx.job,
                                  ctx.request_scanned ? std::optional<std::string_view>(request.path) : std::nullopt);
  if (!meta) return meta.error().to_result();
  return protocol::JobResult::Metadata{std::move(*meta)};
}

protocol::JobResult create_directory(const protocol::JobRequest::CreateDirectory& request,
                                     const jobs::JobContext& ctx) {
  return create_directory(request.path, ctx.policy, ctx.job);
}

}  // namespace palix::files
