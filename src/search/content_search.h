#pragma once
// The content half of the search worker (search/worker.h). The walk stays on
// the worker's thread and in order; the files it admits are read and matched
// on a few threads at once, at most a bounded window of files ahead of what
// has been reported. Counts, matches and the end are then reported in walk
// order, exactly as reading one file after the other would report them: the
// same matches in the same order, `scanned` stepping through the same values,
// and the result limit, the entry cap or a walk error ending the search at the
// same entry. A stop request ends it at its next reported entry.
//
//   run_content_search(spec, shared, walk, matcher, globs, protection);   // leaves a final status
//
// Memory stays bounded whatever the files hold. The matches found and not
// yet reported are counted, each before its preview is built, against a
// window of `kContentWindowBytes`: a reader starts a file only while the
// window has room and, when the room runs out inside a file, waits there
// until the report makes room. Only the file the report takes next may pass
// the window, so a search never stalls; it gives at most one match more than
// the report can still take, as every file does. At most `kContentWindowFiles` files are admitted
// ahead of the report, and a reader holds one file (at most 4 MiB) at a time
// and keeps no large buffer between files. Readers take no lock and never
// touch the shared state. Once the search has ended (its result limit, its
// entry cap, a stop request) the readers stop at their next match, drop
// what they hold and start no other file; a stop request ends the search without
// waiting for the file at the front.
// The threads are one per core the process may run on, at most
// `kMaxContentThreads`, the worker's own among them.

#include "search/pattern.h"
#include "search/session.h"
#include "search/walker.h"
#include "search/worker.h"
#include "security/glob.h"
#include "security/protected_paths.h"

namespace palix::search {

/// At most this many admitted files are read or held ahead of the report.
inline constexpr size_t kContentWindowFiles = 2048;
/// The matches held ahead of the report (their records, paths and previews)
/// stay within this many bytes (32 MiB), but for those of the file at the
/// front of the report.
inline constexpr size_t kContentWindowBytes = 32 * 1024 * 1024;
/// At most this many threads read content, the worker's own among them.
inline constexpr unsigned kMaxContentThreads = 8;

/// Runs a `content` search over the entries of `walk` (the worker's walk of
/// `spec.root`, not yet begun) to its end and leaves the state
/// `completed`, `stopped` or `error`.
void run_content_search(const SearchSpec& spec, SearchShared& shared, DepthFirstWalker& walk,
                        const PatternMatcher& matcher, const security::GlobSet& globs,
                        const security::PathProtection& protection);

}  // namespace palix::search
