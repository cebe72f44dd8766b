#pragma once
// File access shared by the filesystem operations: opening an authorised path
// for reading without blocking or following a swapped-in link, hashing and
// reading through that one descriptor, metadata, and the line rule.
//
//   auto file = filesystem::open_regular(authorised);   // O_NONBLOCK + fstat check
//   auto digest = filesystem::sha256_descriptor(file->fd.get());
//   auto head = filesystem::read_prefix(file->fd.get(), limit);

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"
#include "jobs/results.h"
#include "protocol/results.h"

namespace palix::files {

// The result helpers every job family shares are this family's vocabulary.
using namespace palix::jobs;

/// A regular file opened for reading, with the status taken from its descriptor.
struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

/// Largest file that is hashed (4 MiB).
inline constexpr uint64_t kMaxHashedFileBytes = 4 * 1024 * 1024;
/// Largest file that is read whole for lines (16 MiB).
inline constexpr uint64_t kMaxLineFileBytes = 16 * 1024 * 1024;
/// Chunk through which digests stream a file.
inline constexpr size_t kDigestChunkBytes = 64 * 1024;
/// Most bytes one read call of `read_prefix` asks for, so a stop is seen soon.
inline constexpr size_t kReadChunkBytes = 1024 * 1024;

/// Opens an authorised path for reading. The open never blocks (a FIFO or a
/// device is refused by an `fstat` check, not read) and fails rather than
/// follow a symbolic link put in place of the path's last component after it
/// was authorised. Failures: the operating-system error's text, or
/// "not a regular file: {path}".
Result<OpenedFile> open_regular(const std::string& path);

/// As `open_regular`, for a path whose status, just taken following links,
/// showed a regular file: it is opened and checked through the descriptor only.
Result<OpenedFile> open_known_regular(const std::string& path);

/// As `open_regular`, for the entry `name` of the directory `dir` (which may be
/// opened as a path only): a link there is refused (ELOOP), the open never
/// blocks, and the status comes from the descriptor. `shown` is the path the
/// "not a regular file: {}" message names.
Result<OpenedFile> open_regular_at(int dir, const std::string& name, const std::string& shown);

/// What one pass over an open file gives: its digest, when asked for, and its
/// line count, when the file ends within `line_limit` bytes and is valid UTF-8.
struct ContentSummary {
  std::optional<std::string> sha256;
  std::optional<uint64_t> line_count;
};

/// Reads the open file once from its start through one 64 KiB buffer, feeding
/// each chunk to the digest (`digest`), the line-feed count and the UTF-8
/// check (a character cut by a chunk's end is checked with the next chunk).
/// Without `digest` the reading stops once the file passes `line_limit`. A
/// read failure is returned as it is.
Result<ContentSummary> summarise_content(int fd, bool digest, uint64_t line_limit);

/// SHA-256 of the whole content of the open file, read from its start through
/// one 64 KiB buffer, as 64 lowercase hexadecimal digits. Fails with "job
/// stopped" once `stop` fires.
Result<std::string> sha256_descriptor(int fd, std::stop_token stop = {});

/// Opens `path` as with `open_regular` and returns the digest of its content.
Result<std::string> sha256_path(const std::string& path);

/// As `sha256_path`, for the entry `name` of the directory `dir`.
Result<std::string> sha256_at(int dir, const std::string& name, const std::string& shown);

/// Reads from the start of the open file until end of file or `max_bytes`.
/// `size_hint` sizes the buffer up front (it is capped at `max_bytes`). Reads
/// at most 1 MiB at a time and fails with "job stopped" once `stop` fires.
Result<std::string> read_prefix(int fd, uint64_t max_bytes, uint64_t size_hint, std::stop_token stop = {});

/// The metadata of `path` following symbolic links.
Result<protocol::FileMetadata> metadata_for(const std::string& path);

/// The metadata of a directory entry; a final symbolic link is not followed.
Result<protocol::FileMetadata> metadata_for_entry(const std::string& path);

/// As `metadata_for_entry`, for the entry `name` of the directory `dir` (which
/// may be opened as a path only), described under the path `shown`. For an
/// authorised (canonical) target the entry is what a lookup following links
/// finds, unless a link was put in its place since: then the link itself is
/// described, never what it points to.
Result<protocol::FileMetadata> metadata_at(int dir, const std::string& name, const std::string& shown);

/// Status of `path` following symbolic links (`lstat` when `follow` is false).
Result<struct stat> stat_path(const std::string& path, bool follow = true);

/// The lines of `text`: each ends after a line feed and keeps it; a last piece
/// without a line feed is a line when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);

/// The number of lines by the rule of `split_lines`.
uint64_t count_lines(std::string_view text);
/// The line count of `text` given how many line feeds it holds.
uint64_t lines_given_feeds(std::string_view text, uint64_t feeds);

/// The byte offset where line `index` (0-based) of `text` begins; the length
/// of `text` when it has no more than `index` lines.
size_t line_start(std::string_view text, uint64_t index);

}  // namespace palix::files
