#pragma once
// `search_paths`: a bounded, one-shot search of entry names under a directory,
// breadth first. Unlike the search worker it examines hidden entries, ignores
// no ignore file, counts protected entries (without showing or entering them)
// and reads depth 0 as "the root's own entries".
//
//   auto found = search_paths_inner(policy, job, "/work/repo", "report", 100, 4);
//   // found->matches sorted by path; found->truncated at 1000 matches or 50000 entries

#include <cstdint>
#include <string_view>

#include "protocol/results.h"
#include "protocol/security_types.h"
#include "search/manager.h"

namespace palix::security {
class SecurityPolicy;
}

namespace palix::search {

/// At most this many entries are examined; the next one ends the walk truncated.
inline constexpr uint64_t kMaxPathSearchEntries = 50'000;

SearchResult<protocol::SearchResults> search_paths_inner(const security::SecurityPolicy& policy,
                                                         const protocol::JobSecurityPolicy& job, std::string_view root,
                                                         std::string_view query, uint64_t max_results,
                                                         uint64_t max_depth);

}  // namespace palix::search
