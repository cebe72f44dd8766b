#pragma once
// The shared progress record of one search session and the small operations
// on it that the worker and the manager share. The worker appends matches and
// counts; readers copy pages; every change wakes the readers.
//
//   auto shared = std::make_shared<SearchShared>(info);
//   push_match(*shared, match, spec.max_results);
//   set_status(*shared, protocol::SearchStatus::completed, false);
//   auto page = snapshot(*shared, 0, 100);     // "search state lock was poisoned" when broken

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/notify.h"
#include "protocol/results.h"

namespace palix::search {

inline constexpr std::string_view kPoisonedMessage = "search state lock was poisoned";

/// What the worker and the readers share about one session.
struct SearchState {
  protocol::SearchInfo info;
  std::vector<protocol::SearchMatch> matches;  ///< in the order found; only grows
  std::optional<uint64_t> completed_unix_ms;   ///< set once, when the status leaves `running`
};

/// The state behind its lock, the readers' wake-up and the cancel flag. The
/// lock is "poisoned" for good when an exception leaves a critical section.
class SearchShared {
 public:
  explicit SearchShared(protocol::SearchInfo info) { state_.info = std::move(info); }

  /// Runs `change` on the state under the lock; false (and nothing done) when
  /// the lock is poisoned. An exception from `change` poisons it and goes on.
  template <class F>
  bool with_state(F&& change) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      change(state_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }
  /// For tests: marks the lock poisoned.
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

  Notify changed;
  std::atomic<bool> cancel{false};

 private:
  mutable std::mutex mutex_;
  SearchState state_;
  bool poisoned_ = false;
};

/// Leaves `running` (or records a later truncation): no change when poisoned
/// or when `completed` would replace `stopped`. Stamps the completion time
/// once and wakes the readers.
void set_status(SearchShared& shared, protocol::SearchStatus status, bool truncated);

/// Ends the search with status `error` and `message`, whatever its status.
void set_error(SearchShared& shared, std::string message);

/// Stores `match` when fewer than `limit` are stored (true); otherwise marks
/// the search truncated and drops it (false). False when poisoned.
bool push_match(SearchShared& shared, protocol::SearchMatch match, uint64_t limit);

/// Adds one to `scanned` (saturating) and gives the new count; nothing when poisoned.
std::optional<uint64_t> count_scanned(SearchShared& shared);

/// A copy of the info and of the matches [offset, offset + length); `has_more`
/// when matches follow the page or the search still runs.
Result<protocol::SearchRead> snapshot(SearchShared& shared, uint64_t offset, uint64_t length);

/// A copy of the info.
Result<protocol::SearchInfo> info_of(SearchShared& shared);

/// The completion time and whether the search still runs (nothing when poisoned).
struct Progress {
  protocol::SearchStatus status;
  std::optional<uint64_t> completed_unix_ms;
};
std::optional<Progress> progress_of(SearchShared& shared);

/// A given id trimmed and checked (1 to 64 ASCII letters, digits, ".", "_",
/// "-"), or a new UUID version 4.
Result<std::string> validate_search_id(const std::optional<std::string>& id);

}  // namespace palix::search
