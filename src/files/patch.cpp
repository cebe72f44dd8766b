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

// One file of a batch between its preparation and the end of the job.
struct PreparedBatchPatch {
  std::string target;
  std::string before_sha256;
  std::string content;
  uint64_t replacements = 0;
  mode_t mode = 0;
  std::optional<std::string> temp;
};

// A target whose old file is kept under `backup`, its new content in place.
struct Exchanged {
  std::string target;
  std::string backup;
};

// Counts of each byte value in a text, to pick the rarest byte of a needle.
using ByteCounts = std::array<uint64_t, 256>;

ByteCounts count_bytes(std::string_view text) {
  ByteCounts counts{};
  for (unsigned char c : text) ++counts[c];
  return counts;
}

// Offsets of the non-overlapping occurrences of `needle`, leftmost first.
// Candidates come from memchr of the needle's rarest byte (by `counts`),
// each verified whole; when candidates turn out mostly false, the rest of
// the text is searched with memmem, so no text makes the scan quadratic.
std::vector<size_t> occurrences(std::string_view text, std::string_view needle, const ByteCounts& counts) {
  std::vector<size_t> found;
  const size_t n = needle.size();
  size_t anchor = 0;
  for (size_t i = 1; i < n; ++i) {
    if (counts[static_cast<unsigned char>(needle[i])] < counts[static_cast<unsigned char>(needle[anchor])]) anchor = i;
  }
  const char key = needle[anchor];
  size_t pos = 0;
  uint64_t misses = 0;
  while (pos + n <= text.size()) {
    if (misses > 64 + pos / 32) {
      const void* hit = ::memmem(text.data() + pos, text.size() - pos, needle.data(), n);
      if (!hit) break;
      size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      found.push_back(at);
      pos = at + n;
      continue;
    }
    const size_t last = text.size() - n + anchor;  // the last place the key can sit
    const void* hit = std::memchr(text.data() + pos + anchor, key, last - (pos + anchor) + 1);
    if (!hit) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data()) - anchor;
    if (std::memcmp(text.data() + at, needle.data(), n) == 0) {
      found.push_back(at);
      pos = at + n;
    } else {
      ++misses;
      pos = at + 1;
    }
  }
  return found;
}

struct ReadSource {
  std::string target;
  std::string bytes;
  std::string before_sha256;
  mode_t mode = 0;
};

// Steps 1 to 6 of reading a file to patch: authorisation, kind, size, bytes
// and the caller's digest.
Mutation<ReadSource> read_source(std::string_view path, std::string_view expected_sha256, bool batch,
                                 const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job) {
  auto target = policy.authorize_existing_path_for(path, job);
  if (!target) return std::unexpected(read_security_error(target.error()));
  auto st = stat_path(*target, true);
  if (!st) return refuse(st.error());
  if (!S_ISREG(st->st_mode)) return refuse(fmt::format("not a regular file: {}", path_string(*target)));
  auto too_large = [&] {
    constexpr uint64_t mib = kMaxPatchSourceBytes / (1024 * 1024);
    return batch ? refuse(fmt::format("patch source exceeds {} MiB limit: {}", mib, path_string(*target)))
                 : refuse(fmt::format("patch source exceeds {} MiB limit", mib));
  };
  if (static_cast<uint64_t>(st->st_size) > kMaxPatchSourceBytes) return too_large();
  auto file = open_regular(*target);
  if (!file) return refuse(file.error());
  // One byte past the limit shows a file that grew since its size was taken.
  auto bytes = read_prefix(file->fd.get(), kMaxPatchSourceBytes + 1, static_cast<uint64_t>(file->st.st_size));
  if (!bytes) return refuse(bytes.error());
  if (bytes->size() > kMaxPatchSourceBytes) return too_large();
  ReadSource source{.target = std::move(*target), .bytes = std::move(*bytes), .mode = file->st.st_mode};
  source.before_sha256 = sha256_bytes(source.bytes);
  if (!digest_matches(expected_sha256, source.before_sha256)) {
    if (batch) return refuse(fmt::format("file changed since it was read: {}", path_string(source.target)));
    return refuse(fmt::format("file changed since it was read: expected sha256 {}, found {}",
                              text::trim(expected_sha256), source.before_sha256));
  }
  if (!text::is_valid_utf8(source.bytes)) return refuse("patch requires UTF-8 text");
  return source;
}

Mutation<PatchedText> patch_source(const ReadSource& source, std::span<const protocol::TextPatchEdit> edits, bool batch,
                                   const protocol::JobSecurityPolicy& job) {
  auto patched = apply_edits(source.bytes, edits, batch ? &source.target : nullptr);
  if (!patched) return patched;
  if (job.profile != protocol::SecurityProfile::developer && content_has_secret(patched->text, source.target)) {
    return std::unexpected(ReadFailure::blocked(protocol::SecurityBlockKind::authentication_secret));
  }
  return patched;
}

void cleanup_patch_temps(std::vector<PreparedBatchPatch>& prepared) {
  for (auto& file : prepared) {
    if (file.temp) remove_temp(*file.temp);
  }
}

// Puts each old file back with one rename over the target, last exchanged
// first; never stops early. True when every file was restored.
bool rollback_batch_patch(const std::vector<Exchanged>& exchanged) {
  bool complete = true;
  for (auto it = exchanged.rbegin(); it != exchanged.rend(); ++it) {
    if (!step("restored") || ::rename(it->backup.c_str(), it->target.c_str()) != 0) complete = false;
  }
  if (!exchanged.empty()) (void)sync_parent_directory(exchanged.front().target);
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
  if (auto ok = step("backup_linked"); !ok) return ok;
  if (::link(file.target.c_str(), backup.c_str()) != 0) {
    const int err = errno;
    if (!link_unsupported(err)) return fail_os(err);
    if (::rename(file.target.c_str(), backup.c_str()) != 0) return fail_os(errno);
    target_moved = true;
  }
  return replace_file(*file.temp, file.target);
}

}  // namespace

Mutation<PatchedText> apply_edits(std::string_view text, std::span<const protocol::TextPatchEdit> edits,
                                  const std::string* batch_target) {
  PatchedText out{.text = std::string(text)};
  // Byte counts of the original text: close enough for later texts, since
  // they only steer the search.
  const ByteCounts counts = count_bytes(text);
  for (const auto& edit : edits) {
    if (edit.old_text.empty()) return refuse("patch old text must not be empty");
    if (edit.expected_occurrences == 0) return refuse("expected_occurrences must be at least 1");
    auto found = occurrences(out.text, edit.old_text, counts);
    if (found.size() != edit.expected_occurrences) {
      if (batch_target) {
        return refuse(fmt::format("patch precondition failed for {}: expected {} occurrence(s), found {}",
                                  path_string(*batch_target), edit.expected_occurrences, found.size()));
      }
      return refuse(fmt::format("patch precondition failed: expected {} occurrence(s), found {}",
                                edit.expected_occurrences, found.size()));
    }
    // The size of the result is known before anything is built.
    const unsigned __int128 size = static_cast<unsigned __int128>(out.text.size()) -
                                   static_cast<unsigned __int128>(found.size()) * edit.old_text.size() +
                                   static_cast<unsigned __int128>(found.size()) * edit.new_text.size();
    if (size > kMaxPatchResultBytes) {
      if (batch_target) {
        return refuse(
            fmt::format("patch result exceeds {} byte limit: {}", kMaxPatchResultBytes, path_string(*batch_target)));
      }
      return refuse(fmt::format("patch result exceeds {} byte limit", kMaxPatchResultBytes));
    }
    if (edit.new_text.size() == edit.old_text.size()) {
      // Same length: the replacements go over the old bytes in place.
      for (size_t at : found) out.text.replace(at, edit.new_text.size(), edit.new_text);
    } else {
      std::string next;
      next.reserve(static_cast<size_t>(size));
      size_t from = 0;
      for (size_t at : found) {
        next.append(out.text, from, at - from);
        next.append(edit.new_text);
        from = at + edit.old_text.size();
      }
      next.append(out.text, from, std::string::npos);
      out.text = std::move(next);
    }
    const uint64_t room = std::numeric_limits<uint64_t>::max() - out.replacements;
    out.replacements += std::min(room, edit.expected_occurrences);
  }
  return out;
}

Mutation<protocol::FilePatchResult> patch_inner(std::string_view path, std::string_view expected_sha256,
                                                std::span<const protocol::TextPatchEdit> edits,
                                                const security::SecurityPolicy& policy,
                                                const protocol::JobSecurityPolicy& job) {
  if (edits.empty()) return refuse("patch requires at least one edit");
  if (edits.size() > kMaxPatchEdits) return refuse("patch accepts at most 128 edits per file");
  auto source = read_source(path, expected_sha256, false, policy, job);
  if (!source) return std::unexpected(source.error());
  auto patched = patch_source(*source, edits, false, job);
  if (!patched) return std::unexpected(patched.error());
  const std::string& target = source->target;

  auto temp = write_patch_temp(target, patched->text, source->mode);
  if (!temp) return refuse(temp.error());
  auto again = sha256_path(target);
  if (!again || *again != source->before_sha256) {
    remove_temp(*temp);
    if (!again) return refuse(again.error());
    return refuse("file changed while the patch was being prepared; original left untouched");
  }
  if (auto ok = replace_file(*temp, target); !ok) {
    remove_temp(*temp);
    return refuse(ok.error());
  }
  auto after = sha256_path(target);
  if (!after) return refuse(after.error());
  auto meta = metadata_for(target);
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
    auto patched = patch_source(*source, spec.edits, true, job);
    if (!patched) return std::unexpected(patched.error());
    if (!seen.insert(source->target).second) {
      return refuse(fmt::format("patch_many contains the same file more than once: {}", path_string(source->target)));
    }
    total += patched->text.size();
    if (total > kMaxBatchResultBytes) {
      return refuse(fmt::format("patch_many results exceed {} byte limit", kMaxBatchResultBytes));
    }
    prepared.push_back({.target = std::move(source->target),
                        .before_sha256 = std::move(source->before_sha256),
                        .content = std::move(patched->text),
                        .replacements = patched->replacements,
                        .mode = source->mode});
  }

  // Phase 2: the temporary files.
  for (auto& file : prepared) {
    auto temp = write_patch_temp(file.target, file.content, file.mode);
    if (!temp) {
      cleanup_patch_temps(prepared);
      return refuse(temp.error());
    }
    file.temp = std::move(*temp);
  }

  // Phase 3: no file changed since it was read.
  for (auto& file : prepared) {
    auto again = sha256_path(file.target);
    if (!again || *again != file.before_sha256) {
      cleanup_patch_temps(prepared);
      if (!again) return refuse(again.error());
      return refuse(fmt::format("file changed while batch patch was being prepared: {}", path_string(file.target)));
    }
  }

  // Phase 4: the exchange.
  std::vector<Exchanged> exchanged;
  for (auto& file : prepared) {
    std::string backup = backup_path_for(file.target);
    bool target_moved = false;
    if (auto ok = exchange_one(file, backup, target_moved); !ok) {
      bool restored = true;
      if (target_moved) {
        restored = ::rename(backup.c_str(), file.target.c_str()) == 0;
      } else {
        remove_temp(backup);
      }
      cleanup_patch_temps(prepared);
      restored = rollback_batch_patch(exchanged) && restored;
      return exchange_failure(ok.error(), restored);
    }
    file.temp.reset();
    exchanged.push_back({file.target, std::move(backup)});
  }

  // Phase 5: the results.
  std::vector<protocol::FilePatchResult> results;
  results.reserve(prepared.size());
  for (auto& file : prepared) {
    auto meta = [&]() -> Result<protocol::FileMetadata> {
      if (auto ok = step("collected"); !ok) return std::unexpected(std::move(ok.error()));
      return metadata_for(file.target);
    }();
    if (!meta) return exchange_failure(meta.error(), rollback_batch_patch(exchanged));
    results.push_back({.metadata = std::move(*meta),
                       .before_sha256 = std::move(file.before_sha256),
                       .after_sha256 = sha256_bytes(file.content),
                       .replacements = file.replacements});
  }

  // Phase 6: the backups go; one that stays is harmless.
  for (const auto& pair : exchanged) {
    if (step("backup_removed")) remove_temp(pair.backup);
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
