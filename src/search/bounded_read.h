#pragma once
// Reading a whole small file that a walk met, without trusting what the walk
// saw: the path is opened without following a symbolic link and without
// blocking, the descriptor must be a regular file within the limit, and at
// most the limit plus one byte is read, so a file that grows past the limit
// meanwhile is noticed rather than read without end.
//
//   std::string buffer;
//   if (read_bounded(path, kMaxContentBytes, buffer) == BoundedRead::ok) search(buffer);
//
// The user's own configuration (their git settings and global excludes, read
// only to decide what a walk skips) is read through its links, as git reads
// it, with the same non-blocking open, regular-file check and limit:
//
//   read_bounded(home + "/.gitconfig", kLimit, buffer, Links::follow);

#include <cstdint>
#include <string>

namespace palix::search {

enum class BoundedRead {
  ok,           ///< `out` holds the whole content
  too_large,    ///< larger than the limit (by its size, or by what was read)
  not_regular,  ///< a link, FIFO, device, directory or socket
  failed,       ///< could not be opened or read
};

enum class Links {
  refuse,  ///< a link anywhere in the path: `not_regular`
  follow,  ///< links are followed to the file they name
};

/// Reads the regular file at the absolute `path` into `out` (replacing what it
/// held; its capacity is reused).
BoundedRead read_bounded(const std::string& path, uint64_t limit, std::string& out, Links links = Links::refuse);

}  // namespace palix::search
