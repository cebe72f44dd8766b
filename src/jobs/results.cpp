/*
 * Turns paths, stat data, security errors and failures into protocol results for job handlers.
 * Paths are reported as lossy UTF-8 strings. file_name_string splits with path_components only
 * when the text after the last slash is empty, "." or "..". build_metadata and
 * build_metadata_taking fill FileMetadata through one helper; the latter keeps the caller's string
 * as the path when it is already valid UTF-8.
 */
#include "jobs/results.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/crypto.h"
#include "common/text.h"

namespace palix::jobs {

// Empty pieces and "." are dropped except a leading ".", while ".." is kept: "/a/./b/" gives a, b
// and "./x" gives ., x.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(pos, end - pos);
    if (!piece.empty() && (piece != "." || pos == 0)) out.push_back(piece);
    pos = end + 1;
  }
  return out;
}

protocol::JobResult path_error_result(const security::SecurityError& error) {
  return read_security_error(error).to_result();
}

ReadFailure read_security_error(const security::SecurityError& error) {
  // A protected-path error reports only its block kind, not the error's message.
  if (error.is_protected_path()) return ReadFailure::blocked(protocol::SecurityBlockKind::protected_path);
  return ReadFailure::message(error.message());
}

protocol::JobResult ReadFailure::to_result() const {
  if (auto kind = block()) return protocol::JobResult::blocked(*kind);
  return protocol::JobResult::error(*text());
}

protocol::JobResult error_result(const Error& error) { return protocol::JobResult::error(error.message()); }

protocol::JobResult error_message(std::string text) { return protocol::JobResult::error(std::move(text)); }

std::string path_string(std::string_view path) { return text::lossy_utf8(path); }

std::string file_name_string(std::string_view path) {
  // The common case, a path ending in a plain name, needs no splitting.
  const size_t slash = path.rfind('/');
  const std::string_view tail = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!tail.empty() && tail != "." && tail != "..") return path_string(tail);
  auto parts = path_components(path);
  // A trailing slash falls through to here, so "a/b/" gives b; "a/.." and "/" have no plain last
  // part, so the whole path is returned as the name.
  if (parts.empty() || parts.back() == ".." || parts.back() == ".") return path_string(path);
  return path_string(parts.back());
}

std::string sha256_bytes(std::string_view bytes) { return crypto::sha256_hex(bytes); }

protocol::FileKind kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return protocol::FileKind::file;
    case S_IFDIR:
      return protocol::FileKind::directory;
    case S_IFLNK:
      return protocol::FileKind::symlink;
    default:
      return protocol::FileKind::other;
  }
}

// Times before the epoch, and sums past 64 bits, give no value; tv_sec 1 with tv_nsec 500000000
// gives 1500.
std::optional<uint64_t> file_time_unix_ms(const timespec& time) {
  if (time.tv_sec < 0 || time.tv_nsec < 0) return std::nullopt;
  const auto seconds = static_cast<uint64_t>(time.tv_sec);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (seconds > kMax / 1000) return std::nullopt;
  const uint64_t ms = seconds * 1000;
  const uint64_t extra = static_cast<uint64_t>(time.tv_nsec) / 1'000'000;
  if (ms > kMax - extra) return std::nullopt;
  return ms + extra;
}

namespace {

protocol::FileMetadata metadata_of(std::string path_text, std::string name, const struct stat& st,
                                   protocol::FileKind kind) {
  protocol::FileMetadata meta;
  meta.path = std::move(path_text);
  meta.name = std::move(name);
  meta.kind = kind;
  meta.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  // Read-only means no write bit for owner, group or others, not whether this process could write.
  meta.readonly = (st.st_mode & 0222) == 0;
  meta.modified_unix_ms = file_time_unix_ms(st.st_mtim);
  return meta;
}

}  // namespace

protocol::FileMetadata build_metadata(std::string_view path, const struct stat& st, protocol::FileKind kind) {
  return metadata_of(path_string(path), file_name_string(path), st, kind);
}

protocol::FileMetadata build_metadata_taking(std::string&& path, const struct stat& st, protocol::FileKind kind) {
  // Invalid UTF-8 takes the copying path, which converts both the path and the name lossily.
  if (!text::is_valid_utf8(path)) return build_metadata(std::string_view(path), st, kind);
  std::string name = file_name_string(path);
  return metadata_of(std::move(path), std::move(name), st, kind);
}

protocol::JobResult job_stopped() { return protocol::JobResult::error(std::string(kJobStoppedMessage)); }

protocol::JobResult not_available(std::string_view kind) {
  return protocol::JobResult::error(fmt::format("{} is not available in this build", kind));
}

}  // namespace palix::jobs
