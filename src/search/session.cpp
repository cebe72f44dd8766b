/*
 * Implements the locked operations on one search session's shared record. Each one runs its change
 * through SearchShared::with_state, so a poisoned lock turns it into a no-op, an empty optional or
 * the poisoned-message error. A change is announced through `changed` only after with_state has
 * released the lock. The worker calls push_match, count_scanned and set_status or set_error;
 * readers call snapshot, info_of and progress_of.
 */
#include "search/session.h"

#include <algorithm>
#include <limits>

#include "common/crypto.h"
#include "common/text.h"

namespace palix::search {

using protocol::SearchStatus;

void set_status(SearchShared& shared, SearchStatus status, bool truncated) {
  bool changed = false;
  shared.with_state([&](SearchState& state) {
    // Once a search is stopped, a later completed is dropped whole, truncation flag included, and
    // nobody is woken. Any other status overwrites, even a repeat of the same one.
    if (status == SearchStatus::completed && state.info.status == SearchStatus::stopped) return;
    state.info.status = status;
    if (truncated) state.info.truncated = true;
    // Only the first status change stamps the time; later calls keep it.
    if (!state.completed_unix_ms) state.completed_unix_ms = text::unix_ms_now();
    changed = true;
  });
  if (changed) shared.changed.notify();
}

void set_error(SearchShared& shared, std::string message) {
  if (shared.with_state([&](SearchState& state) {
        state.info.status = SearchStatus::error;
        state.info.error = std::move(message);
        if (!state.completed_unix_ms) state.completed_unix_ms = text::unix_ms_now();
      })) {
    shared.changed.notify();
  }
}

bool push_match(SearchShared& shared, protocol::SearchMatch match, uint64_t limit) {
  bool stored = false;
  shared.with_state([&](SearchState& state) {
    // With limit 3 the fourth push returns false and only sets the flag. With limit 0 every push
    // does.
    if (state.matches.size() < limit) {
      state.matches.push_back(std::move(match));
      state.info.matched = state.matches.size();
      stored = true;
    } else {
      // Truncation alone wakes nobody; the worker's following set_status does.
      state.info.truncated = true;
    }
  });
  if (stored) shared.changed.notify();
  return stored;
}

std::optional<uint64_t> count_scanned(SearchShared& shared) {
  std::optional<uint64_t> count;
  shared.with_state([&](SearchState& state) {
    // Saturates at the maximum instead of wrapping back to 0.
    if (state.info.scanned != std::numeric_limits<uint64_t>::max()) ++state.info.scanned;
    count = state.info.scanned;
  });
  return count;
}

Result<protocol::SearchRead> snapshot(SearchShared& shared, uint64_t offset, uint64_t length) {
  protocol::SearchRead read;
  if (!shared.with_state([&](SearchState& state) {
        const uint64_t total = state.matches.size();
        // Clamped rather than wrapped. For example, offset 10 with length UINT64_MAX gives
        // UINT64_MAX, not 9, so end becomes total.
        const uint64_t sum = offset > std::numeric_limits<uint64_t>::max() - length
                                 ? std::numeric_limits<uint64_t>::max()
                                 : offset + length;
        const uint64_t end = std::min(total, sum);
        // An offset at or past the end yields an empty page, which still carries the info.
        if (offset < total) {
          read.matches.assign(state.matches.begin() + static_cast<ptrdiff_t>(offset),
                              state.matches.begin() + static_cast<ptrdiff_t>(end));
        }
        read.search = state.info;
        read.offset = offset;
        // While the search runs, readers are told to come back even when this page reached the
        // last stored match.
        read.has_more = end < total || state.info.status == SearchStatus::running;
      })) {
    return fail(std::string(kPoisonedMessage));
  }
  return read;
}

Result<protocol::SearchInfo> info_of(SearchShared& shared) {
  protocol::SearchInfo info;
  if (!shared.with_state([&](SearchState& state) { info = state.info; })) return fail(std::string(kPoisonedMessage));
  return info;
}

std::optional<Progress> progress_of(SearchShared& shared) {
  std::optional<Progress> progress;
  shared.with_state([&](SearchState& state) { progress = Progress{state.info.status, state.completed_unix_ms}; });
  return progress;
}

Result<std::string> validate_search_id(const std::optional<std::string>& id) {
  if (!id) return crypto::uuid_v4();
  // Wire texts are valid UTF-8; anything else is refused by the character check.
  const std::string_view trimmed = text::is_valid_utf8(*id) ? text::trim(*id) : std::string_view(*id);
  // Every accepted byte is ASCII, so the 64-byte bound on the trimmed id is also a character
  // bound.
  if (trimmed.empty() || trimmed.size() > 64) return fail("search id must contain 1 to 64 characters");
  for (char c : trimmed) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return fail("search id contains unsupported characters");
  }
  return std::string(trimmed);
}

}  // namespace palix::search
