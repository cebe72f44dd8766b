/*
 * Keeps the registry of search sessions and the worker threads behind them. `start` checks the
 * request, builds a `SearchSpec` with clamped limits and, under the registry lock, prunes, admits
 * and registers the session before starting a detached thread that runs the runner on the
 * session's `SearchShared`. `read`, `stop` and `list_where` find sessions under the same lock,
 * apply the visibility check, and then work on a copied `shared_ptr` outside it. `Workers` counts
 * live threads so that the destructor can wait for them, and each thread holds its own reference
 * to that counter.
 */
#include "search/manager.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "common/text.h"
#include "search/ignore.h"
#include "search/pattern.h"
#include "search/worker.h"
#include "security/protected_paths.h"
#include "security/security_policy.h"

namespace palix::search {

using protocol::SearchStatus;

namespace {

// Request values are clamped into these in `start`: results to 1..1000, depth to at most 32 (0
// stays 0), context to at most 10 lines.
constexpr uint64_t kMaxResults = 1000;
constexpr uint64_t kMaxDepth = 32;
constexpr uint64_t kMaxContextLines = 10;

SearchFailure message(std::string text) { return SearchFailure::message(std::move(text)); }

// A length of 0 becomes 1 and 800 becomes 500, so a page never comes back empty merely because it
// was asked for no room.
uint64_t clamp_page(uint64_t length) { return std::clamp<uint64_t>(length, 1, kMaxPageLength); }

}  // namespace

// Counts the running workers so that the manager can wait for them when it goes.
struct SearchManager::Workers {
  std::mutex mutex;
  std::condition_variable idle;
  size_t running = 0;

  // Called before the thread is created, so the destructor counts a worker even while its thread
  // has not yet begun to run.
  void started() {
    std::lock_guard lock(mutex);
    ++running;
  }
  void finished() {
    std::lock_guard lock(mutex);
    // Only the last worker to end wakes the destructor's wait.
    if (--running == 0) idle.notify_all();
  }
};

void prune_expired_searches(SearchRegistry& registry, uint64_t now_ms) {
  std::erase_if(registry, [&](const auto& item) {
    // Sessions without progress, that is poisoned ones, and sessions that have not completed are
    // kept.
    auto progress = progress_of(*item.second.shared);
    if (!progress || !progress->completed_unix_ms) return false;
    const uint64_t ended = *progress->completed_unix_ms;
    // The subtraction saturates: an end after `now_ms` gives 0. With an end at 1000, a now of
    // 3,601,001 gives 3,600,001 and removes the session, while exactly 3,600,000 keeps it.
    const uint64_t ago = now_ms > ended ? now_ms - ended : 0;
    return ago > kSearchRetentionMs;
  });
}

std::optional<protocol::SecurityBlockKind> authorize_session(const SearchSession& session,
                                                             const protocol::JobSecurityPolicy& job) {
  // This check runs first, so a developer session whose root is also protected reports
  // `policy_isolation`.
  if (session.profile == protocol::SecurityProfile::developer && job.profile != protocol::SecurityProfile::developer) {
    return protocol::SecurityBlockKind::policy_isolation;
  }
  if (security::PathProtection(job).is_blocked(session.root)) return protocol::SecurityBlockKind::protected_path;
  return std::nullopt;
}

// An empty clock or runner falls back to `text::unix_ms_now` and `run_search`.
SearchManager::SearchManager(std::function<uint64_t()> now_ms, Runner runner)
    : now_ms_(now_ms ? std::move(now_ms) : std::function<uint64_t()>(text::unix_ms_now)),
      runner_(runner ? std::move(runner) : Runner(run_search)),
      workers_(std::make_shared<Workers>()) {}

SearchManager::~SearchManager() {
  shutdown_all();
  // A worker ends at its next entry; give them a moment so that none outlives
  // the program's own teardown without need.
  std::unique_lock lock(workers_->mutex);
  // After 10 s the destructor returns even if threads still run; they keep `Workers` alive through
  // their own copies of the pointer.
  workers_->idle.wait_for(lock, std::chrono::seconds(10), [&] { return workers_->running == 0; });
}

size_t SearchManager::size() const {
  std::lock_guard lock(mutex_);
  return registry_.size();
}

SearchResult<SearchManager::Started> SearchManager::start(const protocol::JobRequest::StartSearch& request,
                                                          const security::SecurityPolicy& policy,
                                                          const protocol::JobSecurityPolicy& job,
                                                          std::stop_token stop) {
  using Failure = std::unexpected<SearchFailure>;
  // The query is stored trimmed, so " foo " is searched and reported as "foo".
  const std::string_view query = text::trim(request.query);
  if (query.empty()) return Failure(message("search query must not be empty"));
  if (request.file_globs.size() > kMaxFileGlobs) {
    return Failure(message(fmt::format("search accepts at most {} file globs", kMaxFileGlobs)));
  }
  // A protected root becomes a block, while every other refusal becomes a plain message.
  auto root = policy.authorize_existing_path_for(request.root, job);
  if (!root) {
    if (root.error().is_protected_path()) {
      return Failure(SearchFailure::blocked(protocol::SecurityBlockKind::protected_path));
    }
    return Failure(message(root.error().message()));
  }
  struct stat st {};
  if (::stat(root->c_str(), &st) != 0) return Failure(message(os_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) {
    return Failure(message(fmt::format("search root is not a directory: {}", text::lossy_utf8(*root))));
  }
  // The matcher and the globs are built here only to reject bad input early; both results are
  // dropped.
  if (auto matcher = PatternMatcher::create(query, request.literal, request.ignore_case); !matcher) {
    return Failure(message(matcher.error().message()));
  }
  if (auto globs = build_globs(request.file_globs); !globs) return Failure(message(globs.error().message()));
  auto id = validate_search_id(request.search_id);
  if (!id) return Failure(message(id.error().message()));

  // `global_excludes_path` reads configuration files, so it runs here, before the registry lock is
  // taken.
  SearchSpec spec{
      .root = *root,
      .query = std::string(query),
      .file_globs = request.file_globs,
      .job = job,
      .max_results = std::clamp<uint64_t>(request.max_results, 1, kMaxResults),
      .max_depth = std::min(request.max_depth, kMaxDepth),
      .context_lines = std::min(request.context_lines, kMaxContextLines),
      .search_type = request.search_type,
      .literal = request.literal,
      .ignore_case = request.ignore_case,
      .include_hidden = request.include_hidden,
      .global_excludes = global_excludes_path(),
  };

  protocol::SearchInfo info;
  {
    std::lock_guard lock(mutex_);
    prune_expired_searches(registry_, now_ms_());
    // When the registry is full, every session that is not running is evicted at any age. Because
    // this comes before the duplicate check, a finished session with the requested id can be
    // evicted and its id reused.
    if (registry_.size() >= kMaxSearchSessions) {
      std::erase_if(registry_, [](const auto& item) {
        auto progress = progress_of(*item.second.shared);
        return progress && progress->status != SearchStatus::running;
      });
    }
    if (registry_.contains(*id)) return Failure(message(fmt::format("search session already exists: {}", *id)));
    // Reached only when 16 running or poisoned sessions remain.
    if (registry_.size() >= kMaxSearchSessions) {
      return Failure(message(fmt::format("search session limit reached ({})", kMaxSearchSessions)));
    }
    // The creation time comes from the real clock, not from the injected `now_ms_`.
    info = protocol::SearchInfo{
        .search_id = *id,
        .root = text::lossy_utf8(*root),
        .search_type = request.search_type,
        .query = std::string(query),
        .status = SearchStatus::running,
        .created_unix_ms = text::unix_ms_now(),
    };
    auto shared = std::make_shared<SearchShared>(info);
    workers_->started();
    try {
      // Everything is captured by value: the `shared` copy keeps the session state alive after the
      // registry drops it, and `workers` keeps the counter alive after the manager is gone.
      std::thread([spec = std::move(spec), shared, workers = workers_, runner = runner_] {
        runner(spec, *shared);
        workers->finished();
      }).detach();
    } catch (const std::system_error&) {
      workers_->finished();
      return Failure(message("background task failed"));
    }
    registry_.emplace(*id, SearchSession{.root = *root, .shared = std::move(shared), .profile = job.profile});
  }

  // The lock is released before this point because `read` takes the same non-recursive mutex
  // itself. A failed first read is dropped and leaves `first_page` empty.
  Started started{.search = std::move(info)};
  if (request.first_page_length != 0) {
    auto page = read(*id, 0, request.first_page_length, request.first_page_wait_ms, job, stop);
    if (page) started.first_page = std::move(*page);
  }
  return started;
}

SearchResult<protocol::SearchRead> SearchManager::read(std::string_view search_id, uint64_t offset, uint64_t length,
                                                       uint64_t wait_ms, const protocol::JobSecurityPolicy& job,
                                                       std::stop_token stop) {
  using Failure = std::unexpected<SearchFailure>;
  std::shared_ptr<SearchShared> shared;
  {
    std::lock_guard lock(mutex_);
    // Pruning first makes an expired session read as not found.
    prune_expired_searches(registry_, now_ms_());
    auto found = registry_.find(std::string(search_id));
    if (found == registry_.end()) return Failure(message(fmt::format("search session not found: {}", search_id)));
    if (auto refused = authorize_session(found->second, job)) return Failure(SearchFailure::blocked(*refused));
    // The copied pointer keeps the state usable even if the session is pruned or shut down during
    // the wait.
    shared = found->second.shared;
  }
  const uint64_t page = clamp_page(length);
  const uint64_t wait = std::min(wait_ms, kMaxWaitMs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  // A session that ends (or an agent that stops) wakes the wait at once.
  std::stop_callback wake(stop, [&shared] { shared->changed.notify(); });
  for (;;) {
    // Arming happens before the snapshot, so a change made after the snapshot still ends the wait
    // below.
    const uint64_t armed = shared->changed.arm();
    auto read = snapshot(*shared, offset, page);
    if (!read) return Failure(message(read.error().message()));
    // With `wait_ms` 0, the first snapshot is returned even when it is empty.
    if (!read->matches.empty() || read->search.status != SearchStatus::running || wait == 0 || stop.stop_requested() ||
        std::chrono::steady_clock::now() >= deadline) {
      return std::move(*read);
    }
    shared->changed.wait_until(armed, deadline);
  }
}

SearchResult<protocol::SearchRead> SearchManager::stop(std::string_view search_id,
                                                       const protocol::JobSecurityPolicy& job) {
  using Failure = std::unexpected<SearchFailure>;
  std::shared_ptr<SearchShared> shared;
  {
    std::lock_guard lock(mutex_);
    // Unlike `read`, there is no pruning here, so an expired session that is still registered can
    // be stopped.
    auto found = registry_.find(std::string(search_id));
    if (found == registry_.end()) return Failure(message(fmt::format("search session not found: {}", search_id)));
    if (auto refused = authorize_session(found->second, job)) return Failure(SearchFailure::blocked(*refused));
    found->second.shared->cancel.store(true);
    shared = found->second.shared;
  }
  const bool usable = shared->with_state([&](SearchState& state) {
    // Only a running session becomes stopped and gets an end time; a finished one keeps its
    // status. `with_state` answers false for poisoned state.
    if (state.info.status != SearchStatus::running) return;
    state.info.status = SearchStatus::stopped;
    state.completed_unix_ms = text::unix_ms_now();
  });
  if (!usable) return Failure(message(std::string(kPoisonedMessage)));
  // Wakes any `read` waiting on this session.
  shared->changed.notify();
  auto read = snapshot(*shared, 0, kMaxPageLength);
  if (!read) return Failure(message(read.error().message()));
  return std::move(*read);
}

SearchResult<std::vector<protocol::SearchInfo>> SearchManager::list(const protocol::JobSecurityPolicy& job) {
  return list_where(job, std::nullopt);
}

SearchResult<std::vector<protocol::SearchInfo>> SearchManager::list_under_root(std::string_view directory,
                                                                               const protocol::JobSecurityPolicy& job) {
  return list_where(job, directory);
}

SearchResult<std::vector<protocol::SearchInfo>> SearchManager::list_where(const protocol::JobSecurityPolicy& job,
                                                                          std::optional<std::string_view> directory) {
  std::vector<protocol::SearchInfo> infos;
  {
    std::lock_guard lock(mutex_);
    prune_expired_searches(registry_, now_ms_());
    for (const auto& [id, session] : registry_) {
      // The directory filter comes before the visibility check. Hidden sessions are skipped
      // silently, but one unreadable session fails the whole list.
      if (directory && !security::path_is_within(session.root, *directory)) continue;
      if (authorize_session(session, job)) continue;
      auto info = info_of(*session.shared);
      if (!info) return std::unexpected(message(info.error().message()));
      infos.push_back(std::move(*info));
    }
  }
  // Ties keep the unordered map's iteration order, which is unspecified.
  std::stable_sort(infos.begin(), infos.end(), [](const protocol::SearchInfo& a, const protocol::SearchInfo& b) {
    return a.created_unix_ms < b.created_unix_ms;
  });
  return infos;
}

void SearchManager::shutdown_all() {
  std::lock_guard lock(mutex_);
  // Workers still hold the shared state through their own pointers, so clearing the registry only
  // makes the sessions unreachable.
  for (auto& [id, session] : registry_) session.shared->cancel.store(true);
  registry_.clear();
}

}  // namespace palix::search
