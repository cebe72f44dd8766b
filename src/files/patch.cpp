// patch_file and patch_files: exact text replacements, preconditions on the
// digest and the occurrence counts, atomic replacement of each file, and for a
// batch an exchange that can be rolled back.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "common/text.h"
#include "files/atomic_write.h"
#include "files/filesystem_files.h"
#include "files/filesystem_policy.h"
#include "files/handlers.h"
#include "files/mutations.h"
#include "security/safe_open.h"
#include "security/security_policy.h"

namespace palix::files {

namespace {

std::unexpected<ReadFailure> refuse(std::string text) { return std::unexpected(ReadFailure::message(std::move(text))); }
std::unexpected<ReadFailure> refuse(const Error& error) { return refuse(error.message()); }

// One file of a batch between its preparation and the end of the job. Every
// step names it relative to `at`, its parent directory opened once without
// following a link.
struct PreparedBatchPatch {
  std::string target;
  TargetAt at;
  std::string before_sha256;
  std::string content;
  uint64_t replacements = 0;
  mode_t mode = 0;
  std::optional<std::string> temp;  // name in `at`
};

// A prepared file whose old file is kept under `backup`, its new content in place.
struct Exchanged {
  const PreparedBatchPatch* file;
  std::string backup;  // name in the file's directory
};

struct ReadSource {
  std::string target;
  TargetAt at;
  std::string bytes;
  std::string before_sha256;
  mode_t mode = 0;
};

// Steps 1 to 6 of reading a file to patch: authorisation, kind, size, bytes
// and the caller's digest. The file is opened relative to its parent, which
// every later step of the patch uses too.
Mutation<ReadSource> read_source(std::string_view path, std::string_view expected_sha256, bool batch,
                                 const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job) {
  auto target = policy.authorize_existing_path_for(path, job);
  if (!target) return std::unexpected(read_security_error(target.error()));
  auto at = open_target_parent(*target);
  if (!at) return refuse(at.error());
  auto file = open_regular_at(at->dir.get(), at->name, *target);
  if (!file) return refuse(file.error());
  auto too_large = [&] {
    constexpr uint64_t mib = kMaxPatchSourceBytes / (1024 * 1024);
    return batch ? refuse(fmt::format("patch source exceeds {} MiB limit: {}", mib, path_string(*target)))
                 : refuse(fmt::format("patch source exceeds {} MiB limit", mib));
  };
  if (static_cast<uint64_t>(file->st.st_size) > kMaxPatchSourceBytes) return too_large();
  // One byte past the limit shows a file that grew since its size was taken.
  auto bytes = read_prefix(file->fd.get(), kMaxPatchSourceBytes + 1, static_cast<uint64_t>(file->st.st_size));
  if (!bytes) return refuse(bytes.error());
  if (bytes->size() > kMaxPatchSourceBytes) return too_large();
  ReadSource source{
      .target = std::move(*target), .at = std::move(*at), .bytes = std::move(*bytes), .mode = file->st.st_mode};
  source.before_sha256 = sha256_bytes(source.bytes);
  if (!digest_matches(expected_sha256, source.before_sha256)) {
    if (batch) return refuse(fmt::format("file changed since it was read: {}", path_string(source.target)));
    return refuse(fmt::format("file changed since it was read: expected sha256 {}, found {}",
                              text::trim(expected_sha256), source.before_sha256));
  }
  if (!text::is_valid_utf8(source.bytes)) return refuse("patch requires UTF-8 text");
  return source;
}

// The new text is refused when it holds an authentication secret, unless the profile is developer.
Mutation<void> refuse_secrets(const PatchedText& patched, const std::string& target,
                              const protocol::JobSecurityPolicy& job) {
  if (job.profile != protocol::SecurityProfile::developer && content_has_secret(patched.text, target)) {
    return std::unexpected(ReadFailure::blocked(protocol::SecurityBlockKind::authentication_secret));
  }
  return {};
}

void cleanup_patch_temps(std::vector<PreparedBatchPatch>& prepared) {
  for (auto& file : prepared) {
    if (file.temp) remove_temp(file.at, *file.temp);
  }
}

// Puts each old file back with one rename over the target, last exchanged
// first; never stops early. True when every file was restored.
bool rollback_batch_patch(const std::vector<Exchanged>& exchanged) {
  bool complete = true;
  for (auto it = exchanged.rbegin(); it != exchanged.rend(); ++it) {
    const TargetAt& at = it->file->at;
    if (!step("restored") || ::renameat(at.dir.get(), it->backup.c_str(), at.dir.get(), at.name.c_str()) != 0) {
      complete = false;
    }
  }
  for (const auto& pair : exchanged) (void)sync_directory(pair.file->at.dir.get());
  return complete;
}

std::unexpected<ReadFailure> exchange_failure(const Error& error, bool restored) {
  if (restored) return refuse(error);
  return refuse(fmt::format("{}; batch patch rollback was incomplete", error.message()));
}

bool link_unsupported(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK; }

// Keeps the old file under `backup` while the new one takes the target's
// place. A hard link keeps the target's path occupied throughout, so a crash
// leaves the old or the new file there, never nothing; where the file system
// has no hard links the old file is renamed aside first. Returns whether the
// old file is still at the target after a failure of the final rename.
Result<void> exchange_one(const PreparedBatchPatch& file, const std::string& backup, bool& target_moved) {
  target_moved = false;
  const int dir = file.at.dir.get();
  const char* name = file.at.name.c_str();
  int err = step_errno("backup_linked");
  if (err == 0 && ::linkat(dir, name, dir, backup.c_str(), 0) != 0) err = errno;
  if (err != 0) {
    if (!link_unsupported(err)) return fail_os(err);
    if (auto ok = step("backup_renamed"); !ok) return ok;
    if (::renameat(dir, name, dir, backup.c_str()) != 0) return fail_os(errno);
    target_moved = true;
  }
  return replace_file(file.at, *file.temp);
}

}  // namespace

Mutation<protocol::FilePatchResult> patch_inner(std::string_view path, std::string_view expected_sha256,
                                                std::span<const protocol::TextPatchEdit> edits,
                                                const security::SecurityPolicy& policy,
                                                const protocol::JobSecurityPolicy& job) {
  if (edits.empty()) return refuse("patch requires at least one edit");
  if (edits.size() > kMaxPatchEdits) return refuse("patch accepts at most 128 edits per file");
  auto source = read_source(path, expected_sha256, false, policy, job);
  if (!source) return std::unexpected(source.error());
  auto patched = apply_edits(source->bytes, edits, nullptr);
  if (!patched) return std::unexpected(patched.error());
  if (auto ok = refuse_secrets(*patched, source->target, job); !ok) return std::unexpected(ok.error());
  const std::string& target = source->target;

  const TargetAt& at = source->at;

  auto temp = write_patch_temp(at, patched->text, source->mode);
  if (!temp) return refuse(temp.error());
  auto again = sha256_at(at.dir.get(), at.name, target);
  if (!again || *again != source->before_sha256) {
    remove_temp(at, *temp);
    if (!again) return refuse(again.error());
    return refuse("file changed while the patch was being prepared; original left untouched");
  }
  if (auto ok = replace_file(at, *temp); !ok) {
    remove_temp(at, *temp);
    return refuse(ok.error());
  }
  auto after = sha256_at(at.dir.get(), at.name, target);
  if (!after) return refuse(after.error());
  auto meta = metadata_at(at.dir.get(), at.name, target);
  if (!meta) return refuse(meta.error());
  return protocol::FilePatchResult{.metadata = std::move(*meta),
                                   .before_sha256 = std::move(source->before_sha256),
                                   .after_sha256 = std::move(*after),
                                   .replacements = patched->replacements};
}

Mutation<std::vector<protocol::FilePatchResult>> patch_many_inner(std::span<const protocol::FilePatchSpec> files,
                                                                  const security::SecurityPolicy& policy,
                                                                  const protocol::JobSecurityPolicy& job) {
  if (files.empty()) return refuse("patch_many requires at least one file");
  if (files.size() > kMaxPatchFiles) return refuse(fmt::format("patch_many accepts at most {} files", kMaxPatchFiles));

  // Phase 1: every file read, checked and patched in memory; nothing on disk changes.
  std::vector<PreparedBatchPatch> prepared;
  std::set<std::string> seen;
  uint64_t total = 0;
  for (const auto& spec : files) {
    if (spec.edits.empty()) return refuse(fmt::format("patch requires at least one edit: {}", path_string(spec.path)));
    if (spec.edits.size() > kMaxPatchEdits) {
      return refuse(fmt::format("patch accepts at most 128 edits per file: {}", path_string(spec.path)));
    }
    auto source = read_source(spec.path, spec.expected_sha256, true, policy, job);
    if (!source) return std::unexpected(source.error());
    auto patched = apply_edits(source->bytes, spec.edits, &source->target);
    if (!patched) return std::unexpected(patched.error());
    // The batch's size is judged before its text is scanned.
    total += patched->text.size();
    if (total > kMaxBatchResultBytes) {
      return refuse(fmt::format("patch_many results exceed {} byte limit", kMaxBatchResultBytes));
    }
    if (auto ok = refuse_secrets(*patched, source->target, job); !ok) return std::unexpected(ok.error());
    if (!seen.insert(source->target).second) {
      return refuse(fmt::format("patch_many contains the same file more than once: {}", path_string(source->target)));
    }
    prepared.push_back({.target = std::move(source->target),
                        .at = std::move(source->at),
                        .before_sha256 = std::move(source->before_sha256),
                        .content = std::move(patched->text),
                        .replacements = patched->replacements,
                        .mode = source->mode});
  }

  // Phase 2: the temporary files.
  for (auto& file : prepared) {
    auto temp = write_patch_temp(file.at, file.content, file.mode);
    if (!temp) {
      cleanup_patch_temps(prepared);
      return refuse(temp.error());
    }
    file.temp = std::move(*temp);
  }

  // Phase 3: no file changed since it was read.
  for (auto& file : prepared) {
    auto again = sha256_at(file.at.dir.get(), file.at.name, file.target);
    if (!again || *again != file.before_sha256) {
      cleanup_patch_temps(prepared);
      if (!again) return refuse(again.error());
      return refuse(fmt::format("file changed while batch patch was being prepared: {}", path_string(file.target)));
    }
  }

  // Phase 4: the exchange.
  std::vector<Exchanged> exchanged;
  for (auto& file : prepared) {
    std::string backup = backup_name();
    bool target_moved = false;
    if (auto ok = exchange_one(file, backup, target_moved); !ok) {
      const int dir = file.at.dir.get();
      bool restored = true;
      if (target_moved) {
        restored = ::renameat(dir, backup.c_str(), dir, file.at.name.c_str()) == 0;
      } else {
        remove_temp(dir, backup);
      }
      cleanup_patch_temps(prepared);
      restored = rollback_batch_patch(exchanged) && restored;
      return exchange_failure(ok.error(), restored);
    }
    file.temp.reset();
    exchanged.push_back({&file, std::move(backup)});
  }

  // Phase 5: the results.
  std::vector<protocol::FilePatchResult> results;
  results.reserve(prepared.size());
  for (auto& file : prepared) {
    auto meta = [&]() -> Result<protocol::FileMetadata> {
      if (auto ok = step("collected"); !ok) return std::unexpected(std::move(ok.error()));
      return metadata_at(file.at.dir.get(), file.at.name, file.target);
    }();
    if (!meta) return exchange_failure(meta.error(), rollback_batch_patch(exchanged));
    results.push_back({.metadata = std::move(*meta),
                       .before_sha256 = std::move(file.before_sha256),
                       .after_sha256 = sha256_bytes(file.content),
                       .replacements = file.replacements});
  }

  // Phase 6: the backups go; one that stays is harmless.
  for (const auto& pair : exchanged) {
    if (step("backup_removed")) remove_temp(pair.file->at, pair.backup);
  }
  return results;
}

protocol::JobResult patch_file(const protocol::JobRequest::PatchFile& request, const jobs::JobContext& ctx) {
  auto result = patch_inner(request.path, request.expected_sha256, request.edits, ctx.policy, ctx.job);
  if (!result) return result.error().to_result();
  return protocol::JobResult::FilePatched{std::move(*result)};
}

protocol::JobResult patch_files(const protocol::JobRequest::PatchFiles& request, const jobs::JobContext& ctx) {
  auto results = patch_many_inner(request.files, ctx.policy, ctx.job);
  if (!results) return results.error().to_result();
  return protocol::JobResult::FilesPatched{std::move(*results)};
}

}  // namespace palix::files
