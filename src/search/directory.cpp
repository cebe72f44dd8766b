/*
 * Lists a directory into one packed name buffer plus offset records, skipping "." and "..". It
 * also maps DT_* listing types and stat mode bits onto each other and onto protocol file kinds.
 */
#include "search/directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "security/safe_open.h"

namespace palix::search {

Result<DirectoryEntries> read_directory(const std::string& path) {
  auto fd = security::open_directory(path);
  if (!fd) return fail(std::move(fd.error()));
  DIR* stream = ::fdopendir(fd->get());
  if (!stream) return fail_os(errno);
  // Released only after fdopendir succeeds: on failure the descriptor wrapper still owns and
  // closes it, and afterwards closedir closes it.
  fd->release();  // the stream owns it now
  DirectoryEntries entries;
  for (;;) {
    // readdir returns null both at the end of the listing and on error; clearing errno first is
    // what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      const int err = errno;
      ::closedir(stream);
      if (err != 0) return fail_os(err);
      return entries;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Each item records where its name starts in `names` and how long it is, e.g. after "a" and
    // "bc" the next name starts at offset 3.
    entries.items.push_back({static_cast<uint32_t>(entries.names.size()), static_cast<uint32_t>(name.size()),
                             static_cast<unsigned char>(entry->d_type)});
    entries.names += name;
  }
}

protocol::FileKind kind_of_type(unsigned char type) {
  switch (type) {
    case DT_REG:
      return protocol::FileKind::file;
    case DT_DIR:
      return protocol::FileKind::directory;
    case DT_LNK:
      return protocol::FileKind::symlink;
    default:
      return protocol::FileKind::other;
  }
}

unsigned char type_of_mode(unsigned int mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISFIFO(mode)) return DT_FIFO;
  if (S_ISSOCK(mode)) return DT_SOCK;
  if (S_ISCHR(mode)) return DT_CHR;
  return DT_BLK;
}

}  // namespace palix::search
