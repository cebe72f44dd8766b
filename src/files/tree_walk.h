#pragma once
// The breadth-first walks of copies, moves and removals: every entry below a
// directory, its metadata read once without following a link, protected
// entries refused before anything is touched, and a bound on the count.
// Directories are opened without following links, so a link swapped in for
// a directory during the walk is neither entered nor followed.
//
//   auto walked = walk_tree(source, &protection, 10'000, "copy source exceeds 10000 entries",
//                           [&](const WalkEntry& e) -> Mutation<void> { ... });

#include <sys/stat.h>

#include <functional>
#include <stop_token>
#include <string>

#include "common/unique_fd.h"
#include "files/mutations.h"
#include "security/protected_paths.h"

namespace palix::files {

/// Largest number of entries below the root of a copy or a recursive removal
/// (the root itself is not counted).
inline constexpr size_t kMaxTreeEntries = 10'000;

struct WalkEntry {
  std::string path;      // absolute
  std::string relative;  // below the walk's root
  struct stat st {};     // the entry itself, a link not followed
};

/// Visits every entry below `root` breadth first, in the order each listing
/// yields them. For each: the stop (ends the walk with "job stopped"), the
/// count (over `limit` ends the walk with `over_limit`), the protection check
/// when `protection` is given (`security_blocked` `protected_path`), the
/// metadata, then `visit`, whose failure ends the walk. Only directories are
/// entered. Listing failures give the system error text.
Mutation<void> walk_tree(const std::string& root, const security::PathProtection* protection, size_t limit,
                         const std::string& over_limit, const std::function<Mutation<void>(const WalkEntry&)>& visit,
                         std::stop_token stop = {});

/// Removes the directory `name` in `parent` and everything below it, level by
/// level relative to opened directory descriptors, never following a link
/// (links are removed as themselves).
Result<void> remove_tree_at(int parent, const std::string& name);

}  // namespace palix::files
