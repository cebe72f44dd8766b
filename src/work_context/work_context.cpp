/*
 * Builds the answer to a work-context job for a path. `work_context` hands the job's policy and
 * managers to `work_context_result`, which calls `inspect_work_context_path` to authorise the
 * path, take its kind and choose a work directory. `detect_git_context` then walks upward from
 * that directory, one allowed-root level at a time, to a ".git" entry. It reads ".git",
 * "commondir", HEAD, and a loose ref or "packed-refs", each through `read_git_text`, which
 * authorises, size-caps and UTF-8-checks the file. Finally, each manager that is present lists its
 * records under the work directory.
 */
#include "work_context/work_context.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "common/text.h"
#include "files/atomic_write.h"
#include "files/filesystem_files.h"
#include "processes/process_manager.h"
#include "search/manager.h"
#include "security/security_policy.h"
#include "terminals/terminal_manager.h"

namespace palix::files {

namespace {

using protocol::JobResult;

// Adds a slash only when `dir` lacks one: ("/a", "b") gives "/a/b", ("/", ".git") gives "/.git",
// and an empty `dir` gives "/b".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool within_some_root(std::string_view path, const security::SecurityPolicy& policy) {
  for (const auto& root : policy.roots()) {
    if (security::path_is_within(path, root)) return true;
  }
  return false;
}

// A git file read as text: authorised under the roots and the job's rules,
// opened without following a link or blocking on a FIFO, a regular file of at
// most `cap` bytes, valid UTF-8. Anything else reads as nothing.
std::optional<std::string> read_git_text(std::string_view path, uint64_t cap, const security::SecurityPolicy& policy,
                                         const security::PathProtection& protection) {
  // A NUL byte would cut the path short once it reaches the system call, so such a path is refused
  // outright.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  auto authorised = policy.authorize_existing_path_for(path, protection);
  if (!authorised) return std::nullopt;
  auto file = open_regular(*authorised);
  if (!file) return std::nullopt;
  const auto size = static_cast<uint64_t>(file->st.st_size);
  if (size > cap) return std::nullopt;
  // One byte more than `cap` is requested, so content past the cap, such as a file that grew after
  // its size was taken, shows as too long instead of being cut short.
  auto content = read_prefix(file->fd.get(), cap + 1, size);
  if (!content || content->size() > cap || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

// A directory named by a git file, resolved on the file system first (the
// relative paths of worktrees and submodules climb with ".."), then
// authorised like any path: it must lie inside an allowed root.
std::optional<std::string> authorise_git_directory(std::string_view path, const security::SecurityPolicy& policy,
                                                   const security::PathProtection& protection) {
  auto resolved = security::canonicalize(path);
  if (!resolved) return std::nullopt;
  auto authorised = policy.authorize_existing_path_for(*resolved, protection);
  if (!authorised) return std::nullopt;
  return std::move(*authorised);
}

// Pieces of `line` (valid UTF-8) between runs of white space.
std::vector<std::string_view> fields(std::string_view line) {
  // `decode_at` advances `pos` by one code point, and `at` keeps that point's start, so fields are
  // byte slices on code-point boundaries: "abc  refs/heads/main" gives "abc" and
  // "refs/heads/main".
  constexpr size_t kNone = std::string_view::npos;
  std::vector<std::string_view> out;
  size_t pos = 0;
  size_t start = kNone;
  while (pos < line.size()) {
    const size_t at = pos;
    const bool space = text::is_unicode_whitespace(text::decode_at(line, pos));
    if (space && start != kNone) {
      out.push_back(line.substr(start, at - start));
      start = kNone;
    } else if (!space && start == kNone) {
      start = at;
    }
  }
  // A last field with no white space after it is kept too.
  if (start != kNone) out.push_back(line.substr(start));
  return out;
}

}  // namespace

// This is a plain substring test, so "refs/heads/a..b" is refused as well as "refs/../x".
bool safe_ref_name(std::string_view ref) {
  return !ref.empty() && !ref.starts_with('/') && ref.find("..") == std::string_view::npos &&
         ref.find('\0') == std::string_view::npos;
}

std::optional<std::string> read_packed_ref(std::string_view packed_refs, std::string_view ref,
                                           const security::SecurityPolicy& policy,
                                           const security::PathProtection& protection) {
  auto content = read_git_text(packed_refs, kMaxPackedRefsBytes, policy, protection);
  if (!content) return std::nullopt;
  for (std::string_view line : split_lines(*content)) {
    // Lines keep their terminator, so "\n" and then "\r" are stripped; this also handles CRLF
    // files.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // "#" lines are headers and "^" lines hold peeled tag targets; neither names a ref.
    if (line.starts_with('#') || line.starts_with('^')) continue;
    const auto pieces = fields(line);
    // The first match wins, and its hash is returned without any check of its form.
    if (pieces.size() >= 2 && pieces[1] == ref) return std::string(pieces[0]);
  }
  return std::nullopt;
}

std::optional<protocol::VersionControlContext> detect_git_context(std::string_view work_directory,
                                                                  const security::SecurityPolicy& policy,
                                                                  const security::PathProtection& protection) {
  std::string current(work_directory);
  std::string git_dir;
  for (;;) {
    // Roots are checked before each level's ".git" is examined, so the walk never looks above the
    // allowed roots.
    if (!within_some_root(current, policy)) return std::nullopt;
    const std::string entry = join(current, ".git");
    // The link is not followed, so a ".git" link is neither a directory nor a regular file and
    // falls through to the next level up.
    auto st = stat_path(entry, false);
    if (st && S_ISDIR(st->st_mode)) {
      git_dir = entry;
      break;
    }
    if (st && S_ISREG(st->st_mode)) {
      auto pointer = read_git_text(entry, kMaxGitFileBytes, policy, protection);
      if (!pointer) return std::nullopt;
      const std::string_view line = text::trim(*pointer);
      if (line.size() <= 6 || !line.starts_with("gitdir:")) return std::nullopt;
      const std::string_view target = text::trim(line.substr(7));
      // A relative target is joined to the directory holding ".git", so "gitdir:
      // ../.git/worktrees/w" under "/work/w" becomes "/work/w/../.git/worktrees/w", which
      // canonicalising then resolves.
      git_dir = target.starts_with('/') ? std::string(target) : join(current, target);
      break;
    }
    // Missing, unreadable, a link or anything else: look one level up.
    std::string parent = parent_of(current);
    // An empty parent means the top was reached without finding a repository.
    if (parent.empty()) return std::nullopt;
    current = std::move(parent);
  }

  auto authorised_git_dir = authorise_git_directory(git_dir, policy, protection);
  if (!authorised_git_dir) return std::nullopt;
  git_dir = std::move(*authorised_git_dir);

  // Refs are looked up under the common directory. It stays the git directory unless "commondir"
  // names another one that can be read and authorised; any failure there falls back silently.
  std::string common_dir = git_dir;
  if (auto pointer = read_git_text(join(git_dir, "commondir"), kMaxGitFileBytes, policy, protection)) {
    const std::string_view target = text::trim(*pointer);
    const std::string named = target.starts_with('/') ? std::string(target) : join(git_dir, target);
    if (auto authorised = authorise_git_directory(named, policy, protection)) common_dir = std::move(*authorised);
  }

  auto head = read_git_text(join(git_dir, "HEAD"), kMaxGitFileBytes, policy, protection);
  // Without a readable HEAD there is no context at all, even though a repository was found.
  if (!head) return std::nullopt;
  const std::string_view t = text::trim(*head);

  // The root is the directory holding ".git", not the git directory it may point to elsewhere.
  protocol::VersionControlContext context{.system = "git", .root = path_string(current)};
  if (t.empty()) {
    // Neither branch nor revision.
  } else if (t.size() <= 4) {
    context.revision = std::string(t);
  } else if (t.starts_with("ref: ")) {
    const std::string_view ref = t.substr(5);
    constexpr std::string_view kHeads = "refs/heads/";
    // "refs/heads/main" gives branch "main", while "refs/tags/v1" is kept whole. The branch is set
    // even when the ref is refused below, leaving the revision empty.
    context.branch = std::string(ref.size() > 10 && ref.starts_with(kHeads) ? ref.substr(kHeads.size()) : ref);
    // A ref is looked up only as a name below the common directory, never as
    // a path that climbs out of it or starts anywhere else.
    if (safe_ref_name(ref)) {
      // A readable loose ref file wins; "packed-refs" is consulted only when it is missing or
      // refused, and a miss there leaves no revision.
      if (auto loose = read_git_text(join(common_dir, ref), kMaxGitFileBytes, policy, protection)) {
        context.revision = std::string(text::trim(*loose));
      } else {
        context.revision = read_packed_ref(join(common_dir, "packed-refs"), ref, policy, protection);
      }
    }
  } else {
    // Detached HEAD holds the revision directly.
    context.revision = std::string(t);
  }
  return context;
}

std::expected<WorkContextPath, jobs::ReadFailure> inspect_work_context_path(std::string_view path,
                                                                            const security::SecurityPolicy& policy,
                                                                            const protocol::JobSecurityPolicy& job) {
  const security::PathProtection protection(job);
  auto authorised = policy.authorize_existing_path_for(path, protection);
  if (!authorised) return std::unexpected(jobs::read_security_error(authorised.error()));
  // Links are followed here, so the kind is that of the target; the path is already the authorised
  // one.
  auto st = stat_path(*authorised, true);
  if (!st) return std::unexpected(jobs::ReadFailure::message(st.error().message()));

  WorkContextPath out;
  out.kind = kind_of(st->st_mode);
  if (S_ISDIR(st->st_mode)) {
    out.work_directory = *authorised;
  } else {
    // A non-directory with no parent has no work directory, which is an error rather than an empty
    // context.
    out.work_directory = parent_of(*authorised);
    if (out.work_directory.empty()) return std::unexpected(jobs::ReadFailure::message("work path has no parent"));
  }
  out.path = std::move(*authorised);
  // No repository, or an unreadable one, leaves this empty; it never fails the inspection.
  out.version_control = detect_git_context(out.work_directory, policy, protection);
  return out;
}

JobResult work_context_result(const security::SecurityPolicy& policy, const jobs::JobManagers& managers,
                              std::string_view path, const protocol::JobSecurityPolicy& job) {
  auto inspected = inspect_work_context_path(path, policy, job);
  if (!inspected) return inspected.error().to_result();

  // The path reported is the authorised one, not the request's own text.
  protocol::WorkContext context{.path = path_string(inspected->path),
                                .kind = inspected->kind,
                                .version_control = std::move(inspected->version_control)};
  // One registry at a time, each only for its own listing.
  if (managers.processes) {
    // Listing is done in a fixed order: processes, then searches, then terminals. The first
    // failure returns only that error and drops everything gathered so far.
    auto listed = managers.processes->list_under_root(inspected->work_directory, job);
    if (!listed) return error_message(listed.error().message());
    context.managed_processes = std::move(*listed);
  }
  if (managers.searches) {
    auto listed = managers.searches->list_under_root(inspected->work_directory, job);
    if (!listed) return listed.error().to_result();
    context.searches = std::move(*listed);
  }
  if (managers.terminals) {
    auto listed = managers.terminals->list_under_root(inspected->work_directory, job);
    if (!listed) return listed.error().to_result();
    context.terminals = std::move(*listed);
  }
  return JobResult(JobResult::WorkContext{std::move(context)});
}

protocol::JobResult work_context(const protocol::JobRequest::WorkContext& request, const jobs::JobContext& ctx) {
  return work_context_result(ctx.policy, ctx.managers, request.path, ctx.job);
}

}  // namespace palix::files
