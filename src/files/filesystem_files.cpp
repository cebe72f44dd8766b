#include "files/filesystem_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/crypto.h"
#include "common/text.h"
#include "jobs/results.h"
#include "security/safe_open.h"

namespace palix::files {

namespace {

Result<void> check_no_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  return {};
}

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
  auto fd = security::open_for_read(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  OpenedFile file;
  if (::fstat(fd->get(), &file.st) != 0) return fail_os(errno);
  if (!S_ISREG(file.st.st_mode)) return fail(fmt::format("not a regular file: {}", path_string(path)));
  file.fd = std::move(*fd);
  return file;
}

Result<std::string> sha256_descriptor(int fd, std::stop_token stop) {
  crypto::Sha256 hasher;
  std::string buffer(kDigestChunkBytes, '\0');
  uint64_t offset = 0;
  for (;;) {
    if (stop.stop_requested()) return fail(std::string(kJobStoppedMessage));
    auto n = pread_some(fd, buffer.data(), buffer.size(), offset);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    hasher.update(std::string_view(buffer.data(), *n));
    offset += *n;
  }
  return hasher.hex();
}

Result<std::string> sha256_path(const std::string& path) {
  auto file = open_regular(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return sha256_descriptor(file->fd.get());
}

Result<std::string> read_prefix(int fd, uint64_t max_bytes, uint64_t size_hint, std::stop_token stop) {
  std::string out;
  const uint64_t reserve = std::min(max_bytes, size_hint);
  // Room for one byte past the expected size lets the end of file show in one read.
  out.resize(static_cast<size_t>(std::min<uint64_t>(max_bytes, reserve + 1)));
  size_t used = 0;
  while (used < max_bytes) {
    if (used == out.size()) {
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
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace palix::files
