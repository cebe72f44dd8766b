/*
 * Runs one search session to its end on the calling thread. It builds the matcher and the
 * file-glob set, failing the session with their message when either is invalid. It then either
 * hands the walk to the content search or matches entry names itself, recording scanned counts,
 * matches and the final status in the shared record. run_search turns any thrown std::exception
 * into an error status.
 */
#include "search/worker.h"

#include <algorithm>
#include <string_view>

#include "common/text.h"
#include "search/content_search.h"
#include "search/pattern.h"
#include "search/walker.h"
#include "security/protected_paths.h"

namespace palix::search {

namespace {

using protocol::FileKind;
using protocol::SearchStatus;

class Worker {
 public:
  Worker(const SearchSpec& spec, SearchShared& shared) : spec_(spec), shared_(shared) {}

  void run() {
    auto matcher = PatternMatcher::create(spec_.query, spec_.literal, spec_.ignore_case);
    if (!matcher) return set_error(shared_, matcher.error().message());
    auto globs = build_globs(spec_.file_globs);
    if (!globs) return set_error(shared_, globs.error().message());
    const security::PathProtection protection(spec_.job);
    DepthFirstWalker walk(spec_.root, {.include_hidden = spec_.include_hidden,
                                       .max_depth = static_cast<uint32_t>(std::min<uint64_t>(spec_.max_depth, 32)),
                                       .use_ignore_files = true,
                                       .global_excludes = spec_.global_excludes});
    if (spec_.search_type == protocol::SearchType::content) {
      return run_content_search(spec_, shared_, walk, *matcher, *globs, protection);
    }

    // The name search, one entry after the other. Without globs the gate
    // ("**/*") admits every file: no need to ask it.
    const bool every_file = spec_.file_globs.empty();
    while (auto item = walk.next()) {
      // Cancellation is checked once per entry, before anything else, so a stop takes effect at
      // the next entry the walk yields.
      if (shared_.cancel.load()) return set_status(shared_, SearchStatus::stopped, false);
      // An unreadable directory ends the whole search with its message.
      if (!*item) return set_error(shared_, item->error().message());
      const WalkEntry& entry = **item;
      // The root itself is never counted or matched.
      if (entry.path == spec_.root) continue;
      if (protection.is_blocked(entry.path)) continue;
      auto scanned = count_scanned(shared_);
      // Entries are counted before any filter. With max_scanned 100, the 101st entry ends the
      // search as truncated; a poisoned lock ends it the same way.
      if (!scanned || *scanned > spec_.max_scanned) return set_status(shared_, SearchStatus::completed, true);

      // Globs gate files only; directories, links and other kinds go straight to the name match.
      if (entry.kind == FileKind::file && !every_file && !globs->matches(entry.path)) continue;
      // Only the last path component is matched, not the whole path.
      if (!matcher->matches(entry.name)) continue;
      protocol::SearchMatch match{.path = text::lossy_utf8(entry.path), .kind = entry.kind};
      // Once max_results matches are stored, the next hit ends the search as truncated.
      if (!push_match(shared_, std::move(match), spec_.max_results)) {
        return set_status(shared_, SearchStatus::completed, true);
      }
    }
    set_status(shared_, SearchStatus::completed, false);
  }

 private:
  const SearchSpec& spec_;
  SearchShared& shared_;
};

}  // namespace

void run_search(const SearchSpec& spec, SearchShared& shared) {
  try {
    Worker(spec, shared).run();
  } catch (const std::exception& e) {
    set_error(shared, e.what());
  }
}

}  // namespace palix::search
