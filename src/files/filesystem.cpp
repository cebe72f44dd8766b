#include "files/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "files/filesystem_files.h"
#include "files/filesystem_policy.h"
#include "jobs/spread.h"
#include "jobs/text_output.h"
#include "platform/platform_fs.h"
#include "security/protected_paths.h"
#include "security/protocol_guard.h"
#include "security/safe_open.h"
#include "security/security_policy.h"

namespace palix::files {

namespace {

using protocol::JobResult;

// A listing prepares a directory's entries on up to 4 threads, one per 128
// entries, handed out 32 at a time.
constexpr size_t kMaxListThreads = 4;
constexpr size_t kListEntriesPerThread = 128;
constexpr size_t kListStatGrain = 32;

uint64_t clamp_limit(uint64_t value, uint64_t max) { return std::clamp<uint64_t>(value, 1, max); }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool is_developer(const protocol::JobSecurityPolicy& job) {
  return job.profile == protocol::SecurityProfile::developer;
}

std::string line_limit_message() {
  return fmt::format("line-based reads are limited to {} MiB source files", kMaxLineFileBytes / (1024 * 1024));
}

// A directory stream that owns its descriptor.
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() {
    if (dir_) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Orders entries by path, equal paths keeping their order, as a stable sort
// would. The paths are compared past the prefix they all share, and the
// entries are moved once, into place, rather than at every merge.
void sort_by_path(std::vector<protocol::FileMetadata>& entries) {
  const size_t n = entries.size();
  if (n < 2) return;
  size_t shared = entries[0].path.size();
  for (size_t i = 1; i < n && shared > 0; ++i) {
    const std::string& p = entries[i].path;
    shared = std::min(shared, p.size());
    shared = static_cast<size_t>(
        std::mismatch(p.begin(), p.begin() + static_cast<ptrdiff_t>(shared), entries[0].path.begin()).first -
        p.begin());
  }
  std::vector<std::pair<std::string_view, uint32_t>> order(n);
  for (size_t i = 0; i < n; ++i) {
    order[i] = {std::string_view(entries[i].path).substr(shared), static_cast<uint32_t>(i)};
  }
  std::sort(order.begin(), order.end());
  // Position i takes entry order[i].second: follow each cycle once.
  std::vector<uint32_t> source(n);
  for (size_t i = 0; i < n; ++i) source[i] = order[i].second;
  for (size_t start = 0; start < n; ++start) {
    if (source[start] == start) continue;
    protocol::FileMetadata held = std::move(entries[start]);
    size_t at = start;
    while (source[at] != start) {
      const size_t from = source[at];
      entries[at] = std::move(entries[from]);
      source[at] = static_cast<uint32_t>(at);
      at = from;
    }
    entries[at] = std::move(held);
    source[at] = static_cast<uint32_t>(at);
  }
}

}  // namespace

JobResult stat(std::string_view path, const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job) {
  auto authorised = policy.authorize_existing_path_for(path, job);
  if (!authorised) return path_error_result(authorised.error());
  const std::string& target = *authorised;

  auto st = stat_path(target, true);
  if (!st) return error_result(st.error());

  // Facts of the path itself, for everything that is not read through a descriptor.
  auto path_facts = [&] {
    protocol::FileStat out;
    out.metadata = build_metadata(target, *st, kind_of(st->st_mode));
    if (auto birth = platform_fs::birth_time(target.c_str())) out.created_unix_ms = file_time_unix_ms(*birth);
    return out;
  };
  const auto size = static_cast<uint64_t>(st->st_size);
  if (!S_ISREG(st->st_mode) || size > kMaxLineFileBytes) return JobResult::FileStat{path_facts()};

  // Digest and line count come through one descriptor, so both describe the
  // file that was opened even if the path changes meanwhile.
  auto file = open_known_regular(target);
  if (!file) {
    if (size <= kMaxHashedFileBytes) return error_result(file.error());
    return JobResult::FileStat{path_facts()};
  }
  protocol::FileStat out;
  const int fd = file->fd.get();
  out.metadata = build_metadata(target, file->st, protocol::FileKind::file);
  if (auto birth = platform_fs::birth_time(fd)) out.created_unix_ms = file_time_unix_ms(*birth);
  const auto opened_size = static_cast<uint64_t>(file->st.st_size);
  const bool hashed = opened_size <= kMaxHashedFileBytes;
  if (opened_size <= kMaxLineFileBytes) {
    // One read of the file serves the digest, the line count and the UTF-8
    // check. A failed read fails the stat only where a digest was due.
    auto summary = summarise_content(fd, hashed, kMaxLineFileBytes);
    if (summary) {
      out.sha256 = std::move(summary->sha256);
      out.line_count = summary->line_count;
    } else if (hashed) {
      return error_result(summary.error());
    }
  }
  return JobResult::FileStat{std::move(out)};
}

JobResult list(std::string_view path, uint64_t max_entries, uint64_t max_depth, const security::SecurityPolicy& policy,
               const protocol::JobSecurityPolicy& job) {
  auto authorised = policy.authorize_existing_path_for(path, job);
  if (!authorised) return path_error_result(authorised.error());
  const std::string& root = *authorised;

  auto st = stat_path(root, true);
  if (!st) return error_result(st.error());
  if (!S_ISDIR(st->st_mode)) return error_message(fmt::format("not a directory: {}", path_string(root)));

  const uint64_t entry_limit = clamp_limit(max_entries, kMaxListEntries);
  const uint64_t depth_limit = clamp_limit(max_depth, kMaxListDepth);
  const security::PathProtection protection(job);

  protocol::DirectoryListing listing;
  listing.path = path_string(root);
  std::deque<std::pair<std::string, uint64_t>> queue;
  queue.emplace_back(root, 0);
  // A directory's names are read in rounds of at most one more than the room
  // left, so no more are read than one by one. Each name's protection and
  // status are taken on a few threads when there are many (the status is a
  // path lookup in the kernel) into a small record that needs no allocation;
  // the entries are then built in the order read. Within a round, a name
  // before the room runs out is listed unless it is blocked, so only those
  // are looked up ahead; the one after them is listed only when a name before
  // it was blocked, and is looked up then.
  struct Facts {
    off_t size = 0;
    timespec modified{};
    mode_t mode = 0;
    int error = 0;
    bool blocked = false;
    bool looked_up = false;
  };
  std::string names;
  std::vector<size_t> name_ends;
  std::vector<Facts> facts;
  while (!queue.empty() && !listing.truncated) {
    auto [dir_path, level] = std::move(queue.front());
    queue.pop_front();
    // Directories were entries that were not links when they were met; a link
    // swapped in since is refused rather than followed.
    auto fd = security::open_directory(dir_path);
    if (!fd) return error_result(fd.error());
    const int dir_fd = fd->get();
    DIR* raw = ::fdopendir(dir_fd);
    if (!raw) return error_result(Error::os(errno));
    fd->release();  // the stream owns it now
    DirStream dir(raw);
    auto name_of = [&](size_t i) {
      const size_t begin = i == 0 ? 0 : name_ends[i - 1];
      return std::string_view(names).substr(begin, name_ends[i] - begin);
    };
    // `name` is the entry's name with its terminator, in `names`.
    auto look_up = [&](Facts& f, const char* name) {
      f.looked_up = true;
      struct stat entry_st {};
      if (::fstatat(dir_fd, name, &entry_st, AT_SYMLINK_NOFOLLOW) != 0) {
        f.error = errno;
        return;
      }
      f.mode = entry_st.st_mode;
      f.size = entry_st.st_size;
      f.modified = entry_st.st_mtim;
    };
    // A failure to read the next entry comes after every entry read before it.
    std::optional<Error> read_failure;
    bool at_end = false;
    while (!at_end && !listing.truncated) {
      const size_t room = static_cast<size_t>(entry_limit) - listing.entries.size();
      names.clear();
      name_ends.clear();
      while (name_ends.size() <= room) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
          if (errno != 0) read_failure = Error::os(errno);
          at_end = true;
          break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Each name keeps its terminator, so the status call can take it as is.
        names.append(name.data(), name.size() + 1);
        name_ends.push_back(names.size());
      }
      const size_t count = name_ends.size();
      facts.assign(count, Facts{});
      auto prepare = [&](size_t i) {
        thread_local std::string scratch;
        const std::string_view name = name_of(i);
        scratch = dir_path;
        if (scratch.empty() || scratch.back() != '/') scratch += '/';
        scratch.append(name.data(), name.size() - 1);
        Facts& f = facts[i];
        f.blocked = protection.is_blocked(scratch);
        if (!f.blocked && i < room) look_up(f, name.data());
      };
      spread(count, std::min(kMaxListThreads, count / kListEntriesPerThread), kListStatGrain, prepare);
      listing.entries.reserve(listing.entries.size() + std::min(count, room));
      for (size_t i = 0; i < count; ++i) {
        Facts& f = facts[i];
        if (listing.entries.size() >= entry_limit) {
          listing.truncated = true;
          break;
        }
        if (f.blocked) continue;
        const std::string_view name = name_of(i);
        if (!f.looked_up) look_up(f, name.data());
        if (f.error != 0) return error_result(Error::os(f.error));
        std::string entry_path = join_path(dir_path, name.substr(0, name.size() - 1));
        struct stat entry_st {};
        entry_st.st_mode = f.mode;
        entry_st.st_size = f.size;
        entry_st.st_mtim = f.modified;
        if (S_ISDIR(f.mode) && level + 1 < depth_limit) queue.emplace_back(entry_path, level + 1);
        listing.entries.push_back(build_metadata_taking(std::move(entry_path), entry_st, kind_of(f.mode)));
      }
    }
    if (read_failure) return error_result(*read_failure);
  }
  sort_by_path(listing.entries);
  return JobResult::Directory{std::move(listing)};
}

std::expected<protocol::FileRead, ReadFailure> read_inner(std::string_view path, uint64_t max_bytes,
                                                          const LineOptions& lines,
                                                          const security::SecurityPolicy& policy,
                                                          const protocol::JobSecurityPolicy& job,
                                                          std::stop_token stop) {
  using Failure = std::unexpected<ReadFailure>;
  if (lines.start_line && lines.tail_lines) {
    return Failure(ReadFailure::message("start_line and tail_lines are mutually exclusive"));
  }
  auto authorised = policy.authorize_existing_path_for(path, job);
  if (!authorised) return Failure(read_security_error(authorised.error()));
  const std::string& target = *authorised;

  auto file = open_regular(target);
  if (!file) return Failure(ReadFailure::message(file.error().message()));
  const int fd = file->fd.get();
  const auto size = static_cast<uint64_t>(file->st.st_size);
  const uint64_t limit = clamp_limit(max_bytes, kMaxReadBytes);

  protocol::FileRead out;
  out.path = path_string(target);
  // The digest of a file that fits the limits comes from the bytes read for
  // the content (`complete`: they end where the file does); of a larger one,
  // from a read of its own.
  auto set_digest = [&](std::string_view bytes, bool complete) -> std::optional<ReadFailure> {
    if (size > kMaxHashedFileBytes) return std::nullopt;
    if (complete) {
      out.sha256 = sha256_bytes(bytes);
      return std::nullopt;
    }
    auto digest = sha256_descriptor(fd, stop);
    if (!digest) return ReadFailure::message(digest.error().message());
    out.sha256 = std::move(*digest);
    return std::nullopt;
  };

  if (!lines.any()) {
    const uint64_t wanted = saturating_add(limit, kReadScanSlackBytes);
    auto bytes = read_prefix(fd, wanted, size, stop);
    if (!bytes) return Failure(ReadFailure::message(bytes.error().message()));
    if (stop.stop_requested()) return Failure(ReadFailure::message(std::string(kJobStoppedMessage)));
    if (auto failed = set_digest(*bytes, bytes->size() < wanted)) return Failure(std::move(*failed));
    // The scan sees the bytes past the limit too, so a secret cut in half by
    // the limit is still found.
    const bool valid = text::is_valid_utf8(*bytes);
    const std::string decoded = valid ? std::string() : text::lossy_utf8(*bytes);
    if (!is_developer(job)) {
      const std::string_view scanned = valid ? std::string_view(*bytes) : decoded;
      if (content_has_secret(scanned, target))
        return Failure(ReadFailure::blocked(protocol::SecurityBlockKind::authentication_secret));
      // The content is these very bytes when they are valid and not cut: the
      // result guard need not scan them again.
      if (valid) protocol_guard::note_clean_scan(scanned, target);
    }
    out.truncated = bytes->size() > limit;
    const size_t cut = text_output::utf8_safe_cut(*bytes, limit);
    if (valid) {
      bytes->resize(cut);
      out.content = std::move(*bytes);
    } else {
      out.content = text::lossy_utf8(std::string_view(*bytes).substr(0, cut));
    }
    return out;
  }

  if (size > kMaxLineFileBytes) return Failure(ReadFailure::message(line_limit_message()));
  auto whole = read_prefix(fd, kMaxLineFileBytes + 1, size, stop);
  if (!whole) return Failure(ReadFailure::message(whole.error().message()));
  if (stop.stop_requested()) return Failure(ReadFailure::message(std::string(kJobStoppedMessage)));
  if (whole->size() > kMaxLineFileBytes) return Failure(ReadFailure::message(line_limit_message()));
  if (auto failed = set_digest(*whole, true)) return Failure(std::move(*failed));
  if (!text::is_valid_utf8(*whole)) return Failure(ReadFailure::message("line-based reads require UTF-8 text"));

  // Lines are located by scanning, not collected: a 16 MiB file of empty
  // lines would otherwise cost hundreds of megabytes of slices.
  const std::string_view text = *whole;
  const uint64_t total = count_lines(text);
  uint64_t first = 0;
  uint64_t count = 0;
  if (lines.tail_lines) {
    count = clamp_limit(*lines.tail_lines, kMaxReadLines);
    first = total > count ? total - count : 0;
  } else {
    count = lines.max_lines ? clamp_limit(*lines.max_lines, kMaxReadLines) : kDefaultReadLines;
    first = lines.start_line ? std::min(total, std::max<uint64_t>(*lines.start_line, 1) - 1) : 0;
  }
  const uint64_t end = std::min(total, first + count);
  const size_t begin_at = line_start(text, first);
  const size_t end_at = line_start(text.substr(begin_at), end - first) + begin_at;
  const std::string_view window = text.substr(begin_at, end_at - begin_at);
  if (!is_developer(job) && content_has_secret(window, target)) {
    return Failure(ReadFailure::blocked(protocol::SecurityBlockKind::authentication_secret));
  }
  out.truncated = first > 0 || window.size() > limit || first + count < total;
  out.content = std::string(window.substr(0, text_output::utf8_safe_cut(window, limit)));
  if (first < total) out.start_line = first + 1;
  if (end > first) out.end_line = end;
  out.total_lines = total;
  return out;
}

JobResult read_file(std::string_view path, uint64_t max_bytes, const LineOptions& lines,
                    const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job,
                    std::stop_token stop) {
  auto read = read_inner(path, max_bytes, lines, policy, job, stop);
  if (!read) return read.error().to_result();
  return JobResult::File{std::move(*read)};
}

JobResult read_many(std::span<const std::string> paths, std::span<const ReadSpec> files, uint64_t max_bytes_each,
                    const security::SecurityPolicy& policy, const protocol::JobSecurityPolicy& job,
                    std::stop_token stop) {
  if (!paths.empty() && !files.empty()) return error_message("read_many accepts either paths or files, not both");
  std::vector<ReadSpec> from_paths;
  std::span<const ReadSpec> specs = files;
  if (files.empty()) {
    from_paths.reserve(paths.size());
    for (const auto& p : paths) from_paths.push_back(ReadSpec{.path = p});
    specs = from_paths;
  }
  if (specs.empty()) return error_message("read_many requires at least one file");
  if (specs.size() > kMaxBatchFiles) {
    return error_message(fmt::format("read_many accepts at most {} files per call", kMaxBatchFiles));
  }

  std::vector<protocol::FileBatchItem> items(specs.size());
  auto run_one = [&](size_t i) {
    const ReadSpec& spec = specs[i];
    const uint64_t limit = std::min(spec.max_bytes.value_or(max_bytes_each), kMaxReadBytes);
    auto read = read_inner(spec.path, limit, spec.lines, policy, job, stop);
    protocol::FileBatchItem& item = items[i];
    item.path = spec.path;
    if (read) {
      item.read = std::move(*read);
    } else if (auto kind = read.error().block()) {
      item.blocked = *kind;
    } else {
      item.error = *read.error().text();
    }
  };

  // The reads run side by side; each writes only its own slot, so the answer
  // keeps the request's order whatever order they finish in.
  constexpr size_t kMaxWorkers = 8;
  spread(specs.size(), kMaxWorkers, 1, run_one, stop);
  if (stop.stop_requested()) return job_stopped();
  return JobResult::Files{std::move(items)};
}

}  // namespace palix::files
