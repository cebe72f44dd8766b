/*
 * Checks the shared state of one search through the free functions that change and read it: status
 * changes, bounded match storage, paged snapshots, a poisoned lock and search id validation. Each
 * test starts from a SearchShared in the running state. A notification is detected by comparing
 * `changed.arm()` before and after a call: a different value means waiters were woken.
 */
#include "search/session.h"

#include <gtest/gtest.h>

#include <vector>

namespace palix::search {
namespace {

using protocol::SearchStatus;

TEST(SearchSession, StatusTransitions) {
  SearchShared shared(protocol::SearchInfo{.status = SearchStatus::running});
  // Kept so the next check can show whether stopping issued a notification.
  uint64_t armed = shared.changed.arm();
  set_status(shared, SearchStatus::stopped, false);
  EXPECT_NE(shared.changed.arm(), armed);
  // Leaving running stamps a completion time, kept here to prove the later error leaves it alone.
  const auto first = progress_of(shared)->completed_unix_ms;
  ASSERT_TRUE(first.has_value());

  // `completed` after `stopped`: nothing changes and nobody is woken.
  armed = shared.changed.arm();
  set_status(shared, SearchStatus::completed, true);
  EXPECT_EQ(shared.changed.arm(), armed);
  auto info = *info_of(shared);
  EXPECT_EQ(info.status, SearchStatus::stopped);
  EXPECT_FALSE(info.truncated);

  // An error still replaces it; the completion time stays the first one.
  set_error(shared, "walk failed");
  info = *info_of(shared);
  EXPECT_EQ(info.status, SearchStatus::error);
  EXPECT_EQ(info.error, "walk failed");
  EXPECT_EQ(progress_of(shared)->completed_unix_ms, first);
}

TEST(SearchSession, MatchesUpToTheLimitThenTruncated) {
  SearchShared shared(protocol::SearchInfo{.status = SearchStatus::running});
  // With a limit of 2 the first two matches are stored; the third is refused without a
  // notification and only sets truncated.
  EXPECT_TRUE(push_match(shared, {.path = "/a"}, 2));
  EXPECT_TRUE(push_match(shared, {.path = "/b"}, 2));
  const uint64_t armed = shared.changed.arm();
  EXPECT_FALSE(push_match(shared, {.path = "/c"}, 2));
  EXPECT_EQ(shared.changed.arm(), armed);
  auto info = *info_of(shared);
  EXPECT_EQ(info.matched, 2u);
  EXPECT_TRUE(info.truncated);
}

TEST(SearchSession, SnapshotPages) {
  SearchShared shared(protocol::SearchInfo{.status = SearchStatus::running});
  for (int i = 0; i < 5; ++i) push_match(shared, {.path = "/" + std::to_string(i)}, 100);
  struct Case {
    uint64_t offset, length;
    size_t count;
    bool has_more_running, has_more_done;
  };
  // Each row is offset, length, expected count, then has_more while running and after completion.
  // While running has_more stays true even past the end, since more matches may still arrive.
  // After completion it is true only if matches remain beyond the page: 0+2 leaves three of five.
  // The UINT64_MAX rows push offset plus length past 64 bits and still expect the remaining
  // matches or none.
  const Case cases[] = {
      {0, 2, 2, true, true},
      {3, 2, 2, true, false},
      {4, 10, 1, true, false},
      {5, 10, 0, true, false},
      {99, 1, 0, true, false},
      {2, UINT64_MAX, 3, true, false},
      {UINT64_MAX, UINT64_MAX, 0, true, false},
  };
  for (bool done : {false, true}) {
    if (done) set_status(shared, SearchStatus::completed, false);
    for (const auto& c : cases) {
      auto read = snapshot(shared, c.offset, c.length);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->matches.size(), c.count) << c.offset << "+" << c.length;
      EXPECT_EQ(read->offset, c.offset);
      EXPECT_EQ(read->has_more, done ? c.has_more_done : c.has_more_running) << c.offset << "+" << c.length;
    }
  }
  // Once poisoned, every accessor fails: snapshot returns an error, push_match refuses and
  // count_scanned has no value.
  shared.poison();
  EXPECT_EQ(snapshot(shared, 0, 1).error().message(), "search state lock was poisoned");
  EXPECT_FALSE(push_match(shared, {.path = "/x"}, 100));
  EXPECT_FALSE(count_scanned(shared).has_value());
}

TEST(SearchSession, IdentifierRules) {
  // Surrounding whitespace is trimmed first; letters, digits, '.', '_' and '-' are accepted.
  EXPECT_EQ(*validate_search_id(std::string(" \t abc.DEF_1-2 \n")), "abc.DEF_1-2");
  EXPECT_EQ(*validate_search_id(std::string(64, 'x')), std::string(64, 'x'));
  // Length is checked after trimming, so an all-whitespace id counts as empty.
  for (const std::string& bad : std::vector<std::string>{"", "   ", std::string(65, 'x')}) {
    EXPECT_EQ(validate_search_id(bad).error().message(), "search id must contain 1 to 64 characters") << bad;
  }
  for (const std::string& bad : std::vector<std::string>{"a b", "\xc3\xa9", "a/b", "a\x01"}) {
    EXPECT_EQ(validate_search_id(bad).error().message(), "search id contains unsupported characters") << bad;
  }
  // Without an id a fresh one is made: 36 characters with '4' at index 14, the layout of a
  // version-4 UUID.
  auto fresh = validate_search_id(std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 36u);
  EXPECT_EQ((*fresh)[14], '4');
}

}  // namespace
}  // namespace palix::search
