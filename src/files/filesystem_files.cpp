/*
 * Opens files for reading so that neither a FIFO or device nor a symbolic link swapped in after
 * authorisation is ever read: a status check runs before the open and an `fstat` check on the
 * descriptor runs after it. Every read goes through `pread_some` at an explicit offset, so
 * digests, summaries and prefix reads never move the descriptor's file position. The callers open
 * a file first and then hand its descriptor to the readers. Metadata helpers wrap `stat`, `lstat`
 * and `fstatat`, and the line helpers share one rule: a last piece without a line feed counts as a
 * line.
 */
#include "files/filesystem_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/crypto.h"
#include "common/fd_io.h"
#include "common/text.h"
#include "jobs/results.h"
#include "security/safe_open.h"

namespace palix::files {

namespace {

// `c_str()` would end the path at an embedded NUL, so a different, shorter path would be opened or
// examined.
Result<void> check_no_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  return {};
}

// Retries only on EINTR. The count may be less than `size`, and zero means end of file; the
// callers loop and advance their own offset.
Result<size_t> pread_some(int fd, char* buffer, size_t size, uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail_os(errno);
  }
}

}  // namespace

Result<OpenedFile> open_regular(const std::string& path) {
  // A device or FIFO is refused before it is opened at all; the check on the
  // descriptor below catches one put in place between the two calls.
  auto before = stat_path(path, true);
  if (!before) return std::unexpected(std::move(before.error()));
  if (!S_ISREG(before->st_mode)) return fail(fmt::format("not a regular file: {}", path_string(path)));
  return open_known_regular(path);
}

// The descriptor's `fstat` is the only type check here. The descriptor moves into the result only
// after that check passes.
Result<OpenedFile> open_known_regular(const std::string& path) {
  auto fd = security::open_for_read(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  OpenedFile file;
  if (::fstat(fd->get(), &file.st) != 0) return fail_os(errno);
  if (!S_ISREG(file.st.st_mode)) return fail(fmt::format("not a regular file: {}", path_string(path)));
  file.fd = std::move(*fd);
  return file;
}

Result<OpenedFile> open_regular_at(int dir, const std::string& name, const std::string& shown) {
  if (auto ok = check_no_nul(name); !ok) return std::unexpected(ok.error());
  // A device or FIFO is refused before it is opened, as by `open_regular`.
  struct stat before {};
  if (::fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
  // ELOOP is the error `O_NOFOLLOW` itself gives, so a link is refused the same way whether it is
  // seen before the open or during it.
  if (S_ISLNK(before.st_mode)) return fail_os(ELOOP);
  if (!S_ISREG(before.st_mode)) return fail(fmt::format("not a regular file: {}", path_string(shown)));
  const int fd =
      retry_eintr([&] { return ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return fail_os(errno);
  OpenedFile file;
  // The descriptor is owned before `fstat`, so it is closed on either failure return below.
  file.fd.reset(fd);
  if (::fstat(fd, &file.st) != 0) return fail_os(errno);
  if (!S_ISREG(file.st.st_mode)) return fail(fmt::format("not a regular file: {}", path_string(shown)));
  return file;
}

Result<std::string> sha256_descriptor(int fd, std::stop_token stop) {
  crypto::Sha256 hasher;
  std::string buffer(kDigestChunkBytes, '\0');
  uint64_t offset = 0;
  for (;;) {
    // Stop is checked before each chunk. The offset advances by what was actually read, so short
    // reads are harmless.
    if (stop.stop_requested()) return fail(std::string(kJobStoppedMessage));
    auto n = pread_some(fd, buffer.data(), buffer.size(), offset);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    hasher.update(std::string_view(buffer.data(), *n));
    offset += *n;
  }
  return hasher.hex();
}

// `total` is both the bytes read and the next read offset. Each read lands after any `carry`
// bytes. Example: a chunk ending in the lead byte of a two-byte character leaves `rest` at 1; that
// byte moves to the front, the next read lands at offset 1, and the check sees both bytes
// together.
Result<ContentSummary> summarise_content(int fd, bool digest, uint64_t line_limit) {
  // Room for up to 3 bytes of a character cut by the previous chunk's end,
  // kept in front of the next chunk so the UTF-8 check sees it whole.
  constexpr size_t kCarryRoom = 3;
  auto buffer = std::make_unique_for_overwrite<char[]>(kDigestChunkBytes + kCarryRoom);
  crypto::Sha256 hasher;
  uint64_t total = 0;
  uint64_t feeds = 0;
  char last = '\0';
  bool counting = true;
  bool utf8 = true;
  size_t carry = 0;
  for (;;) {
    auto n = pread_some(fd, buffer.get() + carry, kDigestChunkBytes, total);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    const std::string_view fresh(buffer.get() + carry, *n);
    total += *n;
    if (digest) hasher.update(fresh);
    // `total` already includes this chunk, so a file of exactly `line_limit` bytes is still
    // counted. Past it the count is dropped, and reading continues only for the digest.
    if (counting && total > line_limit) {
      counting = false;
      carry = 0;
      if (!digest) break;
    }
    if (!counting) continue;
    feeds += static_cast<uint64_t>(text::count_byte(fresh, '\n'));
    // `fresh` is never empty here (`*n > 0`), so `back()` is valid. Only the file's final byte
    // decides the last line.
    last = fresh.back();
    if (!utf8) continue;
    const std::string_view checked(buffer.get(), carry + *n);
    const size_t valid = text::valid_utf8_prefix(checked);
    const size_t rest = checked.size() - valid;
    if (rest > kCarryRoom) {
      // Longer than any cut character: invalid whatever follows.
      utf8 = false;
      carry = 0;
    } else {
      std::memmove(buffer.get(), checked.data() + valid, rest);
      carry = rest;
    }
  }
  ContentSummary out;
  if (digest) out.sha256 = hasher.hex();
  // Bytes still waiting at the end of the file are a cut or invalid character.
  if (counting && utf8 && carry == 0) out.line_count = lines_given_feeds(std::string_view(&last, total ? 1 : 0), feeds);
  return out;
}

Result<std::string> sha256_at(int dir, const std::string& name, const std::string& shown) {
  auto file = open_regular_at(dir, name, shown);
  if (!file) return std::unexpected(std::move(file.error()));
  return sha256_descriptor(file->fd.get());
}

Result<std::string> sha256_path(const std::string& path) {
  auto file = open_regular(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return sha256_descriptor(file->fd.get());
}

// Example: `size_hint` 100 and `max_bytes` 65536 give a 101-byte buffer. The first read gets 100
// bytes, and the read at offset 100 returns 0 with no growth. When `max_bytes` is 0 the loop never
// runs and the result is empty.
Result<std::string> read_prefix(int fd, uint64_t max_bytes, uint64_t size_hint, std::stop_token stop) {
  std::string out;
  const uint64_t reserve = std::min(max_bytes, size_hint);
  // Room for one byte past the expected size lets the end of file show in one read.
  out.resize(static_cast<size_t>(std::min<uint64_t>(max_bytes, reserve + 1)));
  size_t used = 0;
  while (used < max_bytes) {
    if (used == out.size()) {
      // Growth doubles with a 64 KiB floor and is capped at `max_bytes`, for example 101 → 65536 →
      // 131072.
      out.resize(static_cast<size_t>(std::min<uint64_t>(max_bytes, std::max<uint64_t>(out.size() * 2, 65536))));
    }
    if (stop.stop_requested()) return fail(std::string(kJobStoppedMessage));
    auto n = pread_some(fd, out.data() + used, std::min(out.size() - used, kReadChunkBytes), used);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

Result<struct stat> stat_path(const std::string& path, bool follow) {
  if (auto ok = check_no_nul(path); !ok) return std::unexpected(ok.error());
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail_os(errno);
  return st;
}

Result<protocol::FileMetadata> metadata_for(const std::string& path) {
  auto st = stat_path(path, true);
  if (!st) return std::unexpected(std::move(st.error()));
  return build_metadata(path, *st, kind_of(st->st_mode));
}

Result<protocol::FileMetadata> metadata_for_entry(const std::string& path) {
  auto st = stat_path(path, false);
  if (!st) return std::unexpected(std::move(st.error()));
  return build_metadata(path, *st, kind_of(st->st_mode));
}

// `AT_SYMLINK_NOFOLLOW` describes a link in the entry's place rather than its target. `shown`, not
// `name`, becomes the metadata's path.
Result<protocol::FileMetadata> metadata_at(int dir, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
  return build_metadata(shown, st, kind_of(st.st_mode));
}

// The views point into `text`, which must outlive them. Example: "a\nb" gives "a\n" and "b", "a\n"
// gives one line, and "" gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

// Example with "a\nb\n": index 1 gives 2, and index 2 reaches the end and gives 4. Index 5 also
// gives 4, because the loop returns once `pos` equals the length.
size_t line_start(std::string_view text, uint64_t index) {
  size_t pos = 0;
  for (uint64_t i = 0; i < index; ++i) {
    const void* feed = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (!feed) return text.size();
    pos = static_cast<size_t>(static_cast<const char*>(feed) - text.data()) + 1;
    if (pos == text.size()) return pos;
  }
  return pos;
}

uint64_t count_lines(std::string_view text) {
  return lines_given_feeds(text, static_cast<uint64_t>(text::count_byte(text, '\n')));
}

uint64_t lines_given_feeds(std::string_view text, uint64_t feeds) {
  // Example: "x\ny" has 1 feed and ends in 'y', so it has 2 lines.
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace palix::files
