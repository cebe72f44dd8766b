/*
 * Finds entry names under an authorised directory that contain the query, with letter case
 * ignored. It walks the tree breadth first with a queue of (directory, level) pairs. Each entry is
 * counted and skipped if protected. Entries of unknown type are resolved with `lstat`. Matching
 * names are collected, and directories above the depth limit are queued. The walk ends truncated
 * at the result limit or after `kMaxPathSearchEntries` entries. The matches are then sorted by
 * path.
 */
#include "search/path_search.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "common/text.h"
#include "search/directory.h"
#include "search/pattern.h"
#include "security/protected_paths.h"
#include "security/security_policy.h"

namespace palix::search {

namespace {

constexpr uint64_t kMaxResults = 1000;
constexpr uint64_t kMaxDepth = 32;

}  // namespace

SearchResult<protocol::SearchResults> search_paths_inner(const security::SecurityPolicy& policy,
                                                         const protocol::JobSecurityPolicy& job, std::string_view root,
                                                         std::string_view query, uint64_t max_results,
                                                         uint64_t max_depth) {
  using Failure = std::unexpected<SearchFailure>;
  auto authorised = policy.authorize_existing_path_for(root, job);
  if (!authorised) {
    if (authorised.error().is_protected_path()) {
      return Failure(SearchFailure::blocked(protocol::SecurityBlockKind::protected_path));
    }
    return Failure(SearchFailure::message(authorised.error().message()));
  }
  struct stat st {};
  // `stat` follows links, so the root may be a link to a directory.
  if (::stat(authorised->c_str(), &st) != 0) return Failure(SearchFailure::message(os_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) {
    return Failure(
        SearchFailure::message(fmt::format("search root is not a directory: {}", text::lossy_utf8(*authorised))));
  }
  // Here the query is checked after the root, the reverse of `start`'s order.
  const std::string_view needle = text::trim(query);
  if (needle.empty()) return Failure(SearchFailure::message("search query must not be empty"));

  const uint64_t result_limit = std::clamp<uint64_t>(max_results, 1, kMaxResults);
  // The root's entries are at level 0. With a depth of 0 nothing is queued; with 1, subdirectories
  // of the root are read but theirs are not.
  const uint64_t depth_limit = std::min(max_depth, kMaxDepth);
  // A name matches when it holds the query with letter case ignored.
  auto matcher = PatternMatcher::create(needle, /*literal=*/true, /*ignore_case=*/true);
  if (!matcher) return Failure(SearchFailure::message(matcher.error().message()));
  const security::PathProtection protection(job);

  protocol::SearchResults out{.root = text::lossy_utf8(*authorised), .query = std::string(needle)};
  std::deque<std::pair<std::string, uint64_t>> queue;
  queue.emplace_back(*authorised, 0);
  while (!queue.empty() && !out.truncated) {
    auto [dir, level] = std::move(queue.front());
    queue.pop_front();
    auto entries = read_directory(dir);
    // A failure to read any directory fails the whole search.
    if (!entries) return Failure(SearchFailure::message(entries.error().message()));
    for (const auto& item : entries->items) {
      if (out.scanned < UINT64_MAX) ++out.scanned;
      // The 50,001st entry ends the walk before its name is looked at.
      if (out.scanned > kMaxPathSearchEntries) {
        out.truncated = true;
        break;
      }
      const std::string_view name = entries->name(item);
      std::string path = dir;
      // A root of "/" already ends in a slash, so no second one is added.
      if (!path.ends_with('/')) path += '/';
      path += name;
      // A protected entry stays counted but is neither matched nor entered.
      if (protection.is_blocked(path)) continue;
      unsigned char type = item.type;
      if (type == DT_UNKNOWN) {
        struct stat entry_st {};
        // `lstat` does not follow links, so a linked directory is never typed as a directory and
        // is never entered.
        if (::lstat(path.c_str(), &entry_st) != 0) return Failure(SearchFailure::message(os_error_text(errno)));
        type = type_of_mode(entry_st.st_mode);
      }
      if (matcher->matches(name)) {
        out.matches.push_back({.path = text::lossy_utf8(path), .kind = kind_of_type(type)});
        // Hitting the result limit leaves the rest of this directory unscanned, and the
        // `truncated` flag discards the rest of the queue.
        if (out.matches.size() >= result_limit) {
          out.truncated = true;
          break;
        }
      }
      if (type == DT_DIR && level < depth_limit) queue.emplace_back(std::move(path), level + 1);
    }
  }
  // The matches are sorted by their UTF-8 path strings, so their order is not the order of
  // discovery.
  std::stable_sort(out.matches.begin(), out.matches.end(),
                   [](const protocol::SearchMatch& a, const protocol::SearchMatch& b) { return a.path < b.path; });
  return out;
}

}  // namespace palix::search
