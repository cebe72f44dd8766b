#pragma once
// The search worker's directory walk: depth first, each directory yielded
// before its contents, entries in the order the operating system lists them,
// symbolic links reported and never followed, file-system boundaries crossed.
// It honours ignore files as git does (see search/ignore.h):
//   - ".ignore" files everywhere;
//   - inside a repository (a directory holding ".git" or ".jj", or below one):
//     ".gitignore" files up to the repository's top, the repository's
//     "info/exclude" and the user's global excludes file;
//   - the ignore files of the root's parent directories as well.
// A directory's own ".ignore" beats its ".gitignore"; a deeper file beats a
// shallower one; ".ignore" files beat every git rule. Hidden entries (names
// starting with ".") are left out unless asked for; an ignored or hidden
// directory is not entered.
//
//   DepthFirstWalker walk(root, {.max_depth = 8});
//   while (auto item = walk.next()) {
//     if (!*item) return report(item->error());
//     const WalkEntry& entry = **item;    // the root comes first, at depth 0
//   }
//
// Directories are read whole when entered and opened by their absolute path
// without following links, so a walk holds no descriptor between calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "protocol/common_types.h"

namespace palix::search {

struct WalkOptions {
  bool include_hidden = false;
  /// The root is depth 0 and its entries depth 1; nothing deeper than this.
  uint32_t max_depth = 32;
  /// Honour ignore files at all.
  bool use_ignore_files = true;
  /// The user's global excludes file (search/ignore.h `global_excludes_path`).
  std::optional<std::string> global_excludes;
};

struct WalkEntry {
  std::string_view path;  ///< absolute; valid until the next call
  std::string_view name;  ///< the last component (the root's whole path for the root)
  uint32_t depth = 0;
  protocol::FileKind kind = protocol::FileKind::other;  ///< the entry's own type
};

class DepthFirstWalker {
 public:
  /// `root` is absolute and canonical (an authorised directory).
  DepthFirstWalker(std::string root, WalkOptions options);
  ~DepthFirstWalker();
  DepthFirstWalker(const DepthFirstWalker&) = delete;
  DepthFirstWalker& operator=(const DepthFirstWalker&) = delete;

  /// The next entry, or the error of a directory that could not be read
  /// ("{path}: {os error}"; the walk goes on after it), or nothing at the end.
  std::optional<Result<WalkEntry>> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace palix::search
