/*
 * Traverses directory trees in two ways without following links. walk_tree goes breadth first: it
 * keeps a queue of absolute and root-relative paths, reopens each queued directory by path, and
 * checks the stop, the count and the protection for every entry before its metadata is read and it
 * is visited. remove_tree_at goes depth first over a stack of open directory streams. It unlinks
 * non-directories as it lists them and removes each directory from the level above once its
 * listing runs out. Both skip "." and "..".
 */
#include "files/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "security/safe_open.h"

namespace palix::files {

namespace {

std::unexpected<ReadFailure> os_failure(const Error& error) {
  return std::unexpected(ReadFailure::message(error.message()));
}

// Closing the stream also closes the descriptor it was made from.
struct DirCloser {
  void operator()(DIR* d) const {
    if (d) ::closedir(d);
  }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens `name` below `dir` as a directory stream without following a link.
Result<DirHandle> open_stream(UniqueFd fd) {
  DIR* d = ::fdopendir(fd.get());
  if (!d) return fail_os(errno);
  // fdopendir takes over the descriptor only on success, so it is released only then. On failure,
  // UniqueFd still closes it.
  fd.release();
  return DirHandle(d);
}

// Matches exactly "." and "..". A name such as "..a" or ".x" is a real entry.
bool is_dot(const char* name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }

}  // namespace

Mutation<void> walk_tree(const std::string& root, const security::PathProtection* protection, size_t limit,
                         const std::string& over_limit, const std::function<Mutation<void>(const WalkEntry&)>& visit,
                         std::stop_token stop) {
  // The root has an empty relative path, so its children's relative paths are just their names.
  std::deque<std::pair<std::string, std::string>> queue{{root, ""}};
  size_t count = 0;
  while (!queue.empty()) {
    auto [dir_path, dir_relative] = std::move(queue.front());
    queue.pop_front();
    auto fd = security::open_directory(dir_path);
    if (!fd) return os_failure(fd.error());
    auto stream = open_stream(std::move(*fd));
    if (!stream) return os_failure(stream.error());
    const int dir_fd = ::dirfd(stream->get());
    for (;;) {
      // readdir signals both the end of a listing and an error with null. Clearing errno first is
      // how the two are told apart.
      errno = 0;
      dirent* entry = ::readdir(stream->get());
      if (!entry) {
        if (errno != 0) return os_failure(Error::os(errno));
        break;
      }
      if (is_dot(entry->d_name)) continue;
      if (stop.stop_requested()) return std::unexpected(ReadFailure::message(std::string(jobs::kJobStoppedMessage)));
      // The count runs across every level. With a limit of 10 000, the 10 001st entry ends the
      // walk before it is checked or visited.
      if (++count > limit) return std::unexpected(ReadFailure::message(over_limit));
      WalkEntry walked;
      walked.path = dir_path + "/" + entry->d_name;
      walked.relative = dir_relative.empty() ? std::string(entry->d_name) : dir_relative + "/" + entry->d_name;
      if (protection && protection->is_blocked(walked.path)) {
        return std::unexpected(ReadFailure::blocked(protocol::SecurityBlockKind::protected_path));
      }
      if (::fstatat(dir_fd, entry->d_name, &walked.st, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(Error::os(errno));
      if (auto ok = visit(walked); !ok) return ok;
      // A link to a directory reports S_ISLNK here, so it is never queued. Directories are queued
      // only after their visit succeeds.
      if (S_ISDIR(walked.st.st_mode)) queue.emplace_back(walked.path, walked.relative);
    }
  }
  return {};
}

Result<void> remove_tree_at(int parent, const std::string& name) {
  // One open directory per level being emptied; a level is removed from its
  // parent once it is empty.
  struct Level {
    DirHandle stream;
    std::string name;
  };
  auto open_level = [](int at, const std::string& child) -> Result<DirHandle> {
    auto fd = security::open_beneath(at, child, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return open_stream(std::move(*fd));
  };
  std::vector<Level> levels;
  auto first = open_level(parent, name);
  if (!first) return std::unexpected(std::move(first.error()));
  levels.push_back({std::move(*first), name});
  while (!levels.empty()) {
    DIR* d = levels.back().stream.get();
    const int fd = ::dirfd(d);
    errno = 0;
    dirent* entry = ::readdir(d);
    // Every entry of this level has been removed by now. The level is removed from the one above
    // it, or from `parent` when it is the top.
    if (!entry) {
      if (errno != 0) return fail_os(errno);
      std::string done = std::move(levels.back().name);
      levels.pop_back();
      const int above = levels.empty() ? parent : ::dirfd(levels.back().stream.get());
      if (::unlinkat(above, done.c_str(), AT_REMOVEDIR) != 0) return fail_os(errno);
      continue;
    }
    if (is_dot(entry->d_name)) continue;
    // A link reports DT_LNK, so it is unlinked as itself. DT_UNKNOWN falls back to fstatat.
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
      directory = S_ISDIR(st.st_mode);
    }
    if (!directory) {
      if (::unlinkat(fd, entry->d_name, 0) == 0) continue;
      // Replaced by a directory since it was listed: descend into it instead.
      // Anything else (EPERM in a sticky directory, a file of another user)
      // is the unlink's own error.
      const int err = errno;
      if (err != EISDIR && err != EPERM) return fail_os(err);
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return fail_os(err);
    }
    // The parent's stream stays open at its position, and the next pass reads the new top level
    // first.
    auto below = open_level(fd, entry->d_name);
    if (!below) return std::unexpected(std::move(below.error()));
    levels.push_back({std::move(*below), entry->d_name});
  }
  return {};
}

}  // namespace palix::files
