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

Mutation<protocol::FileMetadata> metadata_result(const std::string& target) {
  auto meta = metadata_for(target);
  if (!meta) return std::unexpected(os_failure(meta.error()));
  return std::move(*meta);
}

// A new file appears whole or not at all: written to a temporary file and
// renamed into place only if nothing is there (EEXIST otherwise).
Mutation<protocol::FileMetadata> create_whole(const std::string& target, std::string_view content) {
  auto temp = write_patch_temp(target, content, 0666 & ~platform_fs::process_umask());
  if (!temp) return std::unexpected(os_failure(temp.error()));
  if (auto ok = install_new_file(*temp, target); !ok) {
    remove_temp(*temp);
    return std::unexpected(os_failure(ok.error()));
  }
  return metadata_result(target);
}

// Hashes the target again and compares it with the caller's digest.
Mutation<void> recheck_digest(const std::string& target, const std::string& expected, std::string_view changed) {
  auto digest = sha256_path(target);
  if (!digest) return std::unexpected(os_failure(digest.error()));
  if (!digest_matches(expected, *digest)) return std::unexpected(ReadFailure::message(std::string(changed)));
  return {};
}

Mutation<protocol::FileMetadata> rewrite_existing(const std::string& target, std::string_view content,
                                                  const std::optional<std::string>& expected_sha256, bool must_exist) {
  auto st = stat_path(target, true);
  if (!st) return std::unexpected(os_failure(st.error()));
  if (!S_ISREG(st->st_mode)) {
    return std::unexpected(
        ReadFailure::message(fmt::format("rewrite target is not a regular file: {}", path_string(target))));
  }
  auto temp = write_patch_temp(target, content, st->st_mode);
  if (!temp) return std::unexpected(os_failure(temp.error()));
  if (must_exist && !exists(target)) {
    remove_temp(*temp);
    return std::unexpected(ReadFailure::message("write target disappeared while the rewrite was being prepared"));
  }
  if (expected_sha256) {
    if (auto ok = recheck_digest(target, *expected_sha256, "file changed while the checked rewrite was being prepared");
        !ok) {
      remove_temp(*temp);
      return std::unexpected(ok.error());
    }
  }
  if (auto ok = replace_file(*temp, target); !ok) {
    remove_temp(*temp);
    return std::unexpected(os_failure(ok.error()));
  }
  return metadata_result(target);
}

// Attempts of a write that races another program, and the message when every one raced.
constexpr int kRaceAttempts = 3;
constexpr std::string_view kAppendChanged = "file changed while the append was being prepared";

// Whether the file `fd` was opened on is still the one at `target`, still
// `copied` bytes long and not modified since `before` was taken.
bool same_file_unchanged(int fd, const struct stat& before, uint64_t copied, const std::string& target) {
  struct stat now {};
  if (::fstat(fd, &now) != 0 || static_cast<uint64_t>(now.st_size) != copied ||
      now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return false;
  }
  auto at_path = stat_path(target, false);
  return at_path && at_path->st_ino == before.st_ino && at_path->st_dev == before.st_dev;
}

// The outcome of one attempt at a whole-file write: done, or raced by another
// program (the file appeared, or changed while its old bytes were copied).
struct Raced {};
using Attempt = std::expected<Mutation<protocol::FileMetadata>, Raced>;

Attempt put_once(const std::string& target, std::string_view content, WriteMode mode, bool may_create) {
  auto done = [](Mutation<protocol::FileMetadata> m) -> Attempt { return m; };
  auto failed = [&](const Error& e) { return done(std::unexpected(os_failure(e))); };
  auto st = stat_path(target, false);
  if (!st) {
    if (st.error().os_error() != ENOENT || !may_create) return failed(st.error());
    auto temp = write_patch_temp(target, content, 0666 & ~platform_fs::process_umask());
    if (!temp) return failed(temp.error());
    if (auto ok = install_new_file(*temp, target); !ok) {
      remove_temp(*temp);
      if (ok.error().os_error() == EEXIST) return std::unexpected(Raced{});
      return failed(ok.error());
    }
    return done(metadata_result(target));
  }
  // The target is canonical, so a link here is a dangling one (or one planted
  // since): it is not written through.
  if (S_ISLNK(st->st_mode)) return failed(Error::os(ELOOP));
  if (S_ISDIR(st->st_mode)) return failed(Error::os(EISDIR));
  if (!S_ISREG(st->st_mode)) return done(std::unexpected(ReadFailure::message(not_regular_message(target))));
  if (mode == WriteMode::rewrite) {
    auto temp = write_patch_temp(target, content, st->st_mode);
    if (!temp) return failed(temp.error());
    if (auto ok = replace_file(*temp, target); !ok) {
      remove_temp(*temp);
      return failed(ok.error());
    }
    return done(metadata_result(target));
  }
  // Append: the old bytes and the new ones go to the temporary file, which
  // replaces the target only if nobody changed the target meanwhile.
  auto old = open_regular(target);
  if (!old) {
    auto now = stat_path(target, false);
    if (!now || now->st_ino != st->st_ino || !S_ISREG(now->st_mode)) return std::unexpected(Raced{});
    return failed(old.error());
  }
  if (old->st.st_ino != st->st_ino || old->st.st_dev != st->st_dev) return std::unexpected(Raced{});
  auto temp = write_patch_temp_after(target, old->fd.get(), content, old->st.st_mode);
  if (!temp) return failed(temp.error());
  if (!same_file_unchanged(old->fd.get(), old->st, temp->copied, target)) {
    remove_temp(temp->path);
    return std::unexpected(Raced{});
  }
  if (auto ok = replace_file(temp->path, target); !ok) {
    remove_temp(temp->path);
    return failed(ok.error());
  }
  return done(metadata_result(target));
}

// Writes `content` to `target` so that a crash at any point leaves the old or
// the new content there, whole: a new file is installed only where nothing
// is; an existing regular file is replaced by a file holding `content`
// (rewrite) or its old bytes followed by `content` (append), with its
// permission bits. A race with another program is tried again up to
// `attempts` times in all; `changed` is the message when it persists.
Mutation<protocol::FileMetadata> put_whole(const std::string& target, std::string_view content, WriteMode mode,
                                           bool may_create, int attempts, std::string_view changed) {
  for (int attempt = 1;; ++attempt) {
    auto outcome = put_once(target, content, mode, may_create);
    if (outcome) return std::move(*outcome);
    if (attempt >= attempts) {
      if (mode == WriteMode::rewrite) return std::unexpected(os_failure(Error::os(EEXIST)));
      return std::unexpected(ReadFailure::message(std::string(changed)));
    }
  }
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
  auto meta = put_whole(*target, content, mode, true, kRaceAttempts, kAppendChanged);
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

  if (expected_sha256) {
    if (auto ok = recheck_digest(target, *expected_sha256, "file changed while the checked append was being prepared");
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  // An append checked against a digest is not tried again: the file it would
  // go on no longer has the digest its caller saw.
  if (expected_sha256) {
    return put_whole(target, content, WriteMode::append, !must_exist, 1,
                     "file changed while the checked append was being prepared");
  }
  return put_whole(target, content, WriteMode::append, !must_exist, kRaceAttempts, kAppendChanged);
}

protocol::JobResult create_directory(std::string_view path, const security::SecurityPolicy& policy,
                                     const protocol::JobSecurityPolicy& job) {
  auto target = policy.authorize_write_path_for(path, job);
  if (!target) return path_error_result(target.error());
  // Down from "/" one component at a time, each directory opened without
  // following a link, so a link swapped in cannot send the creation elsewhere.
  auto dir = security::open_directory("/");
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
    auto next = security::open_beneath(dir->get(), name, O_RDONLY | O_DIRECTORY);
    if (!next) {
      // Something other than a directory is in the way: the target itself
      // reads as existing, an ancestor as not a directory.
      if (mkdir_errno == EEXIST && pos >= target->size()) return error_result(Error::os(EEXIST));
      if (mkdir_errno == EEXIST) return error_result(Error::os(ENOTDIR));
      return error_result(next.error());
    }
    dir = std::move(next);
  }
  auto meta = metadata_for(*target);
  if (!meta) return error_result(meta.error());
  return protocol::JobResult::Metadata{std::move(*meta)};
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
