#pragma once
// The registry of search sessions. `start` checks a request, admits the
// session (at most 16; finished ones expire an hour after they end and make
// room when the registry is full) and starts its worker on a thread of its
// own; `read` pages through the matches, waiting for the first match of its
// page while the search runs; `stop` sets the cancel flag and marks the
// session stopped; `list` shows the sessions the caller may see. A session
// started under `developer` is invisible to other profiles, and one whose
// root the caller's protected paths cover is hidden from that caller.
//
//   SearchManager searches;                                    // one per agent, kept across sessions
//   auto started = searches.start(request, policy, job, stop);
//   auto page = searches.read(id, 0, 100, 5000, job, stop);    // waits up to 5 s for a first match
//
// Thread-safe. The registry lock is held only for lookups, pruning, admission
// and the visibility check, never across a wait; the order is registry lock,
// then a session's state lock. Nothing here logs.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jobs/results.h"
#include "protocol/requests.h"
#include "protocol/results.h"
#include "protocol/security_types.h"
#include "search/session.h"
#include "search/worker.h"

namespace palix::security {
class SecurityPolicy;
}

namespace palix::search {

/// At most this many sessions are registered.
inline constexpr size_t kMaxSearchSessions = 16;
/// A finished session is dropped this long after it ended.
inline constexpr uint64_t kSearchRetentionMs = 3'600'000;
/// At most this many file globs per search.
inline constexpr size_t kMaxFileGlobs = 32;
/// A page holds 1 to 500 matches; a wait lasts at most 10 s.
inline constexpr uint64_t kMaxPageLength = 500;
inline constexpr uint64_t kMaxWaitMs = 10'000;

/// Why an operation gave no answer: a visibility or path block, or a message.
using SearchFailure = jobs::ReadFailure;

template <class T>
using SearchResult = std::expected<T, SearchFailure>;

/// One registered session.
struct SearchSession {
  std::string root;  ///< the authorised root directory
  std::shared_ptr<SearchShared> shared;
  protocol::SecurityProfile profile = protocol::SecurityProfile::public_enforced;
};

using SearchRegistry = std::unordered_map<std::string, SearchSession>;

/// Removes every session that ended more than `kSearchRetentionMs` before
/// `now_ms` (an end in the future counts as just now). Running and poisoned
/// sessions stay.
void prune_expired_searches(SearchRegistry& registry, uint64_t now_ms);

/// Whether the caller under `job` may see `session`: `policy_isolation` for a
/// `developer` session and another profile, `protected_path` for a root the
/// caller's rules protect.
std::optional<protocol::SecurityBlockKind> authorize_session(const SearchSession& session,
                                                             const protocol::JobSecurityPolicy& job);

class SearchManager {
 public:
  /// What runs one session's search on its thread (normally `run_search`).
  using Runner = std::function<void(const SearchSpec&, SearchShared&)>;

  /// `now_ms` is the clock of expiry (unix milliseconds); tests move it and
  /// may replace the runner.
  explicit SearchManager(std::function<uint64_t()> now_ms = {}, Runner runner = {});
  /// Cancels every worker and waits a little for them to end.
  ~SearchManager();
  SearchManager(const SearchManager&) = delete;
  SearchManager& operator=(const SearchManager&) = delete;

  struct Started {
    protocol::SearchInfo search;
    std::optional<protocol::SearchRead> first_page;
  };

  /// `start_search`: checks, admits, starts the worker, then reads the first
  /// page when one is asked for (a failed first read leaves it empty).
  SearchResult<Started> start(const protocol::JobRequest::StartSearch& request, const security::SecurityPolicy& policy,
                              const protocol::JobSecurityPolicy& job, std::stop_token stop = {});

  /// `read_search`: the page at `offset` of 1 to 500 matches; while it is
  /// empty and the search runs, waits up to `wait_ms` (at most 10 s) for a
  /// change, or until `stop` fires.
  SearchResult<protocol::SearchRead> read(std::string_view search_id, uint64_t offset, uint64_t length,
                                          uint64_t wait_ms, const protocol::JobSecurityPolicy& job,
                                          std::stop_token stop = {});

  /// `stop_search`: cancels a running search (the session stays) and answers
  /// with its first 500 matches.
  SearchResult<protocol::SearchRead> stop(std::string_view search_id, const protocol::JobSecurityPolicy& job);

  /// `list_searches`: the visible sessions, by creation time.
  SearchResult<std::vector<protocol::SearchInfo>> list(const protocol::JobSecurityPolicy& job);

  /// The visible sessions whose root lies in `directory` (the work context).
  SearchResult<std::vector<protocol::SearchInfo>> list_under_root(std::string_view directory,
                                                                  const protocol::JobSecurityPolicy& job);

  /// At agent exit: sets every cancel flag and empties the registry.
  void shutdown_all();

  /// For tests and the work context: the number of registered sessions.
  size_t size() const;

 private:
  struct Workers;

  SearchResult<std::vector<protocol::SearchInfo>> list_where(const protocol::JobSecurityPolicy& job,
                                                             std::optional<std::string_view> directory);

  std::function<uint64_t()> now_ms_;
  Runner runner_;
  mutable std::mutex mutex_;
  SearchRegistry registry_;
  std::shared_ptr<Workers> workers_;
};

}  // namespace palix::search
